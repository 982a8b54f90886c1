#include "sync/engine/span_offsets.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>

#include "core/fft.h"
#include "core/numeric.h"
#include "sync/engine/compare.h"
#include "sync/engine/constants.h"

namespace engine {

namespace {

constexpr double kBandLo = 150.0;    // Hz, lowest bin kept in the cross-spectrum
constexpr double kBandHi = 1500.0;   // Hz, highest bin kept
constexpr int kSmooth = 17;          // lags in the moving average of |acc|
constexpr double kMinQuality = 8.0;  // drift points below this are left out
constexpr double kSpanMargin = 0.2;  // seconds kept clear of both overlap ends

// Starts x0, x0 + step, ... strictly below stop (with a 1e-9 s tolerance so a
// last start that lands a hair short of the limit still counts).
int64_t count_starts(double x0, double stop, double step) {
  const double c = std::ceil((stop + 1e-9 - x0) / step);
  if (!(c > 0)) return 0;
  return static_cast<int64_t>(c);
}

std::vector<double> to_double(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

void remove_mean(std::vector<double>& v) {
  const double m = core::mean(std::span<const double>(v));
  for (auto& x : v) x -= m;
}

}  // namespace

std::optional<SpanOffset> seg_offset(const AudioReader& rec_raw, const AudioReader& clip_raw,
                                     double guess, double u0, double u1, double blk,
                                     double search) {
  const int64_t n = core::py_int(blk * SR);
  const int64_t pad = core::py_int(search * SR);
  if (n <= 0 || pad < 0) return std::nullopt;
  const int64_t lags = 2 * pad + 1;
  const int64_t rec_len = static_cast<int64_t>(rec_raw.size());
  const int64_t nblocks = count_starts(u0, u1 - blk, blk);

  std::vector<double> acc;
  for (int64_t j = 0; j < nblocks; ++j) {
    const double s = u0 + static_cast<double>(j) * blk;
    const int64_t i = core::py_int(s * SR);
    if (i < 0) continue;  // a span before the clip's start has no samples
    std::vector<double> b = to_double(clip_raw.slice(static_cast<std::size_t>(i),
                                                     static_cast<std::size_t>(i + n)));
    if (static_cast<int64_t>(b.size()) < n) continue;
    remove_mean(b);
    if (core::pstdev(std::span<const double>(b)) < 1e-5) continue;  // silent

    const int64_t r0 =
        static_cast<int64_t>(core::round_half_even((guess + s) * SR)) - pad;
    const int64_t wlen = n + 2 * pad;
    if (r0 < 0 || r0 + wlen > rec_len) continue;  // window would leave the recording
    std::vector<double> a = to_double(rec_raw.slice(static_cast<std::size_t>(r0),
                                                    static_cast<std::size_t>(r0 + wlen)));
    if (static_cast<int64_t>(a.size()) < wlen) continue;  // the reader came back short
    remove_mean(a);

    const std::size_t N = _next_fast(a.size() + static_cast<std::size_t>(n));
    auto A = core::fft::rfft(std::span<const double>(a), N);
    const auto B = core::fft::rfft(std::span<const double>(b), N);
    // Phase transform: every bin keeps only its phase, so the correlation peak
    // is sharp whatever the two microphones' frequency responses.
    for (std::size_t k = 0; k < A.size(); ++k) {
      // f_k = k·SR/N, compared as exact products so bins at exactly 150 Hz and
      // 1500 Hz stay.
      const double fk_num = static_cast<double>(k) * SR;
      if (fk_num < kBandLo * static_cast<double>(N) || fk_num > kBandHi * static_cast<double>(N)) {
        A[k] = 0.0;
        continue;
      }
      std::complex<double> g = A[k] * std::conj(B[k]);
      A[k] = g / (std::abs(g) + 1e-12);
    }
    const auto cc = core::fft::irfft(std::span<const std::complex<double>>(A), N);
    if (acc.empty()) {
      acc.assign(cc.begin(), cc.begin() + lags);
    } else {
      for (int64_t m = 0; m < lags; ++m) acc[m] += cc[m];
    }
  }
  if (acc.empty()) return std::nullopt;

  // Centred moving average of |acc|; lags outside the window count as zero.
  const int64_t half = kSmooth / 2;
  std::vector<double> e(acc.size());
  for (int64_t j = 0; j < lags; ++j) {
    double sum = 0.0;
    for (int64_t d = -half; d <= half; ++d) {
      const int64_t m = j + d;
      if (m >= 0 && m < lags) sum += std::fabs(acc[m]);
    }
    e[j] = sum / kSmooth;
  }

  const int64_t k = core::argmax(std::span<const double>(e));
  const double med = core::median(std::span<const double>(e));
  std::vector<double> dev(e.size());
  for (std::size_t j = 0; j < e.size(); ++j) dev[j] = std::fabs(e[j] - med);
  const double mad = core::median(std::span<const double>(dev));
  const double quality = (e[k] - med) / (1.4826 * mad + 1e-12);

  // Parabolic interpolation of the peak, only where it has two neighbours and
  // really is a maximum.
  double frac = 0.0;
  if (k > 0 && k < lags - 1) {
    const double y0 = e[k - 1], y1 = e[k], y2 = e[k + 1];
    const double den = y0 - 2.0 * y1 + y2;
    if (den < 0) frac = std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5);
  }
  return SpanOffset{guess + (static_cast<double>(k) + frac - static_cast<double>(pad)) / SR,
                    quality};
}

std::vector<DriftPoint> drift_points_seg(const AudioReader& rec_raw, const AudioReader& clip_raw,
                                         double off, double slope, double seg, double search) {
  std::vector<DriftPoint> out;
  const double dur = static_cast<double>(clip_raw.size()) / SR;
  const double rec_dur = static_cast<double>(rec_raw.size()) / SR;
  const double lo = std::max(0.0, -off) + kSpanMargin;
  const double hi = std::min(dur, rec_dur - off) - kSpanMargin;
  if (!(seg > 0)) return out;
  const int64_t nspans = count_starts(lo, hi - seg, seg);
  for (int64_t j = 0; j < nspans; ++j) {
    const double u0 = lo + static_cast<double>(j) * seg;
    const double mid = u0 + seg / 2;
    const double g = off + slope * mid;
    const auto r = seg_offset(rec_raw, clip_raw, g, u0, u0 + seg, 3.0, search);
    if (r && r->quality >= kMinQuality) out.push_back(DriftPoint{mid, r->offset});
  }
  return out;
}

}  // namespace engine
