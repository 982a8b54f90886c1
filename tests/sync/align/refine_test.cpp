#include "sync/align/refine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "alignment_test_util.h"

namespace align {
namespace {

using testing::LoggingReader;

// 60 s of varied sound and B = 30 s of it from `start` samples on.
struct Pair {
  std::vector<float> a, b;
  double truth;  // B's start in A's clock
};

Pair make_pair_at(std::size_t start, std::size_t blen = 8000 * 30) {
  Pair p;
  p.a = testing::varied_audio(8000 * 60, 42);
  p.b.assign(p.a.begin() + start, p.a.begin() + start + blen);
  p.truth = static_cast<double>(start) / 8000.0;
  return p;
}

TEST(Refine, ExactCopyNeedsNoCorrection) {
  auto p = make_pair_at(8000 * 12 + 37);
  media::FloatAudio a(p.a), b(p.b);
  auto [off, conf] = refine(a, b, p.truth);
  EXPECT_NEAR(off, p.truth, 1e-7);
  EXPECT_GT(conf, 6.0);
}

TEST(Refine, CorrectsWithinFiftyMilliseconds) {
  auto p = make_pair_at(8000 * 12 + 37);
  media::FloatAudio a(p.a), b(p.b);
  for (double err : {-0.02, 0.02, -0.0123, 0.049}) {
    auto [off, conf] = refine(a, b, p.truth + err);
    EXPECT_NEAR(off, p.truth, 0.0002) << err;
    EXPECT_GE(conf, 6.0) << err;
  }
}

TEST(Refine, RejectsCorrectionsBeyondFiftyMillisecondsWithTheMeasuredConfidence) {
  auto p = make_pair_at(8000 * 12 + 37);
  media::FloatAudio a(p.a), b(p.b);
  for (double err : {-0.055, 0.055}) {
    const double coarse = p.truth + err;
    auto [off, conf] = refine(a, b, coarse);
    EXPECT_EQ(off, coarse) << err;  // exactly the offset passed in
    EXPECT_GT(conf, 6.0) << err;    // the peak was seen, just too far away
  }
  // Outside ±60 ms the true peak is not in view: the offset stays too.
  auto [off, conf] = refine(a, b, p.truth + 0.2);
  EXPECT_EQ(off, p.truth + 0.2);
}

TEST(Refine, NegativeOffsetMeasuredLikeAPositiveOne) {
  // B starts 7 s before A.
  const auto x = testing::varied_audio(8000 * 60, 43);
  std::vector<float> a(x.begin() + 8000 * 7 + 11, x.end());
  std::vector<float> b(x.begin(), x.begin() + 8000 * 25);
  const double truth = -(8000.0 * 7 + 11) / 8000.0;
  media::FloatAudio A(a), B(b);
  auto [off, conf] = refine(A, B, truth + 0.015);
  EXPECT_NEAR(off, truth, 0.0002);
  EXPECT_GT(conf, 6.0);
}

TEST(Refine, NothingMeasurableGivesZeroConfidence) {
  auto p = make_pair_at(8000 * 12);
  media::FloatAudio a(p.a), b(p.b);
  // Silence in one window.
  media::FloatAudio quiet(std::vector<float>(p.a.size(), 0.25f));
  auto s = refine(quiet, b, p.truth);
  EXPECT_EQ(s, std::make_pair(p.truth, 0.0));
  auto t = refine(a, media::FloatAudio(std::vector<float>(p.b.size(), 0.0f)), p.truth);
  EXPECT_EQ(t, std::make_pair(p.truth, 0.0));
  // Window shorter than a second.
  EXPECT_EQ(refine(a, b, p.truth, std::nullopt, 0.9), std::make_pair(p.truth, 0.0));
  // Overlap shorter than 1.32 s: B starts 1.3 s before A's end.
  const double late = p.a.size() / 8000.0 - 1.3;
  EXPECT_EQ(refine(a, b, late), std::make_pair(late, 0.0));
  // A centre far past the overlap leaves no window.
  EXPECT_EQ(refine(a, b, p.truth, 100.0), std::make_pair(p.truth, 0.0));
}

TEST(Refine, ReadsOnlyTheWindowAroundCenter) {
  auto p = make_pair_at(8000 * 12 + 5);
  LoggingReader a(p.a), b(p.b);
  const double center = 27.0;  // middle of the overlap 12..42 s
  auto [off, conf] = refine(a, b, p.truth + 0.01, center, 10.0);
  EXPECT_NEAR(off, p.truth, 0.0002);
  ASSERT_EQ(a.reads().size(), 1u);
  ASSERT_EQ(b.reads().size(), 1u);
  const auto [a0, na] = a.reads()[0];
  EXPECT_NEAR(static_cast<double>(na), 80000.0, 1.0);
  EXPECT_NEAR(static_cast<double>(a0) + na / 2.0, center * 8000, 1.0);
  EXPECT_EQ(b.reads()[0].second, na + 960);
  // Near an end of the overlap the window shrinks and moves inside it.
  LoggingReader a1(p.a), b1(p.b);
  auto near_end = refine(a1, b1, p.truth, 12.2);
  EXPECT_GT(near_end.second, 6.0);
  ASSERT_EQ(a1.reads().size(), 1u);
  EXPECT_GE(a1.reads()[0].first, 8000u * 12);
  EXPECT_LT(a1.reads()[0].second, 8000u * 13);
  // Default window: 24 s around the middle of the overlap.
  LoggingReader a2(p.a), b2(p.b);
  refine(a2, b2, p.truth);
  ASSERT_EQ(a2.reads().size(), 1u);
  EXPECT_EQ(a2.reads()[0].second, 8000u * 24);
}

TEST(Refine, ConcurrentCallsAgree) {
  auto p = make_pair_at(8000 * 20 + 3);
  media::FloatAudio a(p.a), b(p.b);
  const auto ref = refine(a, b, p.truth - 0.02);
  std::vector<std::pair<double, double>> got(6);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) ts.emplace_back([&, i] { got[i] = refine(a, b, p.truth - 0.02); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, ref);
}

}  // namespace
}  // namespace align
