/*
 * Sharpens a coarse offset between two recordings by cutting a window from A and a slightly wider
 * one from B, then correlating them through the FFT. Both are loaded into per-thread buffers, and
 * the whitened cross-spectrum overwrites B's spectrum before it is turned back into lags. The
 * tallest lag, judged against the median and interpolated between samples, gives the correction.
 */
#include "sync/align/refine.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "core/fft.h"
#include "core/numeric.h"
#include "sync/align/compare.h"
#include "sync/align/constants.h"
#include "sync/align/order_stats.h"

namespace align {


namespace {

struct Scratch {
  std::vector<float> raw;
  std::vector<double> a, b, r;
  std::vector<std::complex<double>> Fa, Fb;
};

// Each thread keeps its own buffers, so repeated calls reuse their capacity; the next call on the
// same thread overwrites the contents.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Samples [start, start+count) as doubles, zero-padded to n, with their mean
// removed; returns the population standard deviation of the window.
double load_window(const media::AudioReader& x, std::size_t start, std::size_t count, std::size_t n,
                   std::vector<float>& raw, std::vector<double>& out) {
  raw.assign(count, 0.0f);
  x.read(start, count, raw.data());
  out.assign(n, 0.0);
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<double>(raw[i]);
    sum += out[i];
  }
  // The mean covers only the count samples read, so the padding after them stays exactly zero.
  const double mu = sum / static_cast<double>(count);
  double ss = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] -= mu;
    ss += out[i] * out[i];
  }
  return std::sqrt(ss / static_cast<double>(count));
}

}  // namespace

std::pair<double, double> refine(const media::AudioReader& a_raw, const media::AudioReader& b_raw, double off,
                                 std::optional<double> center, double wmax) {
  const std::int64_t pad = core::py_int(0.06 * media::SR);  // ±60 ms of search
  const double pad_s = static_cast<double>(pad) / media::SR;
  const auto lenA = static_cast<std::int64_t>(a_raw.size());
  const auto lenB = static_cast<std::int64_t>(b_raw.size());
  const double DA = static_cast<double>(lenA) / media::SR;
  const double DB = static_cast<double>(lenB) / media::SR;

  // The overlap in A's clock, trimmed by 0.1 s at each end.
  double s = std::max(0.0, off) + 0.1;
  double e = std::min(DA, off + DB) - 0.1;
  if (center) {
    // Widening by pad_s on both sides makes up for the 2 * pad taken off W below: center 100 and
    // wmax 24 give 87.94 to 112.06, which still leaves 24 s.
    s = std::max(s, *center - wmax / 2 - pad_s);
    e = std::min(e, *center + wmax / 2 + pad_s);
  }
  // B's window is pad samples wider on each side and must stay in the overlap.
  const double W = std::min(wmax, e - s - static_cast<double>(2 * pad) / media::SR);
  if (!(W >= 1.0)) return {off, 0.0};
  const double c = (s + e) / 2.0;
  const std::int64_t a0 = core::py_int((c - W / 2) * media::SR);
  const std::int64_t a1 = a0 + core::py_int(W * media::SR);
  const auto offs = static_cast<std::int64_t>(core::round_half_even(off * media::SR));
  // Time t in A is t - off in B. At 8000 Hz, a0 = 80000 with off = 2.0 gives b0 = 80000 - 16000 -
  // 480 = 63520.
  const std::int64_t b0 = a0 - offs - pad;
  const std::int64_t b1 = a1 - offs + pad;
  if (a0 < 0 || a1 > lenA || b0 < 0 || b1 > lenB) return {off, 0.0};

  const auto na = static_cast<std::size_t>(a1 - a0);
  const auto nb = static_cast<std::size_t>(b1 - b0);
  // Room for both windows keeps the circular correlation from wrapping onto the lags read later.
  const std::size_t n = _next_fast(na + nb);
  Scratch& sc = scratch();
  const double sda = load_window(a_raw, static_cast<std::size_t>(a0), na, n, sc.raw, sc.a);
  const double sdb = load_window(b_raw, static_cast<std::size_t>(b0), nb, n, sc.raw, sc.b);
  if (sda < 1e-6 || sdb < 1e-6) return {off, 0.0};

  const std::size_t bins = n / 2 + 1;
  sc.Fa.resize(bins);
  sc.Fb.resize(bins);
  core::fft::rfft_into(sc.a.data(), n, sc.Fa.data());
  core::fft::rfft_into(sc.b.data(), n, sc.Fb.data());
  // Phase transform of Fb·conj(Fa) (B measured against A), 150-3800 Hz only.
  const auto freq = core::fft::rfftfreq(n, 1.0 / media::SR);
  for (std::size_t i = 0; i < bins; ++i) {
    const std::complex<double> A = sc.Fa[i], B = sc.Fb[i];
    std::complex<double> g(B.real() * A.real() + B.imag() * A.imag(),
                           B.imag() * A.real() - B.real() * A.imag());
    const double mag = std::hypot(g.real(), g.imag());
    g = {g.real() / (mag + 1e-12), g.imag() / (mag + 1e-12)};
    if (freq[i] < 150.0 || freq[i] > 3800.0) g = {0.0, 0.0};
    sc.Fb[i] = g;
  }
  sc.r.resize(n);
  core::fft::irfft_into(sc.Fb.data(), n, sc.r.data());

  // r[j]: A at t against B at t + j; j = pad is the coarse placement.
  const std::size_t m = static_cast<std::size_t>(2 * pad + 1);
  const double* r = sc.r.data();
  std::size_t k = 0;
  for (std::size_t j = 1; j < m; ++j)
    if (r[j] > r[k]) k = j;
  // The median reorders its input, while r is still needed in lag order.
  std::vector<double> tmp(r, r + m);
  const double mu = detail::median_inplace(tmp.data(), m);
  const double sd = core::pstdev(std::span<const double>(r, m)) + 1e-12;
  const double conf = (r[k] - mu) / sd;

  double frac = 0.0;
  // Vertex of the parabola through the peak and its neighbours: 1, 3, 2 give den = -3 and frac =
  // 0.17. A peak at either end lacks a neighbour and keeps frac 0.
  if (k > 0 && k + 1 < m) {
    const double y0 = r[k - 1], y1 = r[k], y2 = r[k + 1];
    const double den = y0 - 2 * y1 + y2;
    if (den < 0) frac = std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5);
  }
  // A peak past pad means the sound comes later in B, so B started earlier: k = 488 with frac 0
  // gives (480 - 488) / 8000 = -0.001 s.
  const double delta = (static_cast<double>(pad) - (static_cast<double>(k) + frac)) / media::SR;
  if (conf < 6 || std::abs(delta) > 0.05) return {off, conf};
  return {off + delta, conf};
}

}  // namespace align
