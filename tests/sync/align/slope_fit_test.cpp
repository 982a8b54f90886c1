#include "sync/align/slope_fit.h"

#include <gtest/gtest.h>

namespace align {
namespace {

std::vector<DriftPoint> line(double start, double slope, double u0, double step, int count) {
  std::vector<DriftPoint> pts;
  for (int i = 0; i < count; ++i) {
    const double u = u0 + step * i;
    pts.push_back({u, start + slope * u});
  }
  return pts;
}

TEST(FitSlope, ThreeClipsOnExactTwentyPpmLines) {
  const double slope = 2e-5;
  const std::vector<double> starts = {3.25, -12.5, 40.125};
  std::vector<std::vector<DriftPoint>> series = {
      line(starts[0], slope, 3.2, 6.0, 10),
      line(starts[1], slope, 10.0, 12.0, 5),
      line(starts[2], slope, 0.5, 6.0, 30),
  };
  const auto fit = fit_slope(series);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->slope, slope, 1e-12);
  EXPECT_NEAR(fit->error, 0.0, 1e-12);
  EXPECT_EQ(fit->points, 45);
  ASSERT_EQ(fit->starts.size(), 3u);
  for (int c = 0; c < 3; ++c) {
    ASSERT_TRUE(fit->starts[c]) << c;
    EXPECT_NEAR(*fit->starts[c], starts[c], 1e-9) << c;
  }
}

TEST(FitSlope, RaisedPointAmongTenIsDropped) {
  auto pts = line(1.5, 0.0, 0.2, 6.0, 10);
  pts[4].offset += 0.010;
  const auto fit = fit_slope({pts});
  ASSERT_TRUE(fit);
  EXPECT_DOUBLE_EQ(fit->slope, 0.0);
  EXPECT_EQ(fit->points, 9);
  ASSERT_TRUE(fit->starts[0]);
  EXPECT_DOUBLE_EQ(*fit->starts[0], 1.5);
  EXPECT_DOUBLE_EQ(fit->error, 0.0);
}

TEST(FitSlope, ResidualEqualToToleranceIsAnOutlier) {
  // Values chosen exact in binary so the residual is exactly the tolerance.
  auto pts = line(0.0, 0.0, 0.0, 6.0, 10);
  pts[3].offset = 0.5;
  auto strict = fit_slope({pts}, 0.5);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->points, 9);
  auto loose = fit_slope({pts}, 0.5000001);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->points, 10);
}

struct NoneCase {
  const char* name;
  std::vector<std::vector<DriftPoint>> series;
};

class FitSlopeNone : public ::testing::TestWithParam<NoneCase> {};

TEST_P(FitSlopeNone, GivesNoFit) { EXPECT_FALSE(fit_slope(GetParam().series)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FitSlopeNone,
    ::testing::Values(
        NoneCase{"empty", {}},
        NoneCase{"only_empty_clips", {{}, {}}},
        NoneCase{"pairs_closer_than_5s", {{{0.0, 1.0}, {4.99, 1.0}}, {{10.0, 2.0}, {14.99, 2.0}}}},
        // However far apart, three points are too few.
        NoneCase{"three_survivors", {line(0.7, 1e-5, 0.0, 500.0, 3)}},
        // Two points 30 s apart spread enough (450 s²) but are too few.
        NoneCase{"two_points_30s", {line(0.7, 1e-5, 0.0, 30.0, 2)}},
        // Five points 6 s apart: 360 s² of spread is too little.
        NoneCase{"five_points_6s", {line(0.7, 1e-5, 0.0, 6.0, 5)}},
        NoneCase{"three_points_12s", {line(0.7, 1e-5, 0.0, 12.0, 3)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitSlope, JustEnoughSpreadFits) {
  EXPECT_TRUE(fit_slope({line(0.7, 1e-5, 0.0, 6.0, 6)}));   // 630 s²
  EXPECT_TRUE(fit_slope({line(0.7, 1e-5, 0.0, 12.0, 4)}));  // 720 s²
}

TEST(FitSlope, StartsForSinglePointAndRejectedClips) {
  const double slope = 1e-4;
  auto main = line(2.0, slope, 0.0, 6.0, 12);
  // One point on the common line: it keeps a start of its own and changes
  // nothing else.
  std::vector<DriftPoint> single = {{50.0, 7.0 + slope * 50.0}};
  // Two points 0.1 s apart in offset: the median line passes between them and
  // both are rejected.
  std::vector<DriftPoint> lost = {{10.0, 0.0}, {20.0, 0.1}};

  const auto base = fit_slope({main});
  const auto fit = fit_slope({main, single, lost});
  ASSERT_TRUE(base);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->slope, slope, 1e-12);
  EXPECT_EQ(fit->points, base->points);
  EXPECT_NEAR(fit->error, base->error, 1e-15);
  ASSERT_EQ(fit->starts.size(), 3u);
  EXPECT_NEAR(*fit->starts[0], 2.0, 1e-9);
  ASSERT_TRUE(fit->starts[1]);
  EXPECT_NEAR(*fit->starts[1], 7.0, 1e-9);
  EXPECT_FALSE(fit->starts[2]);
}

TEST(FitSlope, ErrorReflectsScatter) {
  // Alternating ±1 ms around a 50-ppm line: the slope stays on the line, and
  // the error is the residual spread over the time spread.
  auto pts = line(0.3, 5e-5, 0.0, 6.0, 40);
  for (std::size_t i = 0; i < pts.size(); ++i) pts[i].offset += (i % 2 ? 1e-3 : -1e-3);
  const auto fit = fit_slope({pts});
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->slope, 5e-5, 2e-6);
  EXPECT_GT(fit->error, 0.0);
  EXPECT_LT(fit->error, 1e-5);
  EXPECT_EQ(fit->points, 40);
}

}  // namespace
}  // namespace align
