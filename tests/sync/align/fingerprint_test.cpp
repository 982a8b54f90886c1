/*
 * Checks the audio fingerprint: 12 band rows of standardised onset strength, one column per
 * 80-sample hop of a 256-sample frame. The band matrix is pinned bin by bin, and the fingerprint
 * is then compared with a slow double-precision computation that uses that same matrix. Further
 * tests vary how the work is carried out (chunked reads, concurrent calls, pieces spread over
 * threads) and require the same result. The last ones compare the percentile helper with the core
 * one and check column views against their owner.
 */
#include "sync/align/fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "alignment_test_util.h"
#include "core/fft.h"
#include "core/numeric.h"

namespace align {
namespace {

using testing::LoggingReader;
using testing::varied_audio;

TEST(BandMatrix, BandsCoverTheExpectedBins) {
  const BandMatrix& m = _band_matrix();
  const int expected[12] = {2, 1, 3, 3, 4, 5, 7, 10, 13, 17, 23, 30};
  // Each band starts where the previous one ends: 4 + 2 = 6, 6 + 1 = 7, and so on up to 92 + 30 =
  // 122, one past the last bin used. A change to one width therefore shifts every later start.
  const int first_bin[12] = {4, 6, 7, 10, 13, 17, 22, 29, 39, 52, 69, 92};
  for (int b = 0; b < 12; ++b) {
    float sum = 0.0f;
    int first = -1;
    for (std::size_t j = 0; j < BandMatrix::kBins; ++j) {
      const float v = m.at(j, b);
      EXPECT_TRUE(v == 0.0f || v == 1.0f);
      sum += v;
      if (v == 1.0f && first < 0) first = static_cast<int>(j);
    }
    EXPECT_EQ(sum, static_cast<float>(expected[b])) << "band " << b;
    EXPECT_EQ(first, first_bin[b]) << "band " << b;
  }
  // Below 120 Hz and above 3800 Hz nothing counts; every other bin counts once.
  for (std::size_t j = 0; j < BandMatrix::kBins; ++j) {
    float row = 0.0f;
    for (int b = 0; b < 12; ++b) row += m.at(j, b);
    EXPECT_EQ(row, (j >= 4 && j <= 121) ? 1.0f : 0.0f) << "bin " << j;
  }
}

TEST(BandMatrix, BuiltOnceAndSharedAcrossThreads) {
  std::vector<const BandMatrix*> seen(6, nullptr);
  std::vector<std::thread> ts;
  // Each thread writes only its own slot and the vector is never resized, so the slots need no
  // lock.
  for (int i = 0; i < 6; ++i) ts.emplace_back([&seen, i] { seen[i] = &_band_matrix(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &_band_matrix());
}

// The count is (samples - 256) / 80 + 1, rounded down, and fewer than 100 frames give no
// fingerprint. For example, 8175 samples make 99 frames and are refused, 8176 make exactly 100,
// and 79 more samples add nothing until the 80th completes another hop.
TEST(Fingerprint, FrameCountFromLength) {
  struct Case {
    std::size_t samples;
    std::optional<std::size_t> cols;
  } cases[] = {
      {0, std::nullopt},     {255, std::nullopt}, {8175, std::nullopt}, {8176, 100},
      {8176 + 79, 100},      {8176 + 80, 101},    {32176, 400},         {32256, 401},
  };
  for (const auto& c : cases) {
    media::FloatAudio a(varied_audio(c.samples, 7));
    auto fp = fingerprint(a);
    ASSERT_EQ(fp.has_value(), c.cols.has_value()) << c.samples;
    if (fp) {
      EXPECT_EQ(fp->bands(), 12u);
      EXPECT_EQ(fp->cols(), *c.cols) << c.samples;
    }
  }
}

// Constant input has no rises and no spread, so this also covers the division by a zero standard
// deviation. The lengths fall on both sides of the 400-frame limit for the local mean.
TEST(Fingerprint, SilenceGivesZeros) {
  for (std::size_t cols : {100u, 400u, 401u, 3000u}) {
    media::FloatAudio a(std::vector<float>((cols - 1) * 80 + 256, 0.0f));
    auto fp = fingerprint(a);
    ASSERT_TRUE(fp);
    for (float v : fp->values()) ASSERT_EQ(v, 0.0f) << cols;
  }
}

TEST(Fingerprint, BoundedAndStandardisedForHarshInput) {
  // Sudden full-scale clicks and steps after near silence.
  std::vector<float> x(8000 * 20, 0.0f);
  // 7919 is one less than 99 hops of 80, so each click falls one sample earlier relative to the
  // hop grid than the last and meets a different part of the window.
  for (std::size_t i = 0; i < x.size(); i += 7919) x[i] = 1000.0f;
  for (std::size_t i = 8000 * 12; i < 8000 * 13; ++i) x[i] = (i % 3 == 0) ? 50.0f : -50.0f;
  media::FloatAudio a(x);
  auto fp = fingerprint(a);
  ASSERT_TRUE(fp);
  for (float v : fp->values()) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::abs(v), 6.0f);
  }
}

// Straightforward whole-signal computation in double precision, used to check
// the chunked single-precision pipeline.
std::vector<double> reference(const std::vector<float>& x, bool local_mean) {
  // Needs at least 256 samples, since the subtraction is unsigned and would wrap.
  const std::size_t n = (x.size() - 256) / 80 + 1;
  const BandMatrix& M = _band_matrix();
  // Stored band by band: frame i of band b is at b * n + i, the order max_diff expects from the
  // fingerprint's values.
  std::vector<double> E(n * 12);
  std::vector<float> frame(256);
  for (std::size_t i = 0; i < n; ++i) {
    for (int j = 0; j < 256; ++j)
      frame[j] = x[i * 80 + j] * static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / 255.0));
    auto X = core::fft::rfft(frame);
    for (int b = 0; b < 12; ++b) {
      double e = 0;
      for (std::size_t j = 0; j < 129; ++j) e += std::norm(std::complex<double>(X[j])) * M.at(j, b);
      E[b * n + i] = e;
    }
  }
  std::vector<double> out(12 * n);
  for (int b = 0; b < 12; ++b) {
    std::vector<double> L(n);
    // The small constant keeps the logarithm finite: zero energy becomes -120 dB.
    for (std::size_t i = 0; i < n; ++i) L[i] = 10 * std::log10(E[b * n + i] + 1e-12);
    // The floor sits 3 dB above the band's 30th percentile, so changes among the quietest frames
    // are flattened and do not count as onsets.
    const double F = core::percentile(L, 30) + 3.0;
    for (auto& v : L) v = std::max(v, F);
    std::vector<double> D(n, 0.0);
    // Only rises in level are kept. The first frame has no predecessor and stays 0.
    for (std::size_t i = 1; i < n; ++i) D[i] = std::max(L[i] - L[i - 1], 0.0);
    std::vector<double> S = D;
    for (std::size_t i = 1; i + 1 < n; ++i) S[i] = 0.25 * D[i - 1] + 0.5 * D[i] + 0.25 * D[i + 1];
    if (local_mean) {
      // C holds running sums, so the sum over [lo, hi) is C[hi] - C[lo]. The window is cut at the
      // ends and divided by its real width: with 401 frames, frame 0 averages 200 values, frame
      // 200 averages 400 and frame 400 averages 201.
      std::vector<double> C(n + 1, 0.0);
      for (std::size_t i = 0; i < n; ++i) C[i + 1] = C[i] + S[i];
      std::vector<double> T(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lo = i >= 200 ? i - 200 : 0, hi = std::min(n, i + 200);
        T[i] = S[i] - (C[hi] - C[lo]) / static_cast<double>(hi - lo);
      }
      S = T;
    }
    const double mu = core::mean(S);
    for (auto& v : S) v -= mu;
    // Added after the deviation is taken, so a flat band divides by 1e-6 and gives zeros instead
    // of NaN.
    const double sd = core::pstdev(S) + 1e-6;
    for (std::size_t i = 0; i < n; ++i) out[b * n + i] = std::clamp(S[i] / sd, -6.0, 6.0);
  }
  return out;
}

double max_diff(const Fingerprint& fp, const std::vector<double>& ref) {
  double m = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) m = std::max(m, std::abs(fp.values()[i] - ref[i]));
  return m;
}

TEST(Fingerprint, LocalMeanOnlyAbove400Frames) {
  for (std::size_t frames : {400u, 401u}) {
    const auto x = varied_audio((frames - 1) * 80 + 256, 11);
    media::FloatAudio a(x);
    auto fp = fingerprint(a);
    ASSERT_TRUE(fp);
    // Each length is held against both variants: it must match the right one and clearly miss the
    // other, which proves that the input can tell them apart.
    const bool applies = frames > 400;
    EXPECT_LT(max_diff(*fp, reference(x, applies)), 1e-3) << frames;
    EXPECT_GT(max_diff(*fp, reference(x, !applies)), 1e-2) << frames;
  }
}

TEST(Fingerprint, ChunkedReadsGiveTheWholeSignalResult) {
  // 20001 frames: one full chunk of 20000 frames and one of a single frame.
  const std::size_t frames = 20001;
  const auto x = varied_audio((frames - 1) * 80 + 256, 5);
  LoggingReader r(x);
  auto fp = fingerprint(r);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->cols(), frames);
  const auto reads = r.reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], std::make_pair(std::size_t{0}, std::size_t{19999 * 80 + 256}));
  // The second read starts 176 samples before the first one ends, because neighbouring frames
  // share 256 - 80 samples. Its single frame still needs the level of frame 19999 for its rise,
  // which the comparison below covers.
  EXPECT_EQ(reads[1], std::make_pair(std::size_t{20000 * 80}, std::size_t{256}));
  EXPECT_LT(max_diff(*fp, reference(x, true)), 1e-3);
}

TEST(Fingerprint, SameResultFromConcurrentCalls) {
  const auto x = varied_audio(8000 * 40, 21);
  media::FloatAudio a(x);
  const auto ref = fingerprint(a);
  ASSERT_TRUE(ref);
  std::vector<std::optional<Fingerprint>> got(6);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) ts.emplace_back([&, i] { got[i] = fingerprint(a); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    ASSERT_TRUE(std::equal(g->values().begin(), g->values().end(), ref->values().begin()));
  }
}

// The band floor's percentile, worked out by counting, is core::percentile's
// to the bit: ties, both zeros, negative and infinite values, one or two
// values, positions on and between ranks, a NaN.
TEST(Fingerprint, BandPercentileIsCorePercentile) {
  std::vector<std::vector<float>> cases = {
      {1.5f},
      {2.0f, -1.0f},
      {0.0f, -0.0f, 0.0f, -0.0f, 1.0f},
      {-120.0f, -120.0f, -120.0f, -3.25f, -120.0f, 7.0f, -120.0f},
      {3.0f, -std::numeric_limits<float>::infinity(), 1e-30f, -1e-30f,
       std::numeric_limits<float>::infinity(), 2.5f},
      {1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f},
  };
  std::vector<float> noise(10007);
  unsigned x = 99;
  for (float& v : noise) {
    x = x * 1664525u + 1013904223u;
    // At most 300 distinct values, from -60 to about 50.6, spread over 10007 entries.
    v = static_cast<float>(static_cast<int>(x >> 20) % 300) * 0.37f - 60.0f;  // many ties
  }
  cases.push_back(noise);
  for (const auto& v : cases)
    for (double q : {0.0, 1.0, 30.0, 50.0, 99.9, 100.0}) {
      SCOPED_TRACE(std::to_string(v.size()) + " values, q=" + std::to_string(q));
      const double want = core::percentile(std::span<const float>(v), q);
      const double got = _band_percentile(v.data(), v.size(), q);
      // NaN compares unequal to itself, so it needs its own check.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        EXPECT_EQ(got, want);
      }
    }
}

// Runs of frames and bands worked on by several threads, finished in any
// order, give the same bits as one thread: here 23 runs of frames (of 2000,
// the last one short), each piece started last first.
TEST(Fingerprint, SpreadOverThreadsGivesTheSameBits) {
  const auto x = varied_audio(45000 * 80 + 256, 33);
  media::FloatAudio a(x);
  const auto one = fingerprint(a);
  ASSERT_TRUE(one);
  std::vector<std::size_t> counts;
  const BlockRunner backwards = [&](std::size_t n, const std::function<void(std::size_t)>& fn) {
    counts.push_back(n);
    std::vector<std::thread> ts;
    // Counts down from n - 1 to 0 without wrapping the unsigned index. All threads are joined
    // before returning, as they hold a reference to fn.
    for (std::size_t i = n; i-- > 0;) ts.emplace_back([&fn, i] { fn(i); });
    for (auto& t : ts) t.join();
  };
  const auto spread = fingerprint(a, backwards);
  ASSERT_TRUE(spread);
  // The runner is called twice: first for the frames, where 45001 make 22 runs of 2000 and one of
  // 1001, then once per band for the 12 bands.
  EXPECT_EQ(counts, (std::vector<std::size_t>{23, 12}));
  ASSERT_EQ(spread->cols(), one->cols());
  EXPECT_TRUE(std::equal(one->values().begin(), one->values().end(), spread->values().begin()));
}

TEST(FingerprintView, ColumnsAreClampedViewsOfTheOwner) {
  auto f = testing::random_fp(50, 1);
  auto v = f.columns(10, 20);
  EXPECT_EQ(v.cols, 10u);
  EXPECT_EQ(v.stride, 50u);
  EXPECT_EQ(v.key, f.id());
  EXPECT_EQ(v.col0, 10u);
  EXPECT_EQ(v.at(3, 2), f.at(3, 12));
  // Column numbers are relative to the view, and the end is clamped to its 10 columns, leaving 5
  // to 10. The origin adds up to 10 + 5 = 15 in the owner.
  auto w = v.columns(5, 100);
  EXPECT_EQ(w.cols, 5u);
  EXPECT_EQ(w.col0, 15u);
  EXPECT_EQ(w.at(0, 0), f.at(0, 15));
  EXPECT_NE(testing::random_fp(5, 1).id(), f.id());
}

}  // namespace
}  // namespace align
