// The music analysis record and its JSON views.
#include "audio/audio_tools/musica.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/audio_tools/json_http.h"
#include "audio/audio_tools/util.h"

namespace audio_tools {
namespace {

constexpr double kFps = 43.06640625;

TEST(Musica, SilenceOfFourSeconds) {
  MusicAnalysis a = analizar_musica(Buffer::mono(std::vector<float>(4 * 22050, 0.0f)), 22050);
  EXPECT_EQ(a.bpm, 184.6);
  EXPECT_EQ(a.bpm_confianza, 0.0);
  EXPECT_EQ(a.lufs, -70.0);
  EXPECT_EQ(a.energia, 0.2);  // the dynamics term alone: no spread between quiet and loud
  EXPECT_EQ(a.caracter, "tranquila");
  EXPECT_EQ(a.tonalidad.nombre, "Do mayor");
  EXPECT_EQ(a.tonalidad.camelot, "8B");
  EXPECT_TRUE(std::isnan(a.tonalidad.confianza));
  // Beats every 14 frames, in seconds to 3 decimals; one on frame 0 would
  // stand for a time before the sound and is left out.
  ASSERT_GE(a.golpes_s.size(), 10u);
  EXPECT_GT(a.golpes_s[0], 0.0);
  EXPECT_LE(a.golpes_s[0], 20 / kFps);
  for (std::size_t i = 1; i < a.golpes_s.size(); ++i) EXPECT_NEAR(a.golpes_s[i] - a.golpes_s[i - 1], 14 / kFps, 0.0011);
  for (double g : a.golpes_s) EXPECT_EQ(g, std::round(g * 1000.0) / 1000.0);

  // Under 3 s (four one-second windows or fewer) the dynamics term adds nothing.
  MusicAnalysis corto = analizar_musica(Buffer::mono(std::vector<float>(2 * 22050, 0.0f)), 22050);
  EXPECT_EQ(corto.energia, 0.0);
  // Stereo at 48 kHz takes the same road at 24000 Hz.
  MusicAnalysis st = analizar_musica(Buffer::interleaved(std::vector<float>(2 * 4 * 48000, 0.0f), 2), 48000);
  EXPECT_EQ(st.lufs, -70.0);
  EXPECT_EQ(st.energia, 0.2);
  EXPECT_EQ(st.bpm, 187.5);  // lag 15, the shortest in range at 46.875 fps
}

TEST(Musica, CharacterFromTheUnroundedEnergy) {
  EXPECT_EQ(caracter_de(0.0), "tranquila");
  EXPECT_EQ(caracter_de(0.3496), "tranquila");  // stored as 0.35
  EXPECT_EQ(caracter_de(0.35), "media");
  EXPECT_EQ(caracter_de(0.6499), "media");
  EXPECT_EQ(caracter_de(0.65), "animada");
  EXPECT_EQ(caracter_de(1.0), "animada");
}

TEST(Musica, EmptyInputFails) {
  EXPECT_THROW(analizar_musica(Buffer::mono({}), 22050), std::invalid_argument);
}

TEST(Musica, LongInputIsAnalysedInItsMiddle) {
  // Clicks every half second for 12 s; only the middle 4 s are analysed and
  // the beat times still count from the first sample.
  const double sr = 22050;
  std::vector<float> v(static_cast<std::size_t>(12 * sr), 0.0f);
  for (std::size_t s = 0; s < v.size(); s += static_cast<std::size_t>(sr / 2))
    for (std::size_t i = 0; i < 220; ++i) v[s + i] = static_cast<float>(0.8 * std::sin(0.4 * static_cast<double>(i)));
  MusicAnalysis a = analizar_musica(Buffer::mono(v), sr, 4.0);
  ASSERT_FALSE(a.golpes_s.empty());
  EXPECT_GE(a.golpes_s.front(), 4.0);
  EXPECT_LT(a.golpes_s.back(), 8.0);
  for (double g : a.golpes_s) {
    const double fase = std::fmod(g, 0.5);
    EXPECT_LT(std::min(fase, 0.5 - fase), 0.1) << g;  // on a click
  }
  MusicAnalysis entero = analizar_musica(Buffer::mono(v), sr);
  EXPECT_LT(entero.golpes_s.front(), 0.5);
  EXPECT_GT(entero.golpes_s.back(), 11.0);
}

TEST(Musica, JsonKeepsOrderAndNaNAndTheHttpViewWritesNull) {
  MusicAnalysis a;
  a.bpm = 120.0;
  a.bpm_confianza = -1.5;
  a.golpes_s = {0.5, 1.0};
  a.tonalidad.tonica = "Do";
  a.tonalidad.modo = "mayor";
  a.tonalidad.nombre = "Do mayor";
  a.tonalidad.camelot = "8B";
  a.tonalidad.confianza = std::numeric_limits<double>::quiet_NaN();
  a.lufs = -70.0;
  a.energia = 0.2;
  a.caracter = "tranquila";
  core::json j = a_json(a);
  EXPECT_EQ(core::py_json_dumps(j),
            "{\"bpm\": 120.0, \"bpm_confianza\": -1.5, \"golpes_s\": [0.5, 1.0], \"tonalidad\": {\"tonica\": \"Do\", "
            "\"modo\": \"mayor\", \"nombre\": \"Do mayor\", \"camelot\": \"8B\", \"confianza\": NaN, \"croma\": [0.0, "
            "0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]}, \"lufs\": -70.0, \"energia\": 0.2, "
            "\"caracter\": \"tranquila\"}");

  core::json h = json_http(j);
  EXPECT_TRUE(h["tonalidad"]["confianza"].is_null());
  EXPECT_EQ(h["bpm"], 120.0);
  const std::string texto = core::py_json_dumps(h);
  EXPECT_EQ(texto.find("NaN"), std::string::npos);
  // A strict parser (what a browser's JSON.parse is) reads it back.
  core::json leido = core::json::parse(texto);
  EXPECT_EQ(leido["golpes_s"], j["golpes_s"]);
  EXPECT_EQ(leido["tonalidad"]["camelot"], "8B");

  core::json raro = core::json::array({std::numeric_limits<double>::infinity(), 1,
                                       core::json::object({{"x", -std::numeric_limits<double>::infinity()}}), "NaN"});
  EXPECT_EQ(core::py_json_dumps(json_http(raro)), "[null, 1, {\"x\": null}, \"NaN\"]");
}

}  // namespace
}  // namespace audio_tools
