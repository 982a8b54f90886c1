// Reading a song as mono: rate and down-mix by the decoder on both back ends,
// the decoder's errors, cancellation, and no work file left behind.
#include "audio/tempo/leer_mono.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "audio/mejoras/cancelado.h"
#include "media/tools.h"
#include "util.h"

namespace {

using tempo_test::contenido;
using tempo_test::TempDir;

class LeerMono : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kh_test::instalado("ffmpeg")); }
  void TearDown() override { media::reset_backend_for_tests(); }
};

TEST_F(LeerMono, StereoAt44100BecomesMonoAt22050OnBothBackEnds) {
  TempDir d;
  const std::string song = d / "estereo.wav";
  // Left and right in opposite phase above a common tone: the down-mix
  // keeps only the common tone.
  tempo_test::escribir_wav(song, 44100, 2, 44100, [](int64_t i, int c) {
    const double t = static_cast<double>(i) / 44100.0;
    const double comun = 0.25 * std::sin(2 * M_PI * 200.0 * t);
    const double opuesto = 0.25 * std::sin(2 * M_PI * 3000.0 * t);
    return static_cast<float>(comun + (c == 0 ? opuesto : -opuesto));
  });
  const std::string tmp = d / "tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  for (const bool av : {true, false}) {
    media::set_backend_for_tests(av);
    const tempo::MonoLeido m = tempo::_leer_mono(song, 22050, tmp);
    EXPECT_EQ(m.sr, 22050) << av;
    EXPECT_NEAR(static_cast<double>(m.x.size()), 22050.0, 64.0) << av;
    // Away from the edges the samples follow the common tone alone (at the
    // level of the decoder's standard down-mix); the opposed tone is gone.
    double mc = 0.0, cc = 0.0;
    for (std::size_t i = 2000; i + 2000 < m.x.size(); ++i) {
      const double c = std::sin(2 * M_PI * 200.0 * static_cast<double>(i) / 22050.0);
      mc += m.x[i] * c;
      cc += c * c;
    }
    const double k = mc / cc;
    EXPECT_GT(k, 0.2) << av;
    double err = 0.0;
    for (std::size_t i = 2000; i + 2000 < m.x.size(); ++i)
      err = std::max(err, std::fabs(m.x[i] - k * std::sin(2 * M_PI * 200.0 * static_cast<double>(i) / 22050.0)));
    EXPECT_LT(err, 0.01) << av;
    EXPECT_TRUE(contenido(tmp).empty()) << av;
  }
}

TEST_F(LeerMono, ErrorsAndCancellationLeaveNoWorkFile) {
  TempDir d;
  const std::string mudo = tempo_test::vals() + "/Mudo.mp4";
  const std::string tmp = d.path;
  try {
    tempo::_leer_mono(mudo, 22050, tmp);
    ADD_FAILURE() << "a file without sound was read";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "el archivo no tiene audio");
  }
  EXPECT_TRUE(contenido(tmp).empty());

  core::CancelToken c;
  c.cancel();
  EXPECT_THROW(tempo::_leer_mono(tempo_test::vals() + "/Vals.mp3", 22050, tmp, &c), mejoras::Cancelado);
  EXPECT_TRUE(contenido(tmp).empty());
}

}  // namespace
