#include "audio/audio_tools/kweight.h"

#include <gtest/gtest.h>

#include <cmath>

namespace audio_tools {
namespace {

TEST(KWeight, PowerRatiosAtKnownFrequencies) {
  struct Caso {
    double sr, hz, esperado, tol;
  };
  for (Caso c : {Caso{48000, 997, 1.17247, 5e-6}, Caso{48000, 1000, 1.17428, 5e-6}, Caso{48000, 20, 0.047040, 5e-7},
                 Caso{48000, 10000, 2.53623, 5e-6}, Caso{44100, 997, 1.17322, 5e-6}})
    EXPECT_NEAR(_kweight(c.hz, c.sr), c.esperado, c.tol) << c.hz << " Hz at " << c.sr;
  EXPECT_EQ(_kweight(0.0, 48000), 0.0);
}

TEST(KWeight, SectionsFollowTheRate) {
  auto s = secciones_k(48000);
  const double b1[] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
  const double a1[] = {1, -1.69065929318241, 0.73248077421585};
  const double a2[] = {1, -1.99004745483398, 0.99007225036621};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(s.b1[i], b1[i], 1e-12);
    EXPECT_NEAR(s.a1[i], a1[i], 1e-12);
    EXPECT_NEAR(s.a2[i], a2[i], 1e-10);
  }
  EXPECT_EQ(s.b2, (std::array<double, 3>{1.0, -2.0, 1.0}));
  auto t = secciones_k(44100);
  EXPECT_NEAR(t.b1[0], 1.53084123005035, 1e-12);
  EXPECT_NEAR(t.b1[1], -2.65097999515473, 1e-12);
  EXPECT_NEAR(t.b1[2], 1.16907907992159, 1e-12);
  EXPECT_NEAR(t.a1[1], -1.66365511325602, 1e-12);
  EXPECT_NEAR(t.a1[2], 0.71259542807323, 1e-12);
  EXPECT_NEAR(t.a2[1], -1.98916967362980, 1e-10);
  EXPECT_NEAR(t.a2[2], 0.98919903578704, 1e-10);
}

TEST(KWeight, HighPassIsUnnormalisedAtNyquist) {
  auto s = secciones_k(48000);
  EXPECT_NEAR(std::abs(_biquad_resp(s.b2, s.a2, 24000.0, 48000)), 1.004995, 1e-6);
}

TEST(KWeight, ArrayAndScalarAgree) {
  std::vector<double> f = {0, 20, 997, 12000, 24000};
  auto v = _kweight(f, 48000);
  ASSERT_EQ(v.size(), f.size());
  for (std::size_t i = 0; i < f.size(); ++i) EXPECT_EQ(v[i], _kweight(f[i], 48000));
}

TEST(BiquadResp, DividesByTheGivenA0) {
  std::vector<double> f = {0.0, 1000.0};
  auto r = _biquad_resp({2.0, 0.0, 0.0}, {4.0, 0.0, 0.0}, f, 48000);
  EXPECT_NEAR(r[0].real(), 0.5, 1e-15);
  EXPECT_NEAR(std::abs(r[1]), 0.5, 1e-15);
}

}  // namespace
}  // namespace audio_tools
