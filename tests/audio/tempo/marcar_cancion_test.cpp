// The song markers job on a generated waltz: outputs and their names, the
// timelines' sequence and markers, the click track's length, the report, the
// progress, the fall-back from the AI tracker, failures and cancellation,
// and no work file left behind.
#include "audio/tempo/marcar_cancion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pugixml.hpp>
#include <stdexcept>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/decodificar.h"
#include "audio/tempo/basico.h"
#include "core/paths.h"
#include "media/av_input.h"
#include "util.h"
#include "wav_largo.h"

namespace {

using tempo_test::contenido;
using tempo_test::existe;
using tempo_test::TempDir;

const char* const SIN_RITMO = "no he encontrado un ritmo claro en esta canción";

struct Paso {
  double f;
  std::string m;
};

class MarcarCancion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    const std::string dir = tempo_test::vals();
    // The song lies in a folder of this test, so its own folder is writable.
    kh_test::link_files(dir, d.path);
    vals = d / "Vals.mp3";
  }

  mejoras::Progreso apuntar() {
    return [this](double f, const std::string& m) { pasos.push_back({f, m}); };
  }
  std::vector<double> fracciones() const {
    std::vector<double> v;
    for (const auto& p : pasos) v.push_back(p.f);
    return v;
  }

  TempDir d;
  std::string vals;
  std::string salida = d / "salida";
  std::vector<Paso> pasos;
};

// Beats 0.5 s apart from `desde`, n of them.
std::vector<double> pulsos(int n, double desde = 0.25) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(desde + 0.5 * i);
  return v;
}

core::json respuesta(const std::vector<double>& beats, const std::vector<double>& downbeats) {
  core::json j = core::json::object();
  j["beats"] = beats;
  j["downbeats"] = downbeats;
  return j;
}

TEST_F(MarcarCancion, TheWaltzGivesTwoTimelinesAClickTrackAndTheReport) {
  const tempo::TempoReport r = tempo::marcar_cancion(vals, salida, "tiempos", "auto", true, apuntar());

  EXPECT_EQ(contenido(salida), (std::vector<std::string>{"Vals - con claqueta Velmorante.wav",
                                                         "Vals - tempo Velmorante.fcpxml",
                                                         "Vals - tempo Velmorante.xml"}));
  EXPECT_EQ(r.origen, vals);
  EXPECT_EQ(r.nombre, "Vals.mp3");
  EXPECT_EQ(r.xml, salida + "/Vals - tempo Velmorante.xml");
  EXPECT_EQ(r.nombre_xml, "Vals - tempo Velmorante.xml");
  EXPECT_EQ(r.fcpxml, salida + "/Vals - tempo Velmorante.fcpxml");
  EXPECT_EQ(r.nombre_fcpxml, "Vals - tempo Velmorante.fcpxml");
  EXPECT_EQ(r.claqueta, salida + "/Vals - con claqueta Velmorante.wav");
  EXPECT_EQ(r.nombre_claqueta, "Vals - con claqueta Velmorante.wav");
  EXPECT_EQ(r.metodo, "basico");
  EXPECT_NEAR(r.bpm, 120.0, 5.0);
  EXPECT_GE(r.tiempos, 12);
  // Bars of four beats from the phase the bass chose.
  EXPECT_GE(r.compases, r.tiempos / 4);
  EXPECT_LE(r.compases, (r.tiempos + 3) / 4);
  EXPECT_EQ(r.marcadores, r.tiempos);
  EXPECT_NEAR(r.segundos, 8.0, 0.1);
  EXPECT_GE(r.tiempo_s, 0.0);

  const std::vector<std::string> claves{"origen",   "nombre",     "xml",          "nombre_xml",     "fcpxml",
                                        "nombre_fcpxml", "claqueta", "nombre_claqueta", "bpm", "tempo_variable",
                                        "variacion_bpm", "tiempos", "compases",     "marcadores",     "metodo",
                                        "segundos",   "tiempo_s"};
  std::vector<std::string> vistas;
  const core::json informe = r.to_json();
  for (auto it = informe.begin(); it != informe.end(); ++it) vistas.push_back(it.key());
  EXPECT_EQ(vistas, claves);

  EXPECT_EQ(fracciones(), (std::vector<double>{0.05, 0.35, 0.7, 0.8, 1.0}));
  EXPECT_EQ(pasos[0].m, "Escuchando el ritmo de la canción…");
  EXPECT_EQ(pasos[1].m, "Buscando los tiempos de la canción…");
  EXPECT_EQ(pasos[2].m, "Creando los marcadores…");
  EXPECT_EQ(pasos[3].m, "Preparando la claqueta para escucharlo…");
  EXPECT_EQ(pasos[4].m, "Hecho");

  // xmeml: the sequence "Vals (tempo)" at 25 fps without picture, the markers
  // on the sequence and again on the song's first item.
  pugi::xml_document x;
  ASSERT_TRUE(x.load_file(r.xml.c_str()));
  const pugi::xml_node seq = x.select_node("/xmeml/sequence").node();
  EXPECT_STREQ(seq.child_value("name"), "Vals (tempo)");
  EXPECT_STREQ(seq.child("rate").child_value("timebase"), "25");
  EXPECT_EQ(seq.select_nodes("marker").size(), static_cast<std::size_t>(r.marcadores));
  const auto items = x.select_nodes("//clipitem");
  ASSERT_GE(items.size(), 1u);
  // On the clip only the markers that fall inside it.
  const long fin = std::stol(items.first().node().child_value("out"));
  std::size_t dentro = 0;
  for (const auto& m : seq.select_nodes("marker")) dentro += std::stol(m.node().child_value("in")) < fin;
  EXPECT_GE(dentro, static_cast<std::size_t>(r.marcadores) - 1);
  EXPECT_EQ(items.first().node().select_nodes("marker").size(), dentro);
  EXPECT_TRUE(x.select_node("/xmeml/sequence/marker[name='1 · compás 1']"));
  EXPECT_EQ(x.select_nodes("//video/track/clipitem").size(), 0u);

  // FCPXML: event and project named after the song, the markers once, on the song.
  pugi::xml_document f;
  ASSERT_TRUE(f.load_file(r.fcpxml.c_str()));
  EXPECT_STREQ(f.select_node("//event").node().attribute("name").value(), "Vals (tempo)");
  EXPECT_STREQ(f.select_node("//project").node().attribute("name").value(), "Vals (tempo)");
  EXPECT_EQ(f.select_nodes("//marker").size(), dentro);

  // The click track: stereo 24-bit at 44.1 kHz, frame for frame as long as the song.
  const std::string raw = d / "referencia.f32";
  const mejoras::Decodificado dec = mejoras::decodificar(vals, raw, 44100, 2);
  ::unlink(raw.c_str());
  struct stat st;
  ASSERT_EQ(::stat(r.claqueta->c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 44 + dec.frames * 6);
  const std::string cab = tempo_test::leer_bytes(*r.claqueta).substr(0, 44);
  EXPECT_EQ(static_cast<uint8_t>(cab[24]) | static_cast<uint8_t>(cab[25]) << 8, 44100);
}

TEST_F(MarcarCancion, TakenNamesAreNumberedEachExtensionOnItsOwn) {
  ASSERT_EQ(::mkdir(salida.c_str(), 0755), 0);
  tempo_test::escribir_bytes(salida + "/Vals - tempo Velmorante.xml", "anterior");
  const auto r = tempo::marcar_cancion(vals, salida, "compases2", "29.97", false, apuntar());
  EXPECT_EQ(r.nombre_xml, "Vals - tempo Velmorante 2.xml");
  EXPECT_EQ(r.nombre_fcpxml, "Vals - tempo Velmorante.fcpxml");
  EXPECT_EQ(tempo_test::leer_bytes(salida + "/Vals - tempo Velmorante.xml"), "anterior");
  EXPECT_FALSE(r.claqueta);
  EXPECT_FALSE(r.nombre_claqueta);
  EXPECT_TRUE(r.to_json()["claqueta"].is_null());
  EXPECT_EQ(fracciones(), (std::vector<double>{0.05, 0.35, 0.7, 1.0}));
  EXPECT_EQ(r.marcadores, (r.compases + 1) / 2);

  // A fixed rate reaches the timeline unchanged.
  pugi::xml_document x;
  ASSERT_TRUE(x.load_file(r.xml.c_str()));
  EXPECT_STREQ(x.select_node("/xmeml/sequence/rate/timebase").node().child_value(), "30");
  EXPECT_STREQ(x.select_node("/xmeml/sequence/rate/ntsc").node().child_value(), "TRUE");
  EXPECT_EQ(contenido(salida), (std::vector<std::string>{"Vals - tempo Velmorante 2.xml",
                                                         "Vals - tempo Velmorante.fcpxml",
                                                         "Vals - tempo Velmorante.xml"}));
}

TEST(Nombre, NeverAnExistingFileNorTheSong) {
  TempDir d;
  const std::string cancion = d / "Vals - tempo Velmorante.wav";
  tempo_test::escribir_bytes(d / "Vals - tempo Velmorante.xml", "x");
  tempo_test::escribir_bytes(d / "Vals - tempo Velmorante 2.xml", "x");
  EXPECT_EQ(tempo::_nombre(d.path, "Vals", "tempo Velmorante", ".xml", {}), d / "Vals - tempo Velmorante 3.xml");
  EXPECT_EQ(tempo::_nombre(d.path, "Vals", "tempo Velmorante", ".fcpxml", {}), d / "Vals - tempo Velmorante.fcpxml");
  // A protected path is never taken, even when nothing is on disk there.
  EXPECT_EQ(tempo::_nombre(d.path, "Vals", "tempo Velmorante", ".wav", {core::abspath(cancion)}),
            d / "Vals - tempo Velmorante 2.wav");
}

TEST(CifrasTempo, MedianTempoAndItsVariation) {
  // Steady 0.5 s: 120 BPM, no variation.
  auto c = tempo::_cifras_tempo(pulsos(12));
  EXPECT_DOUBLE_EQ(c.bpm, 120.0);
  EXPECT_DOUBLE_EQ(c.variacion, 0.0);
  EXPECT_FALSE(c.variable);

  // Up to 10 intervals the variation is 0.0 whatever the spacing.
  std::vector<double> b{0.0};
  for (int i = 0; i < 10; ++i) b.push_back(b.back() + (i % 2 ? 0.4 : 0.6));
  c = tempo::_cifras_tempo(b);
  EXPECT_DOUBLE_EQ(c.bpm, 60.0 / 0.5);  // median of five 0.4 and five 0.6
  EXPECT_EQ(c.variacion, 0.0);
  EXPECT_EQ(tempo::_cifras_tempo(std::vector<double>{0.0, 0.5, 1.5, 1.75}).variacion, 0.0);  // 4 beats

  // 11 intervals: the 10th to 90th percentile of the tempi over bars of four
  // beats. The alternation that single intervals read as 100 and 150 BPM is
  // a steady 120 over a bar; only the bar holding the 0.5 s reads 240 / 1.9.
  b.push_back(b.back() + 0.5);
  c = tempo::_cifras_tempo(b);
  // Eight bar tempi, seven of them 120: positions 0.7 and 6.3 of the sorted values.
  EXPECT_NEAR(c.variacion, 0.3 * (240.0 / 1.9 - 120.0), 1e-9);
  EXPECT_FALSE(c.variable);
  EXPECT_DOUBLE_EQ(c.bpm, 120.0);
  // Six intervals of 0.6 s, then five of 0.4: bars at 100 and at 150 BPM.
  std::vector<double> salto{0.0};
  for (int i = 0; i < 11; ++i) salto.push_back(salto.back() + (i < 6 ? 0.6 : 0.4));
  c = tempo::_cifras_tempo(salto);
  EXPECT_NEAR(c.variacion, 150.0 - 100.0, 1e-9);
  EXPECT_TRUE(c.variable);

  // Not above 6 BPM is steady.
  std::vector<double> casi{0.0};
  for (int i = 0; i < 11; ++i) casi.push_back(casi.back() + (i < 6 ? 60.0 / 117.0 : 60.0 / 123.0));
  c = tempo::_cifras_tempo(casi);
  EXPECT_NEAR(c.variacion, 6.0, 1e-9);
  EXPECT_EQ(c.variable, c.variacion > 6.0);
}

// A click track at 22050 Hz with a beat at each of the given times (a thump
// on every fourth), `segundos` long.
std::vector<float> clics_en(const std::vector<double>& tiempos, double segundos) {
  const double sr = 22050.0;
  std::vector<float> x(static_cast<std::size_t>(segundos * sr));
  for (std::size_t k = 0; k < tiempos.size(); ++k) {
    const auto i0 = static_cast<std::size_t>(std::ceil(tiempos[k] * sr));
    for (std::size_t i = i0; i < x.size() && i < i0 + static_cast<std::size_t>(0.15 * sr); ++i) {
      const double d = static_cast<double>(i) / sr - tiempos[k];
      double v = 0.0;
      if (d < 0.03) v += 0.4 * std::sin(2 * std::numbers::pi * 1000.0 * d) * std::exp(-60.0 * d);
      if (k % 4 == 0) v += 0.5 * std::sin(2 * std::numbers::pi * 70.0 * d) * std::exp(-15.0 * d);
      x[i] += static_cast<float>(v);
    }
  }
  return x;
}

TEST(CifrasTempo, ClassicTrackerOnClickTracks) {
  // Beats fall on 512-sample frames: steady tempi must not read as the frame
  // grid's neighbouring tempi, nor as variable. A bar spans whole frames too;
  // at 143 BPM (72.3 frames a bar) the nearest grid tempo is 143.55.
  for (const double bpm : {97.0, 120.0, 125.0, 143.0}) {
    std::vector<double> t;
    for (double s = 0.3; s < 30.0; s += 60.0 / bpm) t.push_back(s);
    const auto r = tempo::detectar_basico(clics_en(t, 30.0), 22050.0);
    ASSERT_GE(r.beats.size(), 40u) << bpm;
    const auto c = tempo::_cifras_tempo(r.beats);
    EXPECT_NEAR(c.bpm, bpm, bpm == 143.0 ? 0.6 : 0.5) << bpm;
    EXPECT_FALSE(c.variable) << bpm << " varies by " << c.variacion;
  }
  // A song that really speeds up, 110 to 130 BPM over 30 s, stays variable.
  std::vector<double> t;
  for (double s = 0.3; s < 30.0; s += 60.0 / (110.0 + 20.0 * s / 30.0)) t.push_back(s);
  const auto r = tempo::detectar_basico(clics_en(t, 30.0), 22050.0);
  const auto c = tempo::_cifras_tempo(r.beats);
  EXPECT_TRUE(c.variable) << c.variacion;
  EXPECT_NEAR(c.bpm, 120.0, 3.0);
}

TEST(CifrasTempo, TimeOrderAndRepeatedBeats) {
  // The order of an AI answer does not change the figures.
  std::vector<double> b = pulsos(12);
  std::reverse(b.begin(), b.end());
  std::swap(b[2], b[7]);
  const auto c = tempo::_cifras_tempo(b);
  EXPECT_DOUBLE_EQ(c.bpm, 120.0);
  EXPECT_DOUBLE_EQ(c.variacion, 0.0);

  // Half the beats repeating others: the median interval is 0, no tempo.
  try {
    tempo::_cifras_tempo(std::vector<double>{1.0, 1.0, 1.0, 1.0, 1.5, 2.0});
    ADD_FAILURE() << "an infinite tempo was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), SIN_RITMO);
  }
  // A few repeats among many: the repeated beat has no tempo of its own.
  std::vector<double> r = pulsos(14);
  r.push_back(r[5]);
  const auto c2 = tempo::_cifras_tempo(r);
  EXPECT_DOUBLE_EQ(c2.bpm, 120.0);
  EXPECT_TRUE(std::isfinite(c2.variacion));
}

TEST_F(MarcarCancion, AnAIAnswerIsUsedAsItCame) {
  // Unsorted, and with bars of three beats.
  std::vector<double> beats = pulsos(12);
  std::swap(beats[0], beats[11]);
  const std::vector<double> downbeats{0.25, 1.75, 3.25, 4.75};
  int llamadas = 0;
  const auto ia = tempo_test::ia_ayudante([&](const tempo::ArgsAyudante& a, const core::CancelToken*) {
    ++llamadas;
    EXPECT_EQ(a.carpeta.rfind(salida + "/.velmorante_tmp/korrelhaven_", 0), 0u) << a.carpeta;
    EXPECT_TRUE(existe(a.carpeta));
    return respuesta(beats, downbeats);
  });
  const auto r = tempo::marcar_cancion(vals, salida, "compases", "auto", false, {}, nullptr, std::nullopt, ia);
  EXPECT_EQ(llamadas, 1);
  EXPECT_EQ(r.metodo, "ia");
  EXPECT_EQ(r.tiempos, 12);
  EXPECT_EQ(r.compases, 4);
  EXPECT_EQ(r.marcadores, 4);
  EXPECT_EQ(r.bpm, 120.0);
  EXPECT_EQ(r.variacion_bpm, 0.0);

  // Told not to use the AI, the job never asks it.
  const auto b = tempo::marcar_cancion(vals, salida, "tiempos", "auto", false, {}, nullptr, false, ia);
  EXPECT_EQ(llamadas, 1);
  EXPECT_EQ(b.metodo, "basico");
}

TEST_F(MarcarCancion, AFailingAIFallsBackToTheClassicTracker) {
  const auto falla = tempo_test::ia_ayudante([](const tempo::ArgsAyudante&, const core::CancelToken*) -> core::json {
    throw std::runtime_error("la separación ha fallado: ModuleNotFoundError: No module named 'beat_this'");
  });
  auto r = tempo::marcar_cancion(vals, salida, "tiempos", "auto", false, {}, nullptr, std::nullopt, falla);
  EXPECT_EQ(r.metodo, "basico");
  EXPECT_GE(r.tiempos, 12);
  // A result without its lists is a failure like any other.
  const auto sin_claves = tempo_test::ia_ayudante(
      [](const tempo::ArgsAyudante&, const core::CancelToken*) { return core::json::parse(R"({"beats": [1]})"); });
  r = tempo::marcar_cancion(vals, salida, "tiempos", "auto", false, {}, nullptr, true, sin_claves);
  EXPECT_EQ(r.metodo, "basico");
  // The in-process model of this build is missing: asked for the AI, the job still ends.
  r = tempo::marcar_cancion(vals, salida, "tiempos", "auto", false, {}, nullptr, true);
  EXPECT_EQ(r.metodo, "basico");
  EXPECT_EQ(contenido(salida).size(), 6u);  // three pairs of timelines, no work folder
}

TEST_F(MarcarCancion, TooFewBeatsEndTheJobWithoutOutputs) {
  // Three beats from the AI: no fall-back to the classic tracker.
  const auto tres = tempo_test::ia_ayudante(
      [](const tempo::ArgsAyudante&, const core::CancelToken*) { return respuesta({0.5, 1.0, 1.5}, {0.5}); });
  try {
    tempo::marcar_cancion(vals, salida, "tiempos", "auto", true, {}, nullptr, std::nullopt, tres);
    ADD_FAILURE() << "three beats were accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), SIN_RITMO);
  }
  EXPECT_TRUE(contenido(salida).empty());

  // Four are enough.
  const auto cuatro = tempo_test::ia_ayudante(
      [](const tempo::ArgsAyudante&, const core::CancelToken*) { return respuesta({0.5, 1.0, 1.5, 2.0}, {}); });
  const auto r = tempo::marcar_cancion(vals, salida, "tiempos", "auto", false, {}, nullptr, std::nullopt, cuatro);
  EXPECT_EQ(r.tiempos, 4);
  EXPECT_EQ(r.compases, 0);
  EXPECT_EQ(r.marcadores, 4);
  EXPECT_EQ(r.variacion_bpm, 0.0);
  EXPECT_FALSE(r.tempo_variable);

  // A 0.6-s song holds too few beats for the classic tracker.
  try {
    tempo::marcar_cancion(d / "Corta.mp3", d / "corta", "tiempos", "auto", true);
    ADD_FAILURE() << "a song without rhythm gave markers";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), SIN_RITMO);
  }
  EXPECT_TRUE(contenido(d / "corta").empty());
}

TEST_F(MarcarCancion, ASongWithoutSoundCreatesNothing) {
  try {
    tempo::marcar_cancion(d / "Mudo.mp4", salida);
    ADD_FAILURE() << "a film without sound was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ese archivo no tiene sonido");
  }
  EXPECT_FALSE(existe(salida));
  EXPECT_THROW(tempo::marcar_cancion(d / "no existe.mp3", salida), media::AvError);
  EXPECT_FALSE(existe(salida));
}

TEST_F(MarcarCancion, ARecordingOfHoursIsRefusedBeforeItIsRead) {
  // Ten hours of silence: held in memory with its analysis it would take
  // tens of GB. Refused from its length, so nothing is decoded or created.
  const std::string largo = d / "Diez horas.wav";
  kh_test::wav_largo(largo, 10 * 3600.0);
  for (const bool ia : {false, true}) {
    SCOPED_TRACE(ia);
    try {
      tempo::marcar_cancion(largo, salida, "tiempos", "auto", true, {}, nullptr, ia);
      ADD_FAILURE() << "ten hours were accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "esta canción dura más de una hora, y una hora es lo más largo que puedo analizar");
    }
    EXPECT_FALSE(existe(salida));
  }
}

TEST_F(MarcarCancion, CancellationIsNeverTurnedIntoAClassicResult) {
  core::CancelToken c;
  // Cancelled while the AI helper runs.
  const auto ia = tempo_test::ia_ayudante([&](const tempo::ArgsAyudante&, const core::CancelToken* t) -> core::json {
    EXPECT_EQ(t, &c);
    c.cancel();
    throw mejoras::Cancelado();
  });
  EXPECT_THROW(tempo::marcar_cancion(vals, salida, "tiempos", "auto", true, {}, &c, true, ia), mejoras::Cancelado);
  EXPECT_TRUE(contenido(salida).empty());
  // Cancelled before the classic tracker reads the song.
  EXPECT_THROW(tempo::marcar_cancion(vals, salida, "tiempos", "auto", true, {}, &c), mejoras::Cancelado);
  EXPECT_TRUE(contenido(salida).empty());
  // An AI answer that arrives after the cancel is dropped as well.
  core::CancelToken c2;
  const auto tarde = tempo_test::ia_ayudante([&](const tempo::ArgsAyudante&, const core::CancelToken*) {
    c2.cancel();
    return respuesta(pulsos(8), {});
  });
  EXPECT_THROW(tempo::marcar_cancion(vals, salida, "tiempos", "auto", true, {}, &c2, true, tarde), mejoras::Cancelado);
  EXPECT_TRUE(contenido(salida).empty());
}

TEST_F(MarcarCancion, ACancelOnceTheSongIsReadEndsTheAnalysis) {
  // Four minutes of clicks: their analysis takes a while after decoding.
  // Cancelled at the first report once the song is read, the job ends as
  // cancelled, writes no marker and leaves no work folder.
  const std::string larga = d / "Larga.wav";
  tempo_test::escribir_wav(larga, 22050, 1, 240 * 22050, [](int64_t i, int) {
    return tempo_test::compas(static_cast<double>(i) / 22050.0, 0.5, 4);
  });
  core::CancelToken c;
  const mejoras::Progreso cancelar = [&](double f, const std::string& m) {
    pasos.push_back({f, m});
    if (f > 0.05) c.cancel();
  };
  EXPECT_THROW(tempo::marcar_cancion(larga, salida, "tiempos", "auto", false, cancelar, &c, false), mejoras::Cancelado);
  EXPECT_TRUE(contenido(salida).empty());
  ASSERT_GE(pasos.size(), 2u);
  EXPECT_LT(pasos.back().f, 0.7) << pasos.back().m;
}

TEST_F(MarcarCancion, AWorkFolderInUseStays) {
  const std::string tmp = salida + "/.velmorante_tmp";
  ASSERT_EQ(::mkdir(salida.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  tempo_test::escribir_bytes(tmp + "/otro_trabajo.f32", "x");
  tempo::marcar_cancion(vals, salida, "tiempos", "auto", true);
  EXPECT_EQ(contenido(tmp), (std::vector<std::string>{"otro_trabajo.f32"}));
}

TEST_F(MarcarCancion, AnErrorAskingAboutTheAIPassesOnAndCleansUp) {
  tempo::IATempo ia = tempo::ia_por_defecto();
  ia.ia_externa = []() -> std::optional<tempo::ModuloIA> { throw std::runtime_error("instalación rota"); };
  EXPECT_THROW(tempo::marcar_cancion(vals, salida, "tiempos", "auto", true, {}, nullptr, std::nullopt, ia),
               std::runtime_error);
  EXPECT_TRUE(contenido(salida).empty());
}

TEST(JobCancion, TheSongAsTheOnlyClip) {
  media::MediaInfo info;
  info.duration = 187.5;
  info.video = media::VideoInfo{640, 640, 25.0, "mjpeg"};
  info.audio = media::AudioInfo{0, 0, "mp3"};
  const auto j = tempo::_job_cancion("musica/Vals.mp3", info);
  ASSERT_EQ(j.clips.size(), 1u);
  const auto& c = j.clips[0];
  EXPECT_EQ(c.id, 0);
  EXPECT_EQ(c.name, "Vals.mp3");
  EXPECT_EQ(c.rel, "Vals.mp3");
  EXPECT_EQ(c.path, "musica/Vals.mp3");
  EXPECT_EQ(c.group, "Canción");
  EXPECT_EQ(c.duration, 187.5);
  EXPECT_FALSE(c.video);
  ASSERT_TRUE(c.audio);
  EXPECT_EQ(c.audio->channels, 2);
  EXPECT_EQ(c.audio->rate, 48000);
  EXPECT_EQ(j.positions, (std::map<int, double>{{0, 0.0}}));
  EXPECT_EQ(j.synced, (std::set<int>{0}));
  EXPECT_TRUE(j.approx.empty());
  EXPECT_FALSE(j.conf);
  EXPECT_FALSE(j.unsynced_start);
  EXPECT_EQ(j.folder, "musica");
  EXPECT_EQ(tempo::_job_cancion("Vals.mp3", media::MediaInfo{}).folder, "");
}

}  // namespace
