/*
 * Checks the coarse alignment of two fingerprints on synthetic data, where the right offset is
 * known because one side is built from columns of the other. A column lasts 10 ms, so column
 * differences divided by 100 give the offset in seconds, positive when the second argument starts
 * later. The tests go from transform length and raw correlation to the scored match and its
 * acceptance rule. The last one changes the process-wide budget of the transform cache, which the
 * other comparisons here run under as they find it.
 */
#include "sync/align/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "alignment_test_util.h"
#include "core/pytext.h"

namespace align {
namespace {

using testing::concat;
using testing::copy_cols;
using testing::random_fp;

TEST(NextFast, SmallestPowerOfTwoOrThreeTimesOne) {
  // The result is the smallest 2^k or 3·2^k not below n: 13 is past 12, so it gives 16, and
  // 2160000 is past 2^21 = 2097152, so it gives 3·2^20 = 3145728.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 1},     {2, 2},     {3, 3},           {4, 4},           {5, 6},       {6, 6},
      {7, 8},     {9, 12},    {13, 16},         {25, 32},         {1000, 1024}, {390000, 393216},
      {2160000, 3145728},
  };
  for (auto [n, want] : cases) EXPECT_EQ(_next_fast(n), want) << n;
}

TEST(Xcorr, MatchesTheCircularDefinition) {
  const auto fa = random_fp(37, 1, 3);
  const auto fb = random_fp(21, 2, 5);  // extra bands of fb are ignored
  // 64 holds all 37 + 21 - 1 = 57 lags, so positive and negative ones don't overlap on the circle.
  const std::size_t n = 64;
  const auto c = _xcorr(fa, fb, n);
  ASSERT_EQ(c.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    double want = 0;
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t t = 0; t < n; ++t) {
        // Index k means fa is read k columns later than fb; a negative lag -s lands at index n -
        // s, so lag -1 is c[63].
        const std::size_t ta = (t + k) % n;
        const double a = ta < fa.cols() ? fa.at(b, ta) : 0.0;
        const double v = t < fb.cols() ? fb.at(b, t) : 0.0;
        want += a * v;
      }
    EXPECT_NEAR(c[k], want, 1e-3) << k;
  }
}

TEST(Compare, FindsTheSliceAndItsOverlap) {
  // B = columns 1000..2999 of A: B starts 10 s into A.
  const auto a = random_fp(4000, 3);
  for (bool as_view : {true, false}) {
    const auto b = copy_cols(a, 1000, 3000);
    auto r = as_view ? compare(a, a.columns(1000, 3000)) : compare(a, b);
    ASSERT_TRUE(r);
    // Half a column either way leaves room for the sub-frame correction but rejects a neighbouring
    // column.
    EXPECT_GE(r->off, 9.995);
    EXPECT_LE(r->off, 10.005);
    EXPECT_DOUBLE_EQ(r->overlap, 20.0);
    EXPECT_GT(r->z, 12.0);
    EXPECT_TRUE(_acepta(r));
  }
}

TEST(Compare, SelfComparisonAndRhoFromTheRawSum) {
  const auto a = random_fp(1500, 4);
  auto r = compare(a, a);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->off, 0.0, 1e-9);
  EXPECT_DOUBLE_EQ(r->overlap, 15.0);
  double sq = 0;
  for (float v : a.values()) sq += double(v) * v;
  // At lag 0 the raw sum is the sum of squares, and rho divides it by bands times overlapping
  // columns, here 12 · 1500 = 18000.
  EXPECT_NEAR(r->rho, sq / (12.0 * 1500), 1e-4);
}

TEST(Compare, SwappingArgumentsNegatesTheOffset) {
  const auto a = random_fp(3000, 5);
  const auto b = concat({random_fp(300, 6), copy_cols(a, 0, 1200)});  // A starts 3 s into B
  auto ab = compare(a, b), ba = compare(b, a);
  ASSERT_TRUE(ab && ba);
  EXPECT_NEAR(ab->off, -3.0, 0.005);
  EXPECT_NEAR(ba->off, -ab->off, 1e-6);
  EXPECT_NEAR(ba->z, ab->z, 1e-6 * ab->z);
  EXPECT_NEAR(ba->ratio, ab->ratio, 1e-6 * ab->ratio);
}

TEST(Compare, TooFewOverlappingLags) {
  // The cases fit a floor of 500 shared columns and at least 20 valid lags: 510/509 allows lags -9
  // to 10, which is 20, while 509/509 stops at 9 and has 19. A side of 499 columns never reaches
  // the floor.
  const std::tuple<std::size_t, std::size_t, bool> cases[] = {
      {510, 509, true}, {509, 510, true}, {509, 509, false}, {5000, 499, false}, {499, 5000, false},
      {1, 1, false},
  };
  for (auto [la, lb, found] : cases)
    EXPECT_EQ(compare(random_fp(la, 7), random_fp(lb, 8)).has_value(), found) << la << "/" << lb;
  EXPECT_FALSE(compare(Fingerprint(12, 0, {}), random_fp(900, 9)).has_value());
}

TEST(Compare, MinimumOverlapFollowsTheShorterFingerprint) {
  // B's first T columns are A's last T: the true lag has exactly T columns of
  // overlap (the last valid lag), one column more of shift makes it invalid.
  const std::pair<std::size_t, std::size_t> cases[] = {{1000, 800}, {1500, 800}, {900, 720}, {600, 500}};
  for (auto [lb, T] : cases) {
    const auto a = random_fp(2000, 10);
    const auto inside = concat({copy_cols(a, 2000 - T, 2000), random_fp(lb - T, 11)});
    auto r = compare(a, inside);
    ASSERT_TRUE(r) << lb;
    EXPECT_EQ(r->off, (2000.0 - T) / 100.0) << lb;  // edge lag: no sub-frame correction
    EXPECT_DOUBLE_EQ(r->overlap, T / 100.0) << lb;

    // One copied column fewer and one random column more keep the length at lb but move the true
    // lag to an overlap of T - 1. For lb = 1000 that is lag 1201 with 799 columns, so another,
    // weaker lag has to win.
    const auto outside = concat({copy_cols(a, 2000 - T + 1, 2000), random_fp(lb - T + 1, 11)});
    auto q = compare(a, outside);
    ASSERT_TRUE(q) << lb;
    EXPECT_NE(q->off, (2000.0 - T + 1) / 100.0) << lb;
    EXPECT_LT(q->z, r->z) << lb;

    // The same on the negative side: B's last T columns are A's first T.
    const auto before = concat({random_fp(lb - T, 12), copy_cols(a, 0, T)});
    auto p = compare(a, before);
    ASSERT_TRUE(p) << lb;
    EXPECT_EQ(p->off, -static_cast<double>(lb - T) / 100.0) << lb;
  }
}

TEST(Compare, NoCompetitorWithinHalfASecond) {
  // 550 columns each: 101 valid lags, the self-match in the middle.
  const auto a = random_fp(550, 13);
  auto r = compare(a, a);
  ASSERT_TRUE(r);
  // Lags run from -50 to 50 around the peak at 0, so none is more than 0.5 s away to compete. The
  // ratio must still be a finite number.
  EXPECT_GT(r->ratio, 1e8);
  EXPECT_TRUE(std::isfinite(r->ratio));
}

TEST(Compare, FlatCorrelationScoresZero) {
  const Fingerprint zeros(12, 1200, std::vector<float>(12 * 1200, 0.0f));
  auto r = compare(zeros, zeros);
  // A match object comes back even for silence, so having a value is not acceptance; constant
  // correlation must score 0 rather than NaN from a zero spread.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->z, 0.0);
  EXPECT_EQ(r->ratio, 0.0);
  EXPECT_EQ(r->rho, 0.0);
  EXPECT_FALSE(_acepta(r));
}

TEST(Acepta, TwoRules) {
  auto mr = [](double z, double ratio) {
    MatchResult r;
    r.z = z;
    r.ratio = ratio;
    return r;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Either z >= 12 with ratio >= 1.18 or z >= 8.5 with ratio >= 1.8 is enough, limits included.
  // 11.99 with 1.79 just misses both, and NaN fails because its comparisons are false.
  const std::tuple<double, double, bool> cases[] = {
      {12.0, 1.18, true}, {8.5, 1.8, true},    {11.99, 1.79, false}, {8.49, 100, false},
      {100, 1.17, false}, {nan, 100, false},   {100, nan, false},
  };
  for (auto [z, ratio, ok] : cases) EXPECT_EQ(_acepta(mr(z, ratio)), ok) << z << " " << ratio;
  EXPECT_FALSE(_acepta(std::optional<MatchResult>{}));
}

TEST(MatchResult, JsonKeepsKeyOrder) {
  MatchResult r;
  r.off = 12.5;
  r.z = 30.0;
  r.ratio = 2.5;
  r.rho = 0.25;
  r.overlap = 20.0;
  // The text is compared whole, so key order and number format count, and the three piecewise and
  // refinement keys must be absent until they are set.
  EXPECT_EQ(core::py_json_dumps(r.to_json()),
            R"({"off": 12.5, "z": 30.0, "ratio": 2.5, "rho": 0.25, "overlap": 20.0})");
  r.trozos = true;
  r.coarse = 12.5;
  r.fine = 40.0;
  r.off = 12.5004;
  EXPECT_EQ(core::py_json_dumps(r.to_json()),
            R"({"off": 12.5004, "z": 30.0, "ratio": 2.5, "rho": 0.25, "overlap": 20.0, )"
            R"("trozos": true, "coarse": 12.5, "fine": 40.0})");
}

bool same(const std::optional<MatchResult>& x, const std::optional<MatchResult>& y) {
  if (x.has_value() != y.has_value()) return false;
  if (!x) return true;
  // Equality is exact, with no tolerance, so a cached transform must give the same bits as a fresh
  // one.
  return x->off == y->off && x->z == y->z && x->ratio == y->ratio && x->rho == y->rho &&
         x->overlap == y->overlap;
}

TEST(Compare, KeptTransformsNeverChangeResults) {
  // One long recording against many clips, repeatedly, from several threads,
  // with the transform cache on, tiny and off: identical results.
  const auto rec = random_fp(20000, 20);
  std::vector<Fingerprint> clips;
  // Clip column 200 is recording column 1500·i + 700, so the clip starts at 1500·i + 500; for i =
  // 2 that is 35.00 s.
  for (int i = 0; i < 8; ++i)
    clips.push_back(concat({random_fp(200, 30 + i), copy_cols(rec, 1500 * i + 700, 1500 * i + 2700)}));
  // The reference results are computed with a zero budget and an emptied cache, so transforms left
  // by earlier tests can't shape them.
  set_spectra_cache_budget(0);
  clear_spectra_cache();
  std::vector<std::optional<MatchResult>> ref;
  for (const auto& c : clips) ref.push_back(compare(rec, c));
  for (std::size_t i = 0; i < clips.size(); ++i) {
    ASSERT_TRUE(ref[i]);
    EXPECT_NEAR(ref[i]->off, (1500.0 * i + 500) / 100.0, 0.005);
  }
  for (std::size_t budget : {std::size_t{1} << 20, std::size_t{256} << 20}) {
    set_spectra_cache_budget(budget);
    // Later rounds repeat the same pairs, so they can meet transforms kept from earlier ones.
    for (int round = 0; round < 3; ++round) {
      std::vector<std::optional<MatchResult>> got(clips.size());
      std::vector<std::thread> ts;
      for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
          // Thread t takes clips t and t + 4, so no two threads write the same element and got
          // needs no lock; it is read after the joins.
          for (std::size_t i = t; i < clips.size(); i += 4) got[i] = compare(rec, clips[i]);
        });
      for (auto& t : ts) t.join();
      for (std::size_t i = 0; i < clips.size(); ++i) EXPECT_TRUE(same(got[i], ref[i])) << i;
    }
  }
  // Pieces of a fingerprint are distinct entries.
  auto p1 = compare(rec, rec.columns(3000, 4000));
  // Both pieces share a parent and a length, so a cache that told them apart by those alone would
  // return the first piece's 30 s here instead of 50 s.
  auto p2 = compare(rec, rec.columns(5000, 6000));
  ASSERT_TRUE(p1 && p2);
  EXPECT_NEAR(p1->off, 30.0, 1e-4);
  EXPECT_NEAR(p2->off, 50.0, 1e-4);
  // The budget outlives the test, so it is set explicitly for whatever runs next in this process.
  set_spectra_cache_budget(std::size_t{256} << 20);
}

}  // namespace
}  // namespace align
