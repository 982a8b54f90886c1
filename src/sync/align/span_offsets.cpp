#include "sync/align/span_offsets.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>

#include "core/fft.h"
#include "core/numeric.h"
#include "sync/align/compare.h"
#include "sync/align/constants.h"

namespace align {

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

// Buffers of this thread's span measurements, kept from one block to the
// next: a pass measures thousands of blocks, each needing three transforms of
// tens of thousands of values.
struct Scratch {
  std::vector<float> f;
  std::vector<double> a, b, cc;
  std::vector<std::complex<double>> A, B;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The first len samples of src as doubles, less their mean, then zeros up to
// the buffer's end (the transform's zero padding).
void load_centred(std::vector<double>& dst, const float* src, std::size_t len) {
  double* d = dst.data();
  for (std::size_t t = 0; t < len; ++t) d[t] = static_cast<double>(src[t]);
  const double m = core::mean(std::span<const double>(d, len));
  for (std::size_t t = 0; t < len; ++t) d[t] -= m;
  std::fill(dst.begin() + static_cast<std::ptrdiff_t>(len), dst.end(), 0.0);
}

}  // namespace

std::optional<SpanOffset> seg_offset(const media::AudioReader& rec_raw, const media::AudioReader& clip_raw,
                                     double guess, double u0, double u1, double blk,
                                     double search) {
  const int64_t n = core::py_int(blk * media::SR);
  const int64_t pad = core::py_int(search * media::SR);
  if (n <= 0 || pad < 0) return std::nullopt;
  const int64_t lags = 2 * pad + 1;
  const int64_t rec_len = static_cast<int64_t>(rec_raw.size());
  const int64_t nblocks = count_starts(u0, u1 - blk, blk);

  // Every block's window holds n + 2·pad recording samples, so one transform
  // length serves the whole span.
  const int64_t wlen = n + 2 * pad;
  const std::size_t N = _next_fast(static_cast<std::size_t>(wlen + n));
  Scratch& sc = scratch();
  sc.f.resize(static_cast<std::size_t>(wlen));
  sc.a.resize(N);
  sc.b.resize(N);
  sc.cc.resize(N);
  sc.A.resize(N / 2 + 1);
  sc.B.resize(N / 2 + 1);
  const auto un = static_cast<std::size_t>(n);
  const auto uw = static_cast<std::size_t>(wlen);

  std::vector<double> acc;
  for (int64_t j = 0; j < nblocks; ++j) {
    const double s = u0 + static_cast<double>(j) * blk;
    const int64_t i = core::py_int(s * media::SR);
    if (i < 0) continue;  // a span before the clip's start has no samples
    if (clip_raw.read(static_cast<std::size_t>(i), un, sc.f.data()) < un) continue;
    load_centred(sc.b, sc.f.data(), un);
    if (core::pstdev(std::span<const double>(sc.b.data(), un)) < 1e-5) continue;  // silent

    const int64_t r0 =
        static_cast<int64_t>(core::round_half_even((guess + s) * media::SR)) - pad;
    if (r0 < 0 || r0 + wlen > rec_len) continue;  // window would leave the recording
    // The reader may still come back short (a file that shrank).
    if (rec_raw.read(static_cast<std::size_t>(r0), uw, sc.f.data()) < uw) continue;
    load_centred(sc.a, sc.f.data(), uw);

    std::complex<double>* A = sc.A.data();
    const std::complex<double>* B = sc.B.data();
    core::fft::rfft_into(sc.a.data(), N, A);
    core::fft::rfft_into(sc.b.data(), N, sc.B.data());
    // Phase transform: every bin keeps only its phase, so the correlation peak
    // is sharp whatever the two microphones' frequency responses.
    for (std::size_t k = 0; k < N / 2 + 1; ++k) {
      // f_k = k·SR/N, compared as exact products so bins at exactly 150 Hz and
      // 1500 Hz stay.
      const double fk_num = static_cast<double>(k) * media::SR;
      if (fk_num < kBandLo * static_cast<double>(N) || fk_num > kBandHi * static_cast<double>(N)) {
        A[k] = 0.0;
        continue;
      }
      std::complex<double> g = A[k] * std::conj(B[k]);
      A[k] = g / (std::abs(g) + 1e-12);
    }
    core::fft::irfft_into(A, N, sc.cc.data());
    const double* cc = sc.cc.data();
    if (acc.empty()) {
      acc.assign(cc, cc + lags);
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
  return SpanOffset{guess + (static_cast<double>(k) + frac - static_cast<double>(pad)) / media::SR,
                    quality};
}

std::vector<DriftSpan> drift_spans(std::size_t rec_samples, std::size_t clip_samples, double off,
                                   double slope, double seg) {
  std::vector<DriftSpan> out;
  const double dur = static_cast<double>(clip_samples) / media::SR;
  const double rec_dur = static_cast<double>(rec_samples) / media::SR;
  const double lo = std::max(0.0, -off) + kSpanMargin;
  const double hi = std::min(dur, rec_dur - off) - kSpanMargin;
  if (!(seg > 0)) return out;
  const int64_t nspans = count_starts(lo, hi - seg, seg);
  out.reserve(static_cast<std::size_t>(std::max<int64_t>(0, nspans)));
  for (int64_t j = 0; j < nspans; ++j) {
    const double u0 = lo + static_cast<double>(j) * seg;
    const double mid = u0 + seg / 2;
    out.push_back(DriftSpan{u0, mid, off + slope * mid});
  }
  return out;
}

std::optional<DriftPoint> drift_point(const media::AudioReader& rec_raw, const media::AudioReader& clip_raw,
                                      const DriftSpan& sp, double seg, double search) {
  const auto r = seg_offset(rec_raw, clip_raw, sp.guess, sp.u0, sp.u0 + seg, 3.0, search);
  if (r && r->quality >= kMinQuality) return DriftPoint{sp.mid, r->offset};
  return std::nullopt;
}

std::vector<DriftPoint> drift_points_seg(const media::AudioReader& rec_raw, const media::AudioReader& clip_raw,
                                         double off, double slope, double seg, double search) {
  std::vector<DriftPoint> out;
  for (const DriftSpan& sp : drift_spans(rec_raw.size(), clip_raw.size(), off, slope, seg))
    if (auto p = drift_point(rec_raw, clip_raw, sp, seg, search)) out.push_back(*p);
  return out;
}

}  // namespace align
