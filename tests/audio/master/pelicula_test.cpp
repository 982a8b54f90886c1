// The mastering of a film with picture, end to end: both outputs, the copy's
// streams and picture packets, the loudness checked by ffmpeg's own meter,
// both remux back ends, and what is left on disk when a job is cancelled or
// fails at each of its stages.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_tools/sonoridad.h"
#include "audio/master/masterizar_pelicula.h"
#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/vistas.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "fixtures.h"
#include "media/tools.h"

using master::MasterReport;
using master::masterizar_pelicula;
using namespace master_test;

namespace {

struct Paso {
  double f;
  std::string m;
};

class Pelicula : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      dir_ = peliculas();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  void SetUp() override {
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    ASSERT_TRUE(kh_test::instalado("ffprobe"));
    ASSERT_FALSE(dir_.empty()) << error_;
    // Each test's own copy, so that outputs may go beside the source.
    kh_test::link_files(dir_, tmp_.path);
  }
  void TearDown() override { media::reset_backend_for_tests(); }
  std::string mp4() const { return tmp_ / "pelicula.mp4"; }
  std::string mov() const { return tmp_ / "pelicula.mov"; }

  static std::string dir_, error_;
  TempDir tmp_;
};
std::string Pelicula::dir_, Pelicula::error_;

// Checks the mastered WAV: 24-bit stereo at 48 kHz, and the report's
// loudness and peak against its own measurement and ffmpeg's meter.
void comprobar_wav(const MasterReport& r, double objetivo) {
  const std::string b = leer_bytes(r.audio);
  ASSERT_GE(b.size(), 44u);
  auto u16 = [&](std::size_t o) { return unsigned(uint8_t(b[o])) | unsigned(uint8_t(b[o + 1])) << 8; };
  auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
  EXPECT_EQ(u16(22), 2u);
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u16(34), 24u);
  const auto v = mejoras::_leer_wav24(r.audio, 2);
  EXPECT_EQ(static_cast<double>(v->size()) / 48000.0, r.segundos);
  const auto m = audio_tools::sonoridad(*v, 48000);
  EXPECT_NEAR(r.despues_lufs, objetivo, 0.3);
  EXPECT_EQ(r.despues_lufs, core::round_to(m.lufs, 1));
  EXPECT_LE(m.pico_db, -1.3 + 1e-4);
  EXPECT_LE(r.despues_pico_db, -1.3);
  EXPECT_NEAR(ebur128(r.audio), m.lufs, 0.2);
}

}  // namespace

TEST_F(Pelicula, Mp4GetsTheMasteredWavAndACopyWithThePictureUntouched) {
  const std::string carpeta = tmp_ / "salida";
  std::vector<Paso> pasos;
  const MasterReport r = masterizar_pelicula(mp4(), carpeta, "redes", true, "", {},
                                             [&](double f, const std::string& m) { pasos.push_back({f, m}); });

  EXPECT_EQ(r.nombre_audio, "pelicula - audio masterizado Velmorante.wav");
  ASSERT_TRUE(r.video && r.nombre_video);
  EXPECT_EQ(*r.nombre_video, "pelicula - masterizada Velmorante.mp4");
  EXPECT_EQ(*r.video, core::join(carpeta, *r.nombre_video));
  EXPECT_EQ(contenido(carpeta), (std::vector<std::string>{r.nombre_audio, *r.nombre_video}));
  comprobar_wav(r, -14.0);

  // Exactly two streams: the picture as it was, the sound in AAC at 320 kb/s.
  const core::json s = streams(*r.video);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["codec_type"], "video");
  EXPECT_EQ(s[0]["codec_name"], "h264");
  EXPECT_EQ(s[1]["codec_type"], "audio");
  EXPECT_EQ(s[1]["codec_name"], "aac");
  EXPECT_EQ(s[1]["sample_rate"], "48000");
  EXPECT_EQ(s[1]["channels"], 2);
  // The encoder was asked for 320 kb/s; the file states what it reached.
  EXPECT_NEAR(std::stod(s[1]["bit_rate"].get<std::string>()), 320000.0, 16000.0);
  EXPECT_EQ(s[1]["start_time"], "0.000000");
  const std::vector<std::string> antes = paquetes_video(mp4()), despues = paquetes_video(*r.video);
  EXPECT_EQ(antes.size(), 100u);
  EXPECT_EQ(despues, antes);
  // The index is at the front of the file.
  const std::string cab = leer_bytes(*r.video).substr(0, 64);
  EXPECT_LT(cab.find("moov"), cab.find("mdat") == std::string::npos ? 64u : cab.find("mdat"));

  // The report.
  EXPECT_EQ(r.origen, mp4());
  EXPECT_EQ(r.objetivo, "redes");
  EXPECT_EQ(r.objetivo_lufs, -14.0);
  EXPECT_FALSE(r.dialogos);
  EXPECT_FALSE(r.referencia);
  ASSERT_EQ(r.avisos.size(), 1u);
  EXPECT_EQ(r.avisos[0].texto, master::AVISO_SIN_IA);
  const core::json j = r.to_json();
  std::vector<std::string> claves;
  for (auto it = j.begin(); it != j.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"origen", "video", "nombre_video", "audio", "nombre_audio", "segundos",
                                              "antes_lufs", "despues_lufs", "antes_pico_db", "despues_pico_db",
                                              "objetivo", "objetivo_lufs", "dialogos", "referencia", "avisos",
                                              "tiempo_s"}));
  EXPECT_TRUE(j["referencia"].is_null());
  EXPECT_TRUE(j["avisos"][0]["t"].is_null());

  // The road, stage by stage.
  std::vector<std::string> fases;
  for (const auto& p : pasos) {
    const std::string f = p.m.substr(0, p.m.find("… "));
    if (fases.empty() || fases.back() != f) fases.push_back(f);
  }
  EXPECT_EQ(fases, (std::vector<std::string>{"Leyendo el sonido de la película…", "Mezclando",
                                             "Ajustando el volumen final…", "Guardando el audio masterizado…",
                                             "Creando la película masterizada…", "Creando la película masterizada",
                                             "Hecho"}));
  for (std::size_t i = 1; i < pasos.size(); ++i) EXPECT_GE(pasos[i].f, pasos[i - 1].f) << pasos[i].m;
  EXPECT_EQ(pasos.front().f, 0.0);
  EXPECT_EQ(pasos.back().f, 1.0);
  bool remux = false;
  for (const auto& p : pasos)
    if (p.m == "Creando la película masterizada… 0 %") remux = p.f == 0.9;
  EXPECT_TRUE(remux);
}

TEST_F(Pelicula, MovGetsA24BitPcmCopy) {
  const std::string carpeta = tmp_ / "salida";
  const MasterReport r = masterizar_pelicula(mov(), carpeta, "web", false);
  ASSERT_TRUE(r.nombre_video);
  EXPECT_EQ(*r.nombre_video, "pelicula - masterizada Velmorante.mov");
  comprobar_wav(r, -16.0);
  EXPECT_TRUE(r.avisos.empty());
  const core::json s = streams(*r.video);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["codec_name"], "h264");
  EXPECT_EQ(s[1]["codec_name"], "pcm_s24le");
  EXPECT_EQ(s[1]["channels"], 2);
  EXPECT_EQ(paquetes_video(*r.video), paquetes_video(mov()));
  // The copy's sound is the WAV, sample for sample.
  EXPECT_EQ(md5_audio(*r.video), md5_audio(r.audio));
}

TEST_F(Pelicula, TheFfmpegProgramMakesTheSameKindOfCopy) {
  media::set_backend_for_tests(false);
  for (const std::string& src : {mp4(), mov()}) {
    SCOPED_TRACE(src);
    const std::string carpeta = tmp_ / "salida";
    const MasterReport r = masterizar_pelicula(src, carpeta, "tv", false);
    ASSERT_TRUE(r.video);
    comprobar_wav(r, -23.0);
    const core::json s = streams(*r.video);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1]["codec_name"], core::splitext(src).second == ".mov" ? "pcm_s24le" : "aac");
    EXPECT_EQ(paquetes_video(*r.video), paquetes_video(src));
  }
}

TEST_F(Pelicula, TheCopysSoundStartsWhereTheFilmsSoundStarted) {
  // Camera files often start their sound a little after the picture, which
  // starts at 0: the mastered sound must not move ahead of it.
  const std::string sonido = tmp_ / "sonido.wav";
  struct Caso {
    const char* nombre;
    const char* codec;
  };
  for (const Caso c : {Caso{"tarde.mp4", "aac"}, Caso{"tarde.mov", "pcm_s16le"}}) {
    const std::string src = tmp_ / c.nombre;
    ffmpeg({"-i", mp4(), "-itsoffset", "0.3", "-i", sonido, "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a",
            c.codec, "-t", "4", src});
    const core::json s = streams(src);
    ASSERT_EQ(s.size(), 2u);
    ASSERT_NEAR(std::stod(s[0]["start_time"].get<std::string>()), 0.0, 1e-3);
    // (AAC's first packet states its priming, half a picture before.)
    ASSERT_NEAR(std::stod(s[1]["start_time"].get<std::string>()), 0.3, 0.03);
    const double antes = sonido_desde(src);
    ASSERT_NEAR(antes, 0.3, 0.01);
    for (const bool programa_ffmpeg : {false, true}) {
      SCOPED_TRACE(std::string(c.nombre) + (programa_ffmpeg ? " / ffmpeg program" : " / libraries"));
      media::set_backend_for_tests(!programa_ffmpeg);
      TempDir t;
      const MasterReport r = masterizar_pelicula(src, t / "salida", "redes", false);
      ASSERT_TRUE(r.video);
      // Within one picture of 25 per second.
      EXPECT_NEAR(sonido_desde(*r.video), antes, 0.04);
    }
  }
}

TEST_F(Pelicula, WhatIsLeftAfterACancelOrAFailureAtEachStage) {
  // The folder holds a file of the user's and a work file of another job.
  const std::string ref = tmp_ / "referencia.wav";
  escribir_wav(ref, 44100, 1, 3 * 44100, [](int64_t i, int) { return 0.2f * ruido(uint64_t(i)); });
  struct Etapa {
    const char* mensaje;  // the stage's first message, the moment of the stop
    bool queda_wav;       // the finished WAV stays
  };
  const Etapa etapas[] = {
      {"Leyendo el sonido de la película…", false}, {"Buscando dónde hablan…", false},
      {"Preparando la voz…", false},                {"Mezclando… 100 %", false},
      {"Escuchando la referencia…", false},         {"Ajustando el volumen final…", false},
      {"Guardando el audio masterizado…", false},   {"Creando la película masterizada…", true},
      {"Creando la película masterizada… 0 %", true},
  };
  for (const bool programa_ffmpeg : {false, true}) {
    media::set_backend_for_tests(!programa_ffmpeg);
    for (const Etapa& e : etapas) {
      for (const bool cancelar : {true, false}) {
        // The program back end reports no progress of its own.
        if (programa_ffmpeg && std::string(e.mensaje) != "Creando la película masterizada…") continue;
        SCOPED_TRACE(std::string(e.mensaje) + (cancelar ? " / cancel" : " / failure") +
                     (programa_ffmpeg ? " / ffmpeg program" : ""));
        TempDir t;
        const std::string carpeta = t / "salida", trabajo = carpeta + "/.velmorante_tmp";
        ASSERT_EQ(::mkdir(carpeta.c_str(), 0777), 0);
        ASSERT_EQ(::mkdir(trabajo.c_str(), 0777), 0);
        escribir_bytes(carpeta + "/ajeno.txt", "a");
        escribir_bytes(trabajo + "/1_2_x.f32", "b");
        IaFalsa ia;
        ia.n = 4LL * kSr;
        ia.voz = [](int64_t i, int) { return float(0.05 * (seno(500, i) + seno(1200, i))); };
        ia.habla.assign(4, 1.0);
        core::CancelToken cancel;
        bool visto = false;
        auto progreso = [&](double, const std::string& m) {
          if (m != e.mensaje) return;
          visto = true;
          if (!cancelar) throw std::runtime_error("fallo de prueba");
          cancel.cancel();
        };
        if (cancelar) {
          EXPECT_THROW(masterizar_pelicula(mp4(), carpeta, "redes", true, ref, {}, progreso, &cancel, std::nullopt,
                                           ia.analizador()),
                       mejoras::Cancelado);
        } else {
          EXPECT_THROW(masterizar_pelicula(mp4(), carpeta, "redes", true, ref, {}, progreso, &cancel, std::nullopt,
                                           ia.analizador()),
                       std::runtime_error);
        }
        EXPECT_TRUE(visto);
        std::vector<std::string> esperado{".velmorante_tmp", "ajeno.txt"};
        if (e.queda_wav) esperado.push_back("pelicula - audio masterizado Velmorante.wav");
        EXPECT_EQ(contenido(carpeta), esperado);
        EXPECT_EQ(contenido(trabajo), std::vector<std::string>{"1_2_x.f32"});
      }
    }
  }
}
