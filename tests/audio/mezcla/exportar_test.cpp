#include "audio/mezcla/exportar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <system_error>
#include <utility>

#include "acortar_al_leer.h"
#include "audio/audio_tools/limitador.h"
#include "audio/mejoras/cancelado.h"
#include "audio/mezcla/errores.h"
#include "audio/mezcla/info.h"
#include "core/atomic_file.h"
#include "fixture_cache.h"
#include "util.h"

using core::json;
using mezcla::exportar;
using namespace mezcla_test;

namespace {

const std::string kVoces = "Boda - voces Velmorante.wav";
const std::string kMusica = "Boda - música Velmorante.wav";
const float kTecho = static_cast<float>(std::pow(10.0, -0.3 / 20.0));

using Avisos = std::vector<std::pair<double, std::string>>;
mejoras::Progreso apuntar(Avisos& a) {
  return [&a](double f, const std::string& m) { a.emplace_back(f, m); };
}

float tono(double hz, int64_t i, int rate, double fase = 0.0) {
  return static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate + fase));
}

// Loud stereo stems at 48 kHz, voice 95 s and music 100 s, whose sum runs
// well past full scale; made once per build and shared read-only.
std::string tallos_largos() {
  return kh_test::shared_fixture("tallos", [](const std::string& d) {
    escribir_wav(d + "/" + kVoces, 48000, 2, 95LL * 48000,
                 [](int64_t i, int c) { return 0.9f * tono(220.0 + 110.0 * c, i, 48000); });
    escribir_wav(d + "/" + kMusica, 48000, 2, 100LL * 48000,
                 [](int64_t i, int c) { return 0.9f * tono(331.0, i, 48000, c); });
  });
}

// Small mono stems at 8 kHz in `d`: the voice `sv` s long, the music `sm` s.
struct Cortos {
  std::string voces, musica;
};
Cortos tallos_cortos(const TempDir& d, double sv, double sm, std::function<float(int64_t, int)> fv = nullptr) {
  if (!fv) fv = [](int64_t i, int) { return 0.45f * tono(200.0, i, 8000); };
  Cortos c{d / kVoces, d / kMusica};
  escribir_wav(c.voces, 8000, 1, static_cast<int64_t>(sv * 8000), fv);
  escribir_wav(c.musica, 8000, 1, static_cast<int64_t>(sm * 8000),
               [](int64_t i, int) { return 0.45f * tono(523.0, i, 8000); });
  return c;
}

}  // namespace

TEST(ExportarLargo, OneLimitedMixUnderTheFirstFreeName) {
  const std::string t = tallos_largos();
  TempDir out;
  escribir_bytes(out / "Boda - mezcla Velmorante.wav", "x");
  escribir_bytes(out / "Boda - mezcla Velmorante 2.wav", "y");
  Avisos avisos;
  const auto r = exportar(t + "/" + kVoces, t + "/" + kMusica, json::object(), "mezcla", out.path, {},
                          apuntar(avisos));

  const std::string final = out / "Boda - mezcla Velmorante 3.wav";
  EXPECT_EQ(r.archivos, std::vector<std::string>{final});
  EXPECT_EQ(r.nombres, std::vector<std::string>{"Boda - mezcla Velmorante 3.wav"});
  EXPECT_EQ(r.modo, "mezcla");
  EXPECT_EQ(r.segundos, 95.0);
  EXPECT_EQ(core::py_json_dumps(mezcla::a_json(r), {.ensure_ascii = false}),
            R"({"archivos": [")" + final + R"("], "nombres": ["Boda - mezcla Velmorante 3.wav"], "modo": "mezcla", "segundos": 95.0})");
  const Avisos esperado{{0.25, "Guardando la mezcla… 25 %"},
                        {0.5, "Guardando la mezcla… 50 %"},
                        {0.75, "Guardando la mezcla… 75 %"},
                        {1.0, "Guardando la mezcla… 100 %"}};
  EXPECT_EQ(avisos, esperado);
  EXPECT_EQ(nombres_en(out.path), (std::vector<std::string>{"Boda - mezcla Velmorante 2.wav",
                                                            "Boda - mezcla Velmorante 3.wav",
                                                            "Boda - mezcla Velmorante.wav"}));

  const auto info = mezcla::_info(final);
  EXPECT_EQ(info.rate, 48000);
  EXPECT_EQ(info.canales, 2);
  EXPECT_EQ(info.tramas, 4560000);
  EXPECT_EQ(info.bits, 24);

  // Nothing past the ceiling (one step of the 24-bit grid aside).
  const auto salida = mejoras::_leer_wav24(final, 2);
  std::vector<float> buf(480000 * 2);
  float pico = 0.0f;
  for (std::size_t s = 0; s < salida->frames(); s += 480000) {
    const std::size_t n = std::min<std::size_t>(480000, salida->frames() - s);
    salida->read(s, n, buf.data());
    for (std::size_t i = 0; i < n * 2; ++i) pico = std::max(pico, std::fabs(buf[i]));
  }
  EXPECT_LE(pico, kTecho + 1.0f / 8388607.0f);
  EXPECT_GT(pico, 0.96f);

  // The last block (5 s) is the limited sum of its own frames: the limiter
  // starts afresh, nothing carried from the block before.
  const std::size_t s0 = 3 * 1440000, n = 240000;
  std::vector<float> v(n * 2), m(n * 2), o(n * 2);
  mejoras::_leer_wav24(t + "/" + kVoces, 2)->read(s0, n, v.data());
  mejoras::_leer_wav24(t + "/" + kMusica, 2)->read(s0, n, m.data());
  salida->read(s0, n, o.data());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] += m[i];
  const auto lim = audio_tools::limitar(audio_tools::Buffer::interleaved(v, 2), 48000, -0.3);
  for (std::size_t i = 0; i < o.size(); ++i) ASSERT_EQ(o[i], guardado(lim.data[i])) << i;
}

TEST(ExportarLargo, CancelAtTheFourthBlockLeavesNothing) {
  const std::string t = tallos_largos();
  TempDir out;
  core::CancelToken cancel;
  Avisos avisos;
  auto prog = [&](double f, const std::string& m) {
    avisos.emplace_back(f, m);
    if (f >= 0.75) cancel.cancel();  // set while the third block is finished
  };
  EXPECT_THROW(exportar(t + "/" + kVoces, t + "/" + kMusica, json(), "pistas", out.path, {}, prog, &cancel),
               mejoras::Cancelado);
  EXPECT_EQ(avisos.size(), 3u);
  EXPECT_TRUE(nombres_en(out.path).empty());
}

TEST(Exportar, IncompatibleOrNot24BitStemsCreateNothing) {
  TempDir d;
  escribir_wav(d / "48k.wav", 48000, 2, 4800, [](int64_t, int) { return 0.1f; });
  escribir_wav(d / "44k.wav", 44100, 2, 4410, [](int64_t, int) { return 0.1f; });
  escribir_wav(d / "mono.wav", 48000, 1, 4800, [](int64_t, int) { return 0.1f; });
  escribir_bytes(d / "16.wav", riff(trozo("fmt ", fmt_pcm(1, 2, 48000, 16)) + trozo("data", std::string(400, '\1'))));
  const std::string out = d / "salida";
  struct Caso {
    const char *voces, *musica, *error;
  };
  const Caso casos[] = {{"48k.wav", "44k.wav", "las dos pistas no son compatibles"},
                        {"mono.wav", "48k.wav", "las dos pistas no son compatibles"},
                        {"48k.wav", "16.wav", "la pista de música no es un WAV de 24 bits"},
                        {"16.wav", "48k.wav", "la pista de voces no es un WAV de 24 bits"}};
  for (const auto& c : casos) {
    try {
      exportar(d / c.voces, d / c.musica, json(), "mezcla", out);
      ADD_FAILURE() << c.voces << " " << c.musica;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(out)) << c.voces << " " << c.musica;
  }
  // A state of the wrong kind fails before any stem is read.
  EXPECT_THROW(exportar(d / "no.wav", d / "no.wav", json::array({1}), "mezcla", out), mezcla::TipoIncorrecto);
}

TEST(Exportar, AdjustedStemsInOrderWithSoloAndAnyOtherMode) {
  TempDir d;
  const auto c = tallos_cortos(d, 2.0, 3.0);
  const json estado = {{"m", {{"solo", true}}}};
  const auto r = exportar(c.voces, c.musica, estado, "pistas", d.path);
  EXPECT_EQ(r.nombres, (std::vector<std::string>{"Boda - voces ajustadas Velmorante.wav",
                                                 "Boda - música ajustada Velmorante.wav"}));
  EXPECT_EQ(r.archivos, (std::vector<std::string>{d / r.nombres[0], d / r.nombres[1]}));
  EXPECT_EQ(r.modo, "pistas");
  EXPECT_EQ(r.segundos, 2.0);
  // The voice is silenced by the music's solo, at full length; the music,
  // under the ceiling, passes the limiter untouched.
  EXPECT_EQ(leer_wav(r.archivos[0], 1), std::vector<float>(16000, 0.0f));
  auto musica = leer_wav(c.musica, 1);
  musica.resize(16000);
  EXPECT_EQ(leer_wav(r.archivos[1], 1), musica);

  // Any other mode text writes the two stems too, and comes back as given.
  const auto otra = exportar(c.voces, c.musica, json(), "algo raro", d.path);
  EXPECT_EQ(otra.nombres, (std::vector<std::string>{"Boda - voces ajustadas Velmorante 2.wav",
                                                    "Boda - música ajustada Velmorante 2.wav"}));
  EXPECT_EQ(otra.modo, "algo raro");
}

TEST(Exportar, MuteLeavesTheOtherStemAndBothMutedAreSilent) {
  TempDir d;
  const auto c = tallos_cortos(d, 3.0, 2.5);
  const auto v = leer_wav(c.voces, 1);
  const auto m = leer_wav(c.musica, 1);

  // Defaults: the plain sum (under the ceiling here).
  const auto suma = leer_wav(exportar(c.voces, c.musica, json(), "mezcla", d.path).archivos[0], 1);
  ASSERT_EQ(suma.size(), 20000u);
  for (std::size_t i = 0; i < suma.size(); ++i) ASSERT_EQ(suma[i], guardado(v[i] + m[i])) << i;

  const auto solo_voz =
      leer_wav(exportar(c.voces, c.musica, {{"m", {{"mute", true}}}}, "mezcla", d.path).archivos[0], 1);
  EXPECT_EQ(solo_voz, std::vector<float>(v.begin(), v.begin() + 20000));

  const json ambos = {{"v", {{"mute", 1}}}, {"m", {{"mute", "sí"}}}};
  const auto r = exportar(c.voces, c.musica, ambos, "mezcla", d.path);
  EXPECT_EQ(r.nombres[0], "Boda - mezcla Velmorante 3.wav");
  EXPECT_EQ(leer_wav(r.archivos[0], 1), std::vector<float>(20000, 0.0f));
}

TEST(Exportar, CurveRunsOnAcrossTheBlockBoundary) {
  TempDir d;
  // A steady voice, so each output sample shows its gain.
  const auto c = tallos_cortos(d, 35.0, 36.0, [](int64_t, int) { return 0.5f; });
  const json estado = {{"v", {{"pts", json::parse("[[40, -12], [20, 0]]")}}}, {"m", {{"mute", true}}}};
  Avisos avisos;
  const auto r = exportar(c.voces, c.musica, estado, "mezcla", d.path, {}, apuntar(avisos));
  EXPECT_EQ(avisos.size(), 2u);
  const auto o = leer_wav(r.archivos[0], 1);
  ASSERT_EQ(o.size(), 280000u);
  const float v = guardado(0.5f);
  for (std::size_t i = 0; i < o.size(); ++i) {
    const double t = static_cast<double>(i) / 8000.0;
    const double L = t <= 20.0 ? 0.0 : -12.0 * (t - 20.0) / 20.0;
    ASSERT_NEAR(o[i], v * std::pow(10.0, L / 20.0), 1.5 / 8388607.0) << t;
  }
  // Around 30 s (the first block ends at frame 240000) the level moves by a
  // sample's worth, nothing more.
  EXPECT_NEAR(o[240000], o[239999], 1e-5);
  EXPECT_NEAR(o[240000], v * std::pow(10.0, -6.0 / 20.0), 1e-6);
}

TEST(Exportar, EmptyStemsGiveEmptyFilesWithoutBlocks) {
  TempDir d;
  const auto c = tallos_cortos(d, 0.0, 0.0);
  core::CancelToken cancel;
  cancel.cancel();  // never looked at: there is no block
  Avisos avisos;
  const auto r = exportar(c.voces, c.musica, json(), "pistas", d.path, {}, apuntar(avisos), &cancel);
  EXPECT_TRUE(avisos.empty());
  EXPECT_EQ(r.segundos, 0.0);
  ASSERT_EQ(r.archivos.size(), 2u);
  for (const auto& a : r.archivos) {
    const auto i = mezcla::_info(a);
    EXPECT_EQ(i.tramas, 0);
    EXPECT_EQ(i.rate, 8000);
  }
}

TEST(Exportar, AFailureDeletesEveryPartialFile) {
  TempDir d;
  const auto c = tallos_cortos(d, 35.0, 35.0);
  const std::string out = d / "salida";
  // A failure while blocks are written (here the progress report) passes on
  // unchanged, and both writers' partial files go.
  auto falla = [](double, const std::string&) { throw std::runtime_error("disco lleno"); };
  try {
    exportar(c.voces, c.musica, json(), "pistas", out, {}, falla);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disco lleno");
  }
  // The folder the export made goes with it, left empty.
  EXPECT_FALSE(kh_test::existe(out));


  // The second writer cannot create its partial file: the first writer's
  // partial file goes too.
  core::set_temp_tag_source([] { return std::string("fijo"); });
  const std::string estorbo = out + "/Boda - música ajustada Velmorante.wav.fijo.parcial";
  ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
  escribir_bytes(estorbo, "ajeno");
  EXPECT_THROW(exportar(c.voces, c.musica, json(), "pistas", out), std::system_error);
  core::set_temp_tag_source(nullptr);
  EXPECT_EQ(nombres_en(out), std::vector<std::string>{"Boda - música ajustada Velmorante.wav.fijo.parcial"});
}

// A stem cut short in the middle of the export (another program, a pulled
// disk): the export fails naming it, and the blocks already written go.
TEST(Exportar, AStemCutShortWhileReadFailsAndDeletesEveryPartialFile) {
  TempDir d;
  const std::string voces = d / kVoces, musica = d / kMusica, out = d / "salida";
  escribir_wav(voces, 48000, 2, 40LL * 48000, [](int64_t i, int) { return 0.5f * tono(220.0, i, 48000); });
  for (const char* modo : {"mezcla", "pistas"}) {
    SCOPED_TRACE(modo);
    escribir_wav(musica, 48000, 2, 40LL * 48000, [](int64_t i, int) { return 0.5f * tono(331.0, i, 48000); });
    // Past the first 30-s block, which is written by then.
    kh_test::AcortarAlLeer acortar(kMusica, 7);
    try {
      exportar(voces, musica, json(), modo, out);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(mejoras::LECTURA_INTERRUMPIDA) + ": " + musica);
    }
    EXPECT_TRUE(acortar.cortado());
    EXPECT_FALSE(kh_test::existe(out));  // the folder it made, left empty, goes too
    // The shortened stem is refused before any file is made.
    EXPECT_THROW(exportar(voces, musica, json(), modo, out), std::runtime_error);
    EXPECT_FALSE(kh_test::existe(out));
  }
}

TEST(Exportar, NameStemAndProtectedNames) {
  struct Caso {
    const char *voces, *stem;
  };
  const Caso casos[] = {{"/m/Boda - voces Velmorante.wav", "Boda"},
                        {"/m/Boda - voces Velmorante 2.wav", "Boda 2"},
                        {"/m/grabación.wav", "grabación"},
                        {"/m/a - voces Velmorante - voces Velmorante.b.wav", "a.b"},
                        {"/m/sin_ext", "sin_ext"},
                        {"/m/.oculto", ""}};
  for (const auto& c : casos) EXPECT_EQ(mezcla::_stem(c.voces), c.stem) << c.voces;

  TempDir d;
  const auto c = tallos_cortos(d, 1.0, 1.0);
  const std::string out = d / "salida";
  // Protected names are compared in absolute, normalised form, and whatever
  // stands on disk (a folder too) takes its name.
  std::filesystem::create_directories(out + "/Boda - mezcla Velmorante 2.wav");
  const auto r = exportar(c.voces, c.musica, json(), "mezcla", out,
                          {d.path + "/./salida//Boda - mezcla Velmorante.wav"});
  EXPECT_EQ(r.nombres, std::vector<std::string>{"Boda - mezcla Velmorante 3.wav"});
  EXPECT_EQ(mezcla::_nombre("/o", "Boda", "mezcla Velmorante", {"/o/Boda - mezcla Velmorante.wav"}),
            "/o/Boda - mezcla Velmorante 2.wav");
}
