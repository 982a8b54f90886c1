#include "sync/align/warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

namespace align {
namespace {

TEST(WarpAudio, LinearRampAtHalfSpeedIncludingExtrapolatedTail) {
  std::vector<float> x(10);
  std::iota(x.begin(), x.end(), 0.0f);
  const auto y = warp_audio(x, 0.5);
  ASSERT_EQ(y.size(), 20u);
  // The last output (9.5) lies past the last input and is extrapolated from
  // the final two samples.
  for (std::size_t j = 0; j < y.size(); ++j) EXPECT_FLOAT_EQ(y[j], j / 2.0f) << "j=" << j;
}

TEST(WarpAudio, UnitFactorReproducesInputExactly) {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  std::vector<float> x(1001);
  for (auto& v : x) v = nd(rng);
  const auto y = warp_audio(x, 1.0);
  ASSERT_EQ(y.size(), x.size());
  for (std::size_t j = 0; j < x.size(); ++j) ASSERT_EQ(y[j], x[j]) << "j=" << j;
}

struct LengthCase {
  std::size_t len;
  double k;
  std::size_t expected;
};

class WarpLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(WarpLength, OutputLengthIsInputOverFactorTruncated) {
  const auto& c = GetParam();
  std::vector<float> x(c.len, 0.25f);
  const auto y = warp_audio(x, c.k);
  ASSERT_EQ(y.size(), c.expected);
  // A constant stays constant everywhere, including any extrapolated tail,
  // which also shows no position read outside the input.
  for (float v : y) ASSERT_FLOAT_EQ(v, 0.25f);
}

INSTANTIATE_TEST_SUITE_P(Cases, WarpLength,
                         ::testing::Values(LengthCase{10'000'000, 1.0001, 9'999'000},
                                           LengthCase{10'000'000, 0.9999, 10'001'000},
                                           LengthCase{0, 1.0, 0},
                                           LengthCase{0, 0.5, 0},
                                           LengthCase{5, 6.0, 0},
                                           LengthCase{1, 0.25, 4},
                                           LengthCase{1, 1.0, 1},
                                           LengthCase{2, 0.5, 4}));

TEST(WarpAudio, FastClockEndsInsideTheInput) {
  // k = 0.9999 on 10^7 samples: the last position (9,999,998.9001) is still an
  // interpolation between two real samples, not an extrapolation.
  std::vector<float> x(10'000'000);
  std::iota(x.begin(), x.end(), 0.0f);  // exact in float up to 2^24
  const auto y = warp_audio(x, 0.9999);
  ASSERT_EQ(y.size(), 10'001'000u);
  EXPECT_NEAR(y.back(), 9999998.9001, 2.0);
  EXPECT_LE(y.back(), 9999999.0f);
}

TEST(WarpAudio, RejectsFactorsThatAreNotPositiveFiniteNumbers) {
  std::vector<float> x(100, 1.0f);
  for (double k : {0.0, -1.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(warp_audio(x, k), std::invalid_argument) << "k=" << k;
  }
  // Even with nothing to warp, a bad factor is still an error.
  EXPECT_THROW(warp_audio({}, 0.0), std::invalid_argument);
}

TEST(WarpAudio, AbsurdlySmallFactorFailsInsteadOfAllocatingForever) {
  std::vector<float> x(100, 1.0f);
  EXPECT_THROW(warp_audio(x, 1e-300), std::length_error);
}

}  // namespace
}  // namespace align
