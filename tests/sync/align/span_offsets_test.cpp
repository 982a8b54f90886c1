#include "sync/align/span_offsets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sync/align/constants.h"

namespace align {
namespace {

// White noise: every span correlates sharply with itself and with nothing else.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 0.3f);
  std::vector<float> v(n);
  for (auto& x : v) x = nd(rng);
  return v;
}

// A clip that is the recording from `start` seconds on, so its offset is
// exactly `start`.
media::FloatAudio cut(const std::vector<float>& rec, double start, double seconds) {
  const auto a = static_cast<std::size_t>(std::llround(start * media::SR));
  const auto b = a + static_cast<std::size_t>(std::llround(seconds * media::SR));
  return media::FloatAudio(std::vector<float>(rec.begin() + a, rec.begin() + b));
}

// The peak is read from |correlation| smoothed over 17 lags. With the
// cross-spectrum whitened and limited to 150-1500 Hz, the correlation of a
// true match has side lobes within that width, and the smoothed curve carries
// twin maxima about 3 lags either side of the true lag. A measurement is
// therefore good to a few samples; the drift fit averages over many of them.
constexpr double kLagSlack = 3.5 / media::SR;

class SegOffset : public ::testing::Test {
 protected:
  std::vector<float> scene_ = noise(60 * media::SR, 1);
  media::FloatAudio rec_{scene_};
};

TEST_F(SegOffset, FindsAWholeSampleShiftToAFractionOfASample) {
  const media::FloatAudio clip = cut(scene_, 5.0, 30.0);
  // Guess 50 ms early: the peak sits 400 lags past the window's centre.
  for (double search : {0.12, 0.03, 0.4}) {
    const double guess = search > 0.05 ? 4.95 : 4.99;
    auto r = seg_offset(rec_, clip, guess, 2.0, 8.0, 3.0, search);
    ASSERT_TRUE(r) << search;
    EXPECT_NEAR(r->offset, 5.0, kLagSlack) << search;
    EXPECT_GT(r->quality, 8.0) << search;
  }
}

TEST_F(SegOffset, UnusableSpansGiveNothing) {
  const media::FloatAudio clip = cut(scene_, 5.0, 30.0);
  // Shorter than one block.
  EXPECT_FALSE(seg_offset(rec_, clip, 5.0, 2.0, 4.5));
  // Past the clip's end.
  EXPECT_FALSE(seg_offset(rec_, clip, 5.0, 28.0, 34.0));
  // Recording windows entirely after the recording's end.
  EXPECT_FALSE(seg_offset(rec_, clip, 56.0, 2.0, 8.0));
  // Constant samples are silence whatever their level.
  const media::FloatAudio flat(std::vector<float>(30 * media::SR, 0.25f));
  EXPECT_FALSE(seg_offset(rec_, flat, 5.0, 2.0, 8.0));
}

TEST_F(SegOffset, SecondBlockOfASixSecondSpanCountsDespiteRounding) {
  // 6.1 − 3.0 falls a hair below 0.1 + 3.0; the second block must still be
  // used. Only that block has sound here.
  std::vector<float> c(20 * media::SR, 0.0f);
  const std::size_t from = static_cast<std::size_t>(3.1 * media::SR);
  for (std::size_t i = from; i < c.size(); ++i) c[i] = scene_[i + 5 * media::SR];
  const media::FloatAudio clip(std::move(c));
  ASSERT_LT(6.1 - 3.0, 0.1 + 3.0);
  auto r = seg_offset(rec_, clip, 5.0, 0.1, 6.1);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->offset, 5.0, kLagSlack);
}

TEST_F(SegOffset, BlockBeforeTheRecordingStartIsSkippedOthersCount) {
  // The clip starts 50 ms into the recording: the first block's window would
  // begin before sample 0 and is skipped; the second still measures.
  const media::FloatAudio clip = cut(scene_, 0.05, 20.0);
  auto r = seg_offset(rec_, clip, 0.05, 0.0, 6.0);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->offset, 0.05, kLagSlack);
}

TEST_F(SegOffset, PeakBeyondTheWindowStaysOnItsEdge) {
  // The true offset lies outside the searched window; whatever lag wins, the
  // result never leaves the window.
  const media::FloatAudio clip = cut(scene_, 5.0, 30.0);
  auto r = seg_offset(rec_, clip, 5.5, 2.0, 8.0);
  ASSERT_TRUE(r);
  EXPECT_GE(r->offset, 5.5 - 0.12 - 1e-12);
  EXPECT_LE(r->offset, 5.5 + 0.12 + 1e-12);
  EXPECT_LT(r->quality, 8.0);
}

TEST(DriftPointsSeg, SpansCoverTheOverlapLessTheMargins) {
  const auto scene = noise(60 * media::SR, 2);
  const media::FloatAudio rec(scene);
  // The clip starts 10 s before the recording: its first 10 s are unrelated
  // noise, then the recording's sound.
  std::vector<float> c = noise(10 * media::SR, 3);
  c.insert(c.end(), scene.begin(), scene.begin() + 30 * media::SR);
  const media::FloatAudio clip(std::move(c));
  const auto pts = drift_points_seg(rec, clip, -10.0);
  // lo = 10.2 s, hi = 39.8 s: spans start at 10.2, 16.2, 22.2, 28.2.
  ASSERT_EQ(pts.size(), 4u);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_NEAR(pts[i].u, 13.2 + 6.0 * i, 1e-9);
    EXPECT_NEAR(pts[i].offset, -10.0, kLagSlack);
  }
}

TEST(DriftPointsSeg, FollowsADriftingClock) {
  // A recording that runs 80 ppm fast: clip time u sits at recording time
  // 3 + 1.00008·u. Each span is looked for where the slope predicts it.
  const double slope = 8e-5, start = 3.0;
  const auto scene = noise(70 * media::SR, 4);
  std::vector<float> rec_v(80 * media::SR);
  for (std::size_t i = 0; i < rec_v.size(); ++i) {
    const double u = (static_cast<double>(i) / media::SR - start) / (1 + slope);
    const double p = u * media::SR;
    if (p < 0 || p + 1 >= scene.size()) continue;
    const auto j = static_cast<std::size_t>(p);
    const double w = p - j;
    rec_v[i] = static_cast<float>(scene[j] * (1 - w) + scene[j + 1] * w);
  }
  const media::FloatAudio rec(std::move(rec_v));
  const media::FloatAudio clip(std::vector<float>(scene.begin(), scene.begin() + 60 * media::SR));
  // Searched only ±15 ms around the prediction: finding every span shows the
  // prediction follows the slope.
  const auto pts = drift_points_seg(rec, clip, start, slope, 6.0, 0.015);
  ASSERT_EQ(pts.size(), 9u);  // spans at 0.2, 6.2, ..., 48.2 (54.2 would end past 59.8)
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_NEAR(pts[i].u, 3.2 + 6.0 * i, 1e-9);
    EXPECT_NEAR(pts[i].offset, start + slope * pts[i].u, kLagSlack) << pts[i].u;
  }
}

TEST(DriftPointsSeg, OverlapShorterThanASpanGivesNoPoints) {
  const auto scene = noise(30 * media::SR, 5);
  const media::FloatAudio rec(scene);
  // 6.3 s of overlap is 5.9 s once both 0.2-s margins are taken off.
  const media::FloatAudio clip(std::vector<float>(scene.begin() + 10 * media::SR,
                                           scene.begin() + 10 * media::SR + 63 * media::SR / 10));
  EXPECT_TRUE(drift_points_seg(rec, clip, 10.0).empty());
  // A clip that does not overlap the recording at all.
  EXPECT_TRUE(drift_points_seg(rec, clip, 100.0).empty());
  EXPECT_TRUE(drift_points_seg(rec, clip, -100.0).empty());
}

TEST(DriftPointsSeg, UnrelatedSoundGivesNoPoints) {
  const media::FloatAudio rec(noise(60 * media::SR, 6));
  const media::FloatAudio clip(noise(40 * media::SR, 7));
  EXPECT_TRUE(drift_points_seg(rec, clip, 5.0).empty());
}

}  // namespace
}  // namespace align
