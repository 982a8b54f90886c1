// What a film's sound file may hold that it should not: samples that are not
// numbers (read as silence, mastered around, reported), and a header whose
// stated length is not the sound's (the sound's own length decides).
#include <gtest/gtest.h>

#include <string>

#include "audio/master/masterizar_pelicula.h"
#include "audio/medida_r128.h"
#include "media/no_numeros.h"
#include "util.h"
#include "wav_float.h"

namespace {

constexpr int kSr = 48000;

TEST(MasterNoNumeros, TheToneReachesTheTargetUnderItsCeilingWithANotice) {
  ASSERT_TRUE(kh_test::instalado("ffmpeg"));
  for (const auto& [nombre, malo] : kh_test::no_numeros()) {
    SCOPED_TRACE(nombre);
    master_test::TempDir tmp;
    const std::string src = tmp / "tono.wav";
    kh_test::wav_float(src, kSr, 2, 4LL * kSr, kh_test::tono_con_malos(kSr, malo));

    const master::MasterReport r = master::masterizar_pelicula(src, tmp / "salida", "redes", false);
    EXPECT_NEAR(r.antes_lufs, -6.7, 0.5);
    EXPECT_NEAR(r.despues_lufs, -14.0, 1.0);
    const kh_test::R128 m = kh_test::medir_r128(r.audio);
    EXPECT_NEAR(m.lufs, -14.0, 1.0);
    EXPECT_LE(m.pico_tp, -1.0);
    const master::Notice aviso{std::nullopt, media::aviso_no_numeros(4)};
    EXPECT_EQ(r.avisos, std::vector<master::Notice>{aviso});
  }
}

TEST(MasterCabecera, AStatedLengthBeyondTheWavLimitDoesNotRefuseASoundThatFits) {
  // A float file's "fact" chunk says how long it is; this one claims about
  // 25 hours (more than a 24-bit WAV can hold) over 3 s of sound.
  master_test::TempDir tmp;
  const std::string src = tmp / "tono.wav";
  kh_test::wav_float(src, kSr, 2, 3LL * kSr, [](int64_t i, int) { return 0.5 * std::sin(0.0576 * i); }, 32,
                     0xFFFFFFF0u);
  const master::MasterReport r = master::masterizar_pelicula(src, tmp / "salida", "redes", false);
  EXPECT_DOUBLE_EQ(r.segundos, 3.0);
  EXPECT_NEAR(r.despues_lufs, -14.0, 1.0);
}

}  // namespace
