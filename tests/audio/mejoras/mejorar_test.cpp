#include "audio/mejoras/mejorar.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_tools/sonoridad.h"
#include "audio/medida_r128.h"
#include "audio/mejoras/cancelado.h"
#include "acortar_al_leer.h"
#include "audio/mejoras/vistas.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "fixture_cache.h"
#include "herramientas.h"
#include "senales.h"
#include "temp_dir.h"

using mejoras::ImproveReport;
using mejoras::mejorar_archivo;
using mejoras_test::TempDir;
using mejoras_test::contenido;
using mejoras_test::existe;

namespace {

constexpr int kSr = 48000;
constexpr int64_t kFrames75 = 75LL * kSr;

struct Paso {
  double f;
  std::string m;
};

// The 75-s stereo recording (and a 35-s one), written once per build of
// this program.
class Mejorar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      dir_ = kh_test::shared_fixture("mejorar", [](const std::string& d) {
        mejoras_test::escribir_wav(d + "/voz75.wav", kSr, 2, kFrames75,
                                   [](int64_t i, int c) { return mejoras_test::voz_y_ruido(i, c, kSr); });
        // Two blocks: enough for every phase, at half the cost.
        mejoras_test::escribir_wav(d + "/voz35.wav", kSr, 2, 35LL * kSr,
                                   [](int64_t i, int c) { return mejoras_test::voz_y_ruido(i, c, kSr); });
      });
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  void SetUp() override {
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    ASSERT_FALSE(dir_.empty()) << error_;
  }
  void TearDown() override { mejoras::set_espacio_libre_for_tests(nullptr); }
  static std::string voz75() { return dir_ + "/voz75.wav"; }
  static std::string voz35() { return dir_ + "/voz35.wav"; }

  static std::string dir_, error_;
  TempDir tmp_;
};
std::string Mejorar::dir_, Mejorar::error_;

}  // namespace

TEST_F(Mejorar, CleansMastersAndWritesTheExactLength) {
  const std::string carpeta = tmp_ / "salida";
  std::vector<Paso> pasos;
  const ImproveReport r = mejorar_archivo(voz75(), carpeta, "media", false, "tv", {},
                                          [&](double f, const std::string& m) { pasos.push_back({f, m}); });

  // The cleaning loop over three 30-s blocks, percentages cut toward zero.
  std::vector<Paso> limpieza;
  for (const auto& p : pasos)
    if (p.m.rfind("Limpiando", 0) == 0) limpieza.push_back(p);
  ASSERT_EQ(limpieza.size(), 3u);
  const Paso esperado[] = {{0.35, "Limpiando el audio… 33 %"},
                           {0.5, "Limpiando el audio… 66 %"},
                           {0.65, "Limpiando el audio… 100 %"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(limpieza[i].f, esperado[i].f, 1e-12);
    EXPECT_EQ(limpieza[i].m, esperado[i].m);
  }
  // The road, phase by phase.
  std::vector<std::string> fases;
  for (const auto& p : pasos)
    if (fases.empty() || fases.back() != p.m.substr(0, 12)) fases.push_back(p.m.substr(0, 12));
  EXPECT_EQ(fases, (std::vector<std::string>{"Leyendo el a", "Midiendo el ", "Limpiando el", "Midiendo la ",
                                             "Masterizando", "Guardando la", "Hecho"}));
  EXPECT_EQ(pasos.front().f, 0.0);
  EXPECT_EQ(pasos.back().f, 1.0);
  // The bar only rises, also from the mastering pass to the saving one.
  for (std::size_t i = 1; i < pasos.size(); ++i)
    EXPECT_GE(pasos[i].f, pasos[i - 1].f) << pasos[i - 1].m << " -> " << pasos[i].m;

  EXPECT_EQ(r.nombre, "voz75 - mejorado Velmorante.wav");
  EXPECT_EQ(r.archivo, core::join(carpeta, r.nombre));
  EXPECT_EQ(r.origen, voz75());
  EXPECT_EQ(r.rate, kSr);
  EXPECT_EQ(r.canales, 2);
  EXPECT_EQ(r.segundos, 75.0);
  ASSERT_TRUE(r.despues_lufs && r.pico_db);
  EXPECT_NEAR(*r.despues_lufs, -23.0, 0.3);
  EXPECT_LE(*r.pico_db, -1.0);
  EXPECT_EQ(r.limpieza, "media");
  EXPECT_EQ(r.master, "tv");

  // The file itself: 24-bit, 48 kHz, two channels, exactly the source's frames,
  // and no sample above the ceiling (up to the writer's rounding).
  const std::string b = mejoras_test::leer_bytes(r.archivo);
  ASSERT_GE(b.size(), 44u);
  auto u16 = [&](std::size_t o) { return unsigned(uint8_t(b[o])) | unsigned(uint8_t(b[o + 1])) << 8; };
  auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
  EXPECT_EQ(u16(22), 2u);
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u16(34), 24u);
  EXPECT_EQ(u32(40), static_cast<unsigned>(kFrames75 * 2 * 3));
  EXPECT_EQ(b.size(), 44u + kFrames75 * 2 * 3);
  const auto v = mejoras::_leer_wav24(r.archivo, 2);
  const auto medida = audio_tools::sonoridad(*v, kSr);
  EXPECT_EQ(core::round_to(medida.lufs, 1), *r.despues_lufs);
  EXPECT_LE(medida.pico_db, -1.0 + 1e-3);

  // The report's keys, in order, and nothing left of the work.
  const core::json j = r.to_json();
  std::vector<std::string> claves;
  for (auto it = j.begin(); it != j.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"origen", "archivo", "nombre", "segundos", "rate", "canales",
                                              "antes_lufs", "despues_lufs", "pico_db", "limpieza", "realzar",
                                              "master", "tiempo_s"}));
  EXPECT_EQ(contenido(carpeta), std::vector<std::string>{r.nombre});
}

TEST_F(Mejorar, ChoicesAndNames) {
  // A 4-s recording of the same kind; the first name is already taken.
  const std::string src = tmp_ / "toma.wav";
  mejoras_test::escribir_wav(src, kSr, 2, 4 * kSr, [](int64_t i, int c) { return mejoras_test::voz_y_ruido(i, c, kSr); });
  const std::string carpeta = tmp_ / "salida";
  ASSERT_EQ(::mkdir(carpeta.c_str(), 0777), 0);
  mejoras_test::escribir_bytes(carpeta + "/toma - mejorado Velmorante.wav", "ocupado");

  struct Caso {
    std::string limpieza;
    bool realzar;
    std::string master;
    bool perfil;  // "Midiendo el ruido de fondo…" reported
  };
  const Caso casos[] = {{"", false, "", false}, {"extra", true, "", false}, {"fuerte", false, "radio", true}};
  int numero = 2;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.limpieza + "/" + c.master);
    bool perfil = false;
    double antes = 0.0;
    const ImproveReport r = mejorar_archivo(src, carpeta, c.limpieza, c.realzar, c.master, {},
                                            [&](double f, const std::string& m) {
                                              perfil = perfil || m.rfind("Midiendo el ruido", 0) == 0;
                                              EXPECT_GE(f, antes) << m;  // the bar never falls
                                              antes = f;
                                            });
    EXPECT_EQ(r.nombre, "toma - mejorado Velmorante " + std::to_string(numero++) + ".wav");
    EXPECT_EQ(perfil, c.perfil);
    EXPECT_EQ(r.limpieza, c.limpieza);
    EXPECT_EQ(r.realzar, c.realzar);
    const auto v = mejoras::_leer_wav24(r.archivo, 2);
    EXPECT_EQ(v->size(), 4 * kSr);
    if (c.master.empty()) {
      EXPECT_FALSE(r.despues_lufs.has_value());
      EXPECT_FALSE(r.pico_db.has_value());
      EXPECT_TRUE(r.to_json()["despues_lufs"].is_null());
    } else {
      // A word outside the table targets -14 LUFS.
      ASSERT_TRUE(r.despues_lufs.has_value());
      EXPECT_NEAR(*r.despues_lufs, -14.0, 0.5);
    }
    if (c.limpieza.empty() && !c.realzar && c.master.empty()) {
      // Nothing chosen: the decoded sound itself, to the last bit of 24.
      const auto o = mejoras::_leer_wav24(src, 2);
      const auto a = o->leer(mejoras::Corte::todo()), b = v->leer(mejoras::Corte::todo());
      float peor = 0.0f;
      for (std::size_t i = 0; i < a.data.size(); ++i) peor = std::max(peor, std::abs(a.data[i] - b.data[i]));
      EXPECT_LE(peor, 1.5f / 8388607.0f);
    }
  }
  EXPECT_EQ(mejoras_test::leer_bytes(carpeta + "/toma - mejorado Velmorante.wav"), "ocupado");
}

TEST_F(Mejorar, TooShortLeavesNothing) {
  struct Caso {
    int64_t frames;
    bool ok;
  };
  for (const Caso c : {Caso{kSr - 1, false}, Caso{kSr, true}}) {
    SCOPED_TRACE(c.frames);
    TempDir t;
    const std::string src = t / "corto.wav", carpeta = t / "salida";
    mejoras_test::escribir_wav(src, kSr, 2, c.frames, [](int64_t i, int k) { return mejoras_test::voz_y_ruido(i, k, kSr); });
    if (c.ok) {
      const ImproveReport r = mejorar_archivo(src, carpeta, "media", true, "web");
      EXPECT_EQ(mejoras::_leer_wav24(r.archivo, 2)->size(), kSr);
      EXPECT_EQ(r.segundos, 1.0);
    } else {
      try {
        mejorar_archivo(src, carpeta, "media", true, "web");
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "el audio dura menos de un segundo");
      }
      EXPECT_TRUE(contenido(carpeta).empty());
    }
  }
}

// The copy is read back for its loudness; cut short then (another program,
// a failing disk), the job fails alone and no copy or partial is left.
TEST_F(Mejorar, ACopyCutShortWhileReadBackFailsTheJobAndLeavesNothing) {
  const std::string src = tmp_ / "toma.wav", carpeta = tmp_ / "salida";
  mejoras_test::escribir_wav(src, kSr, 2, 10LL * kSr, [](int64_t i, int k) { return mejoras_test::voz_y_ruido(i, k, kSr); });
  kh_test::AcortarAlLeer acortar(".parcial", 2);
  try {
    mejorar_archivo(src, carpeta, "", false, "web");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string w = e.what();
    EXPECT_EQ(w.rfind(std::string(mejoras::LECTURA_INTERRUMPIDA) + ": " + carpeta + "/toma - mejorado Velmorante.wav", 0), 0u) << w;
  }
  EXPECT_TRUE(acortar.cortado());
  EXPECT_TRUE(contenido(carpeta).empty());
}

TEST_F(Mejorar, FreeSpaceOfTheOutputDisk) {
  // One hour of 48-kHz stereo needs 2,619,200,000 bytes.
  const int64_t hora = 3600LL * kSr;
  const double need = 2619200000.0;
  mejoras::set_espacio_libre_for_tests([&](const std::string&) { return static_cast<long long>(need) - 1; });
  try {
    mejoras::_comprobar_espacio_mejora(tmp_.path, hora, 2);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no hay espacio en el disco (hacen falta 2,6 GB libres)");
  }
  mejoras::set_espacio_libre_for_tests([&](const std::string&) { return static_cast<long long>(need); });
  EXPECT_NO_THROW(mejoras::_comprobar_espacio_mejora(tmp_.path, hora, 2));

  // In the pipeline: asked about the output folder, not the work folder
  // elsewhere; raised after decoding, leaving neither work files nor output
  // (the work folder, which holds someone else's file, stays).
  const std::string carpeta = tmp_ / "salida", trabajo = tmp_ / "trabajo";
  ASSERT_EQ(::mkdir(trabajo.c_str(), 0777), 0);
  mejoras_test::escribir_bytes(trabajo + "/ajeno.f32", "x");
  std::vector<std::string> preguntas;
  mejoras::set_espacio_libre_for_tests([&](const std::string& p) {
    preguntas.push_back(p);
    return 0LL;
  });
  EXPECT_THROW(mejorar_archivo(voz75(), carpeta, "media", false, "", {}, {}, nullptr, trabajo), std::invalid_argument);
  ASSERT_EQ(preguntas.size(), 1u);
  EXPECT_EQ(core::abspath(preguntas[0]), core::abspath(carpeta));
  EXPECT_TRUE(contenido(carpeta).empty());
  EXPECT_EQ(contenido(trabajo), std::vector<std::string>{"ajeno.f32"});
}

TEST_F(Mejorar, TooLongForOneWavIsRefusedBeforeTheWork) {
  // 4,294,967,259 bytes of samples at most: 1,431,655,753 samples of 3 bytes.
  struct Caso {
    int64_t n;
    int ch;
    bool ok;
  };
  const Caso casos[] = {{1431655753, 1, true}, {1431655754, 1, false}, {715827876, 2, true}, {715827877, 2, false}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.n);
    if (c.ok) {
      EXPECT_NO_THROW(mejoras::_comprobar_tamano_wav(c.n, c.ch));
    } else {
      EXPECT_THROW(mejoras::_comprobar_tamano_wav(c.n, c.ch), std::invalid_argument);
    }
  }
}

TEST_F(Mejorar, CancellingInEachPhaseLeavesOnlyOtherFiles) {
  // The cancel event is set when a phase reports its first message; the next
  // check (in the decoder, the noise profile or the passes) ends the call.
  const char* fases[] = {"Leyendo el audio", "Midiendo el ruido", "Limpiando el audio", "Midiendo la sonoridad",
                         "Masterizando", "Guardando la copia"};
  for (const char* fase : fases) {
    SCOPED_TRACE(fase);
    TempDir t;
    const std::string carpeta = t / "salida", trabajo = carpeta + "/.korrelhaven_tmp";
    ASSERT_EQ(::mkdir(carpeta.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(trabajo.c_str(), 0777), 0);
    mejoras_test::escribir_bytes(carpeta + "/ajeno.wav", "a");
    mejoras_test::escribir_bytes(trabajo + "/1_2_0.f32", "b");
    core::CancelToken cancel;
    bool visto = false;
    EXPECT_THROW(mejorar_archivo(voz35(), carpeta, "suave", true, "redes", {},
                                 [&](double, const std::string& m) {
                                   if (m.rfind(fase, 0) == 0) {
                                     visto = true;
                                     cancel.cancel();
                                   }
                                 },
                                 &cancel),
                 mejoras::Cancelado);
    EXPECT_TRUE(visto);
    EXPECT_EQ(contenido(carpeta), (std::vector<std::string>{".korrelhaven_tmp", "ajeno.wav"}));
    EXPECT_EQ(contenido(trabajo), std::vector<std::string>{"1_2_0.f32"});
  }
}

// An improvement that ends without a copy (cancelled, or refused: too
// short) removes the results folder it made, with the parent it made for it
// and its work folder; a results folder that stood before stays.
TEST_F(Mejorar, AnImprovementWithoutACopyRemovesTheResultsFolderItMade) {
  for (const bool cancelar : {true, false}) {
    for (const bool existia : {false, true}) {
      SCOPED_TRACE(std::string(cancelar ? "cancelled" : "too short") + (existia ? ", folder stood" : ", folder made"));
      TempDir t;
      const std::string carpeta = t / "boda/Velmorante - audio mejorado";
      if (existia) {
        ASSERT_EQ(::mkdir((t / "boda").c_str(), 0777), 0);
        ASSERT_EQ(::mkdir(carpeta.c_str(), 0777), 0);
      }
      std::string src = voz35();
      if (!cancelar) {
        src = t.path + "/corto.wav";
        mejoras_test::escribir_wav(src, kSr, 2, kSr / 2, [](int64_t i, int k) { return mejoras_test::voz_y_ruido(i, k, kSr); });
      }
      core::CancelToken cancel;
      try {
        mejorar_archivo(src, carpeta, "suave", true, "redes", {},
                        [&](double, const std::string& m) {
                          if (m.rfind("Limpiando el audio", 0) == 0) cancel.cancel();
                        },
                        &cancel);
        ADD_FAILURE() << "no error";
      } catch (const mejoras::Cancelado&) {
        EXPECT_TRUE(cancelar);
      } catch (const std::invalid_argument&) {
        EXPECT_FALSE(cancelar);
      }
      EXPECT_EQ(existe(carpeta), existia);
      EXPECT_TRUE(contenido(carpeta).empty());
      std::vector<std::string> quedan;
      if (existia) quedan.push_back("boda");
      if (!cancelar) quedan.push_back("corto.wav");
      EXPECT_EQ(contenido(t.path), quedan);
    }
  }
}

TEST_F(Mejorar, WorkFolderGoesWhenEmptyAndSourcesAreNeverWritten) {
  // The source itself as the output folder's first name: protected, so the
  // copy takes the next free name; the work folder it made is gone.
  const std::string carpeta = tmp_ / "salida";
  ASSERT_EQ(::mkdir(carpeta.c_str(), 0777), 0);
  const std::string src = carpeta + "/toma.wav";
  mejoras_test::escribir_wav(src, kSr, 1, 2 * kSr, [](int64_t i, int c) { return mejoras_test::voz_y_ruido(i, c, kSr); });
  const std::string antes = mejoras_test::leer_bytes(src);
  const std::string protegido = carpeta + "/toma - mejorado Velmorante.wav";
  const ImproveReport r = mejorar_archivo(src, carpeta, "media", false, "", {protegido});
  EXPECT_EQ(r.nombre, "toma - mejorado Velmorante 2.wav");
  EXPECT_EQ(r.canales, 1);
  EXPECT_FALSE(existe(protegido));
  EXPECT_EQ(mejoras_test::leer_bytes(src), antes);
  EXPECT_EQ(contenido(carpeta), (std::vector<std::string>{"toma - mejorado Velmorante 2.wav", "toma.wav"}));
}

namespace {

// A quiet voice (-20 dB) with a glass clinked near the microphone every 1.5 s:
// a full-scale ring of high partials, gone in a tenth of a second.
float voz_y_brindis(int64_t i, int c) {
  const double t = static_cast<double>(i % (kSr * 3 / 2)) / kSr;
  double v = 0.1 * mejoras_test::voz_y_ruido(i, c, kSr);
  if (t < 0.1) {
    double s = 0.0;
    for (const double f : {2850.0, 5930.0, 8170.0}) s += std::sin(2 * M_PI * f * t + c);
    v += 0.4 * s * std::exp(-t / 0.02);
  }
  return static_cast<float>(std::clamp(v, -1.0, 1.0));
}

// 4-ms full-scale white-noise hits twice a second over the voice.
float voz_y_golpes(int64_t i, int c) {
  const int64_t k = i % (kSr / 2);
  if (k < kSr * 4 / 1000) return mejoras_test::ruido(static_cast<uint64_t>(i) * 2 + static_cast<uint64_t>(c) + 77);
  return mejoras_test::voz_y_ruido(i, c, kSr);
}

// A wedding in miniature: the voice throughout, a band (bass drum, bass and
// chords) from 5 s on, and applause (dense random claps) from 12 to 17 s.
float boda(int64_t i, int c) {
  const double t = static_cast<double>(i) / kSr;
  double v = mejoras_test::voz_y_ruido(i, c, kSr);
  if (t >= 5.0) {
    const double d = std::fmod(t, 0.5);
    v += 0.5 * std::sin(2 * M_PI * (50 + 60 * std::exp(-40 * d)) * d) * std::exp(-12 * d);
    v += 0.15 * std::sin(2 * M_PI * 110.0 * t);
    for (double f : {440.0, 554.37, 659.26, 880.0}) v += 0.06 * std::sin(2 * M_PI * f * t + c);
  }
  if (t >= 12.0 && t < 17.0) {
    // A clap every 8 ms on average, each a 6-ms noise burst of its own strength.
    const int64_t paso = kSr * 8 / 1000;
    for (int64_t j = i / paso - 1; j <= i / paso; ++j) {
      if (j < 0) continue;
      const float azar = mejoras_test::ruido(static_cast<uint64_t>(j) + 900001);
      const int64_t inicio = j * paso + static_cast<int64_t>((azar + 1.0f) * 0.5f * static_cast<float>(paso));
      const int64_t d = i - inicio;
      if (d >= 0 && d < kSr * 6 / 1000)
        v += 0.6 * std::fabs(mejoras_test::ruido(static_cast<uint64_t>(j) + 700001)) *
             mejoras_test::ruido(static_cast<uint64_t>(i) * 2 + static_cast<uint64_t>(c) + 5) *
             std::exp(-static_cast<double>(d) / (kSr * 0.0015));
    }
  }
  return static_cast<float>(v);
}

}  // namespace

TEST_F(Mejorar, TheCeilingHoldsBetweenSamples) {
  // Encoded for a phone or a social network, a file that rises above 0 dBTP
  // between its samples clips: the ceiling of -1 dB must hold as a true peak
  // (by ffmpeg's meter, to 0.1 dB) in either preset, and -23 LUFS is still
  // reached. Where the limiter had nothing to do at -23 LUFS (the wedding) the
  // result is the same as ever; the full-scale hits now lose their true peak
  // there too, which costs the voice a little loudness that the correction
  // pass, which acts from 0.2 LU on, does not win back. The clinks over a
  // quiet voice are louder than all of it: held under the ceiling, they keep
  // the voice from -14 LUFS by more than the correction's 6 dB.
  struct Caso {
    const char* nombre;
    double segundos;
    float (*f)(int64_t, int);
    double tolerancia_redes, tolerancia_tv;
  };
  for (const Caso& c : {Caso{"golpes", 12.0, voz_y_golpes, 1.0, 0.25}, Caso{"boda", 20.0, boda, 1.0, 0.1},
                        Caso{"brindis", 12.0, voz_y_brindis, 3.0, 1.0}}) {
    const std::string src = tmp_ / (std::string(c.nombre) + ".wav");
    mejoras_test::escribir_wav(src, kSr, 2, static_cast<int64_t>(c.segundos * kSr), c.f);
    const ImproveReport redes = mejorar_archivo(src, tmp_ / "redes", "media", false, "redes");
    const auto medida = kh_test::medir_r128(redes.archivo);
    const double pico = medida.pico_tp, lufs = medida.lufs;
    EXPECT_LE(pico, -1.0 + 0.1) << c.nombre;
    EXPECT_NEAR(lufs, -14.0, c.tolerancia_redes) << c.nombre;

    const ImproveReport tv = mejorar_archivo(src, tmp_ / "tv", "media", false, "tv");
    const auto medida_tv = kh_test::medir_r128(tv.archivo);
    const double pico_tv = medida_tv.pico_tp, lufs_tv = medida_tv.lufs;
    EXPECT_LE(pico_tv, -1.0 + 0.1) << c.nombre;
    EXPECT_NEAR(lufs_tv, -23.0, c.tolerancia_tv) << c.nombre;
  }
}
