// Float recordings that carry samples that are not numbers (NaN, +Inf,
// -Inf): the improvement reads them as silence, measures and masters the
// rest to the preset, and says how much of the sound was affected.
#include <gtest/gtest.h>

#include <string>

#include "audio/medida_r128.h"
#include "audio/mejoras/mejorar.h"
#include "herramientas.h"
#include "media/no_numeros.h"
#include "temp_dir.h"
#include "wav_float.h"

namespace {

constexpr int kSr = 48000;

TEST(MejorarNoNumeros, TheToneReachesThePresetUnderItsCeilingWithANotice) {
  ASSERT_TRUE(kh_test::instalado("ffmpeg"));
  for (const auto& [nombre, malo] : kh_test::no_numeros()) {
    SCOPED_TRACE(nombre);
    mejoras_test::TempDir tmp;
    const std::string src = tmp / "tono.wav";
    kh_test::wav_float(src, kSr, 2, 4LL * kSr, kh_test::tono_con_malos(kSr, malo));

    const mejoras::ImproveReport r = mejoras::mejorar_archivo(src, tmp / "salida", "", false, "redes");
    // The tone itself: a 440-Hz sine at -6 dBFS in both channels.
    EXPECT_NEAR(r.antes_lufs, -6.7, 0.5);
    ASSERT_TRUE(r.despues_lufs.has_value());
    EXPECT_NEAR(*r.despues_lufs, -14.0, 1.0);
    const kh_test::R128 m = kh_test::medir_r128(r.archivo);
    EXPECT_NEAR(m.lufs, -14.0, 1.0);
    EXPECT_LE(m.pico_tp, -1.0);
    EXPECT_EQ(r.avisos, std::vector<std::string>{media::aviso_no_numeros(4)});
    EXPECT_EQ(r.to_json()["avisos"], core::json::array({media::aviso_no_numeros(4)}));
  }
}

TEST(MejorarNoNumeros, ASoundWithoutThemHasNoNotice) {
  mejoras_test::TempDir tmp;
  const std::string src = tmp / "tono.wav";
  kh_test::wav_float(src, kSr, 1, 2LL * kSr, [](int64_t i, int) { return 0.5 * std::sin(0.0576 * i); });
  const mejoras::ImproveReport r = mejoras::mejorar_archivo(src, tmp / "salida", "", false, "");
  EXPECT_TRUE(r.avisos.empty());
  EXPECT_FALSE(r.to_json().contains("avisos"));
}

}  // namespace
