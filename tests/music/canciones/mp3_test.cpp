#include "music/canciones/mp3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "core/paths.h"
#include "media/fragmento.h"
#include "media/tools.h"
#include "medios.h"
#include "music/canciones/consultar.h"

using namespace canciones;

namespace {

float pico(const std::vector<float>& x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

}  // namespace

TEST(Mp3, PeakIsLimitedNeverRaised) {
  EXPECT_TRUE(_limitar_pico({}).empty());
  const std::vector<float> silencio(100, 0.0f);
  EXPECT_EQ(_limitar_pico(silencio), silencio);
  const std::vector<float> bajo{0.5f, -0.89f, 0.1f};
  EXPECT_EQ(_limitar_pico(bajo), bajo);
  // A peak of 1.0 (or -1.0) is divided by 1 / 0.89: the peak lands on 0.89.
  const std::vector<float> alto{0.5f, -1.0f, 0.25f};
  const std::vector<float> y = _limitar_pico(alto);
  EXPECT_NEAR(pico(y), 0.89f, 1e-6f);
  EXPECT_NEAR(y[0], 0.5f * 0.89f, 1e-6f);
  const std::vector<float> muy_alto{3.0f, -2.0f};
  EXPECT_NEAR(_limitar_pico(muy_alto)[0], 0.89f, 1e-6f);
}

class Mp3Fondo : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { media::set_backend_for_tests(GetParam()); }
  void TearDown() override { media::reset_backend_for_tests(); }
};

TEST_P(Mp3Fondo, TheTestToneBecomesAMonoMp3At22050HzAnd128kbps) {
  const std::vector<float> tono = _tono_prueba();
  ASSERT_EQ(tono.size(), 44100u);
  const std::string mp3 = _mp3_bytes(tono, 22050);
  const auto tramas = canciones_test::tramas_mp3(mp3);
  // Two seconds are about 77 frames of 576 samples; the first frame may be
  // the writer's information frame, at its own bit rate.
  ASSERT_GE(tramas.size(), 70u);
  for (std::size_t i = 1; i < tramas.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tramas[i].kbps, 128);
    EXPECT_EQ(tramas[i].sr, 22050);
    EXPECT_TRUE(tramas[i].mono);
  }

  // It decodes back to the tone, unchanged in level (0.2 is under the ceiling).
  const std::string d = core::make_temp_dir("kh_canciones_mp3_");
  {
    std::ofstream f(d + "/t.mp3", std::ios::binary);
    f.write(mp3.data(), static_cast<std::streamsize>(mp3.size()));
  }
  const media::Fragmento back = media::fragmento(d + "/t.mp3", 0.5, 1.0);
  core::remove_tree(d);
  ASSERT_EQ(back.x.size(), 22050u);
  EXPECT_NEAR(pico(back.x), 0.2f, 0.03f);
}

TEST_P(Mp3Fondo, ALoudFragmentIsEncodedUnderTheCeiling) {
  std::vector<float> x(22050);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 22050.0));
  const std::string mp3 = _mp3_bytes(x, 22050);
  const std::string d = core::make_temp_dir("kh_canciones_mp3_");
  {
    std::ofstream f(d + "/t.mp3", std::ios::binary);
    f.write(mp3.data(), static_cast<std::streamsize>(mp3.size()));
  }
  const media::Fragmento back = media::fragmento(d + "/t.mp3", 0.2, 0.5);
  core::remove_tree(d);
  EXPECT_NEAR(pico(back.x), 0.89f, 0.05f);
}

INSTANTIATE_TEST_SUITE_P(Canciones, Mp3Fondo, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Bibliotecas" : "Programa"; });

TEST(Mp3, ProgramArguments) {
  EXPECT_EQ(_args_mp3(22050, 128),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-f", "f32le", "-ar", "22050", "-ac", "1", "-i", "-",
                                      "-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3", "-"}));
}

TEST(Mp3, AFailedProgramEncodingIsAnError) {
  media::set_backend_for_tests(false);
  EXPECT_THROW(_mp3_bytes(_tono_prueba(), 0), std::runtime_error);
  media::reset_backend_for_tests();
}
