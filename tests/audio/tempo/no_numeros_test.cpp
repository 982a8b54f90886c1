// A float song with samples that are not numbers (NaN, +Inf, -Inf): the
// tempo markers hear the song around them as if they were silence, and the
// report says how much of the sound was affected.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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

}  // namespace
