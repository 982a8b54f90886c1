#include "sync/align/corr_curve.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "alignment_test_util.h"

namespace align {
namespace {

using testing::copy_cols;
using testing::random_fp;

TEST(CorrCurve, NeedsFiftyOffsetsWithFiveSecondsOfOverlap) {
  const std::tuple<std::size_t, std::size_t, std::size_t> cases[] = {
      // la, lb, offsets (0: no curve)
      {500, 500, 0}, {524, 524, 0}, {525, 524, 50}, {524, 525, 50}, {499, 3000, 0}, {3000, 1, 0},
  };
  for (auto [la, lb, count] : cases) {
    auto c = corr_curve(random_fp(la, 1), random_fp(lb, 2));
    ASSERT_EQ(c.has_value(), count > 0) << la << "/" << lb;
    if (c) {
      EXPECT_EQ(c->offsets.size(), count);
      EXPECT_EQ(c->z.size(), count);
    }
  }
  auto c = corr_curve(random_fp(525, 1), random_fp(524, 2));
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->offsets.front(), -0.24);
  EXPECT_DOUBLE_EQ(c->offsets.back(), 0.25);
  EXPECT_TRUE(std::is_sorted(c->offsets.begin(), c->offsets.end()));
}

TEST(CorrCurve, PeaksAtTheSliceAndScoresRobustly) {
  const auto a = random_fp(5000, 3);
  const auto b = copy_cols(a, 3000, 4000);
  auto c = corr_curve(a, b);
  ASSERT_TRUE(c);
  const auto k = std::max_element(c->z.begin(), c->z.end()) - c->z.begin();
  EXPECT_DOUBLE_EQ(c->offsets[k], 30.0);
  // Robust scale: most offsets of unrelated material sit within a few units.
  std::vector<double> z = c->z;
  std::nth_element(z.begin(), z.begin() + z.size() / 2, z.end());
  EXPECT_NEAR(z[z.size() / 2], 0.0, 1e-9);
  EXPECT_GT(c->z[k], 20.0);
}

TEST(LocalPeak, SearchesOnlyTheWindow) {
  const auto a = random_fp(5000, 3);
  const auto b = copy_cols(a, 3000, 4000);
  auto p = local_peak(a, b, 29.0, 2.0);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->off, 30.0);
  EXPECT_GT(p->ratio, 2.0);

  // The window's ends are included.
  auto q = local_peak(a, b, 28.0, 2.0);
  ASSERT_TRUE(q);
  EXPECT_DOUBLE_EQ(q->off, 30.0);

  // Exactly three offsets: no competitor farther than 0.5 s, so z / 1e-6.
  auto t = local_peak(a, b, 30.0, 0.015);
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->off, 30.0);
  EXPECT_DOUBLE_EQ(t->ratio, t->z / 1e-6);

  // Far from the truth the window's own best wins, with a modest ratio.
  auto f = local_peak(a, b, 10.0, 2.0);
  ASSERT_TRUE(f);
  EXPECT_GE(f->off, 8.0);
  EXPECT_LE(f->off, 12.0);
  EXPECT_LT(f->z, p->z);

  // Fewer than three offsets in the window, or no curve at all.
  EXPECT_FALSE(local_peak(a, b, 30.005, 0.006));
  EXPECT_FALSE(local_peak(a, b, 500.0, 2.0));
  EXPECT_FALSE(local_peak(random_fp(500, 1), random_fp(500, 2), 0.0, 2.0));
}

}  // namespace
}  // namespace align
