// A float song with samples that are not numbers (NaN, +Inf, -Inf): the
// tempo markers hear the song around them as if they were silence, and the
// report says how much of the sound was affected.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio/tempo/marcar_cancion.h"
#include "media/no_numeros.h"
#include "util.h"
#include "wav_float.h"

namespace {

constexpr int kSr = 44100;

TEST(TempoNoNumeros, TheBeatsAreThoseOfTheCleanSongAndTheReportSaysSo) {
  ASSERT_TRUE(kh_test::instalado("ffmpeg"));
  auto cancion = [](double malo) {
    return [malo](int64_t i, int) {
      if (i % 1000 == 999) return malo;
      return static_cast<double>(tempo_test::compas(static_cast<double>(i) / kSr, 0.5, 4));
    };
  };
  tempo_test::TempDir d;
  kh_test::wav_float(d / "limpia.wav", kSr, 2, 8LL * kSr, cancion(0.0));
  const tempo::TempoReport limpia = tempo::marcar_cancion(d / "limpia.wav", d / "salida", "tiempos", "auto", false,
                                                          {}, nullptr, false);
  EXPECT_TRUE(limpia.avisos.empty());
  EXPECT_NEAR(limpia.bpm, 120.0, 1.0);

  for (const auto& [nombre, malo] : kh_test::no_numeros()) {
    SCOPED_TRACE(nombre);
    const std::string src = d / (std::string("mala ") + nombre + ".wav");
    kh_test::wav_float(src, kSr, 2, 8LL * kSr, cancion(malo));
    const tempo::TempoReport r =
        tempo::marcar_cancion(src, d / "salida", "tiempos", "auto", false, {}, nullptr, false);
    EXPECT_EQ(r.bpm, limpia.bpm);
    EXPECT_EQ(r.tiempos, limpia.tiempos);
    EXPECT_EQ(r.compases, limpia.compases);
    EXPECT_EQ(r.avisos, std::vector<std::string>{media::aviso_no_numeros(8)});
    EXPECT_EQ(r.to_json()["avisos"], core::json::array({media::aviso_no_numeros(8)}));
  }
}

TEST(TempoNoNumeros, SilenceAndNothingButNaNHaveNoRhythm) {
  // 20 s of digital zeros, and 20 s whose every sample is NaN (heard as
  // silence): no beat to mark, so the job fails and writes nothing.
  ASSERT_TRUE(kh_test::instalado("ffmpeg"));
  tempo_test::TempDir d;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [nombre, valor] : {std::pair<const char*, double>{"silencio", 0.0}, {"solo NaN", nan}}) {
    SCOPED_TRACE(nombre);
    const std::string src = d / (std::string(nombre) + ".wav");
    kh_test::wav_float(src, kSr, 2, 20LL * kSr, [valor](int64_t, int) { return valor; });
    const std::string salida = d / (std::string("salida ") + nombre);
    try {
      tempo::marcar_cancion(src, salida, "tiempos", "auto", true, {}, nullptr, false);
      ADD_FAILURE() << "markers on a song without sound";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "no he encontrado un ritmo claro en esta canción");
    }
    EXPECT_TRUE(tempo_test::contenido(salida).empty());
  }
}

}  // namespace
