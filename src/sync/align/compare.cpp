/*
 * Finds the lag at which two fingerprints agree best by multiplying their spectra, inverting the
 * sum once and scoring each permitted lag. xcorr_impl takes each side's transforms from the shared
 * cache or, when there are none, computes them one band at a time. compare reads the correlation
 * from a buffer owned by the thread, so that pointer must be used before the thread's next
 * correlation or scratch release. The scores and their medians use two more buffers of the same
 * thread-local set.
 */
#include "sync/align/compare.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "core/fft.h"
#include "core/numeric.h"
#include "sync/align/band_spectra.h"
#include "sync/align/constants.h"
#include "sync/align/order_stats.h"

namespace align {


namespace {

// Buffers reused by every cross-correlation on this thread: the transforms are
// millions of values long for recordings of hours.
struct Scratch {
  std::vector<float> pad;
  std::vector<std::complex<float>> fa, fb, acc;
  std::vector<float> out;
  std::vector<double> score[2];
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Buffers are kept for the next call on this thread, except after a pair of
// very long recordings: six workers holding hundreds of megabytes each for the
// rest of a job would cost more than reallocating now and then.
constexpr std::size_t kKeepScratchBytes = std::size_t{64} << 20;

template <class T>
std::size_t cap_bytes(const std::vector<T>& v) {
  // Capacity rather than size, because shrinking a vector with resize keeps its memory.
  return v.capacity() * sizeof(T);
}

void xcorr_impl(const FingerprintView& fa, const FingerprintView& fb, std::size_t n, float* out) {
  const std::size_t bins = n / 2 + 1;
  Scratch& s = scratch();
  // These buffers only grow here, so after a longer pair their size exceeds what this call uses;
  // loops must run to n and bins, not to size().
  if (s.pad.size() < n) s.pad.resize(n);
  if (s.acc.size() < bins) s.acc.resize(bins);
  auto SA = detail::cached_spectra(fa, n);
  auto SB = detail::cached_spectra(fb, n);
  if (!SA && s.fa.size() < bins) s.fa.resize(bins);
  if (!SB && s.fb.size() < bins) s.fb.resize(bins);
  std::complex<float>* acc = s.acc.data();
  // Without bands the loop below writes nothing, and acc would still hold the previous call's sum.
  if (fa.bands == 0) std::fill(acc, acc + bins, std::complex<float>(0.0f, 0.0f));
  for (std::size_t b = 0; b < fa.bands; ++b) {
    const std::complex<float>* A;
    const std::complex<float>* B;
    if (SA) {
      A = SA->band[b].data();
    } else {
      detail::band_spectrum(fa, b, n, s.pad.data(), s.fa.data());
      A = s.fa.data();
    }
    if (SB) {
      B = SB->band[b].data();
    } else {
      detail::band_spectrum(fb, b, n, s.pad.data(), s.fb.data());
      B = s.fb.data();
    }
    // A · conj(B), written out: std::complex's operator* guards NaN/inf at a
    // large cost and these products run over millions of bins.
    if (b == 0) {
      // The first band overwrites acc, which is why the buffer needs no clearing between calls.
      for (std::size_t i = 0; i < bins; ++i) {
        const float ar = A[i].real(), ai = A[i].imag(), br = B[i].real(), bi = B[i].imag();
        acc[i] = {ar * br + ai * bi, ai * br - ar * bi};
      }
    } else {
      for (std::size_t i = 0; i < bins; ++i) {
        const float ar = A[i].real(), ai = A[i].imag(), br = B[i].real(), bi = B[i].imag();
        acc[i] = {acc[i].real() + (ar * br + ai * bi), acc[i].imag() + (ai * br - ar * bi)};
      }
    }
  }
  core::fft::irfft_into(acc, n, out);
}

}  // namespace

namespace detail {

const float* xcorr_thread(const FingerprintView& fa, const FingerprintView& fb, std::size_t n) {
  Scratch& s = scratch();
  if (s.out.size() < n) s.out.resize(n);
  xcorr_impl(fa, fb, n, s.out.data());
  return s.out.data();
}

std::vector<double>& score_scratch(int which) { return scratch().score[which]; }

void release_large_scratch() {
  Scratch& s = scratch();
  const std::size_t total = cap_bytes(s.pad) + cap_bytes(s.fa) + cap_bytes(s.fb) + cap_bytes(s.acc) +
                            cap_bytes(s.out) + cap_bytes(s.score[0]) + cap_bytes(s.score[1]);
  // The old buffers are freed here, so pointers from xcorr_thread become invalid and the score
  // vectors become empty.
  if (total > kKeepScratchBytes) s = Scratch();
}

}  // namespace detail

core::json MatchResult::to_json() const {
  core::json j = core::json::object();
  j["off"] = off;
  j["z"] = z;
  j["ratio"] = ratio;
  j["rho"] = rho;
  j["overlap"] = overlap;
  if (trozos) j["trozos"] = *trozos;
  if (coarse) j["coarse"] = *coarse;
  if (fine) j["fine"] = *fine;
  return j;
}

// Once p is the smallest power of two that reaches n, the only shorter candidate is three quarters
// of it: n = 90 gives p = 128 and q = 96, so 96; n = 100 does not fit in 96 and gives 128.
std::size_t _next_fast(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p *= 2;
  const std::size_t q = (p / 4) * 3;
  return q >= n ? q : p;
}

std::vector<float> _xcorr(const FingerprintView& fa, const FingerprintView& fb, std::size_t n) {
  std::vector<float> c(n);
  if (n > 0) xcorr_impl(fa, fb, n, c.data());
  return c;
}

std::optional<MatchResult> compare(const FingerprintView& fa, const FingerprintView& fb) {
  const auto La = static_cast<std::int64_t>(fa.cols);
  const auto Lb = static_cast<std::int64_t>(fb.cols);
  if (La < 1 || Lb < 1) return std::nullopt;
  // Minimum overlap: 8 s, or 80 % of the shorter fingerprint, never below 5 s.
  const std::int64_t T =
      std::max(std::min(core::py_int(MIN_OVERLAP_S * ENV_RATE),
                        core::py_int(0.8 * static_cast<double>(std::min(La, Lb)))),
               core::py_int(5 * ENV_RATE));
  // Valid lags (overlap >= T) form one run; none when T exceeds the shorter.
  if (T > std::min(La, Lb)) return std::nullopt;
  // A lag is the column of A where B starts. At 100 columns a second, La = 1000 and Lb = 600 give
  // T = max(min(800, 480), 500) = 500, so lags run from -100 to 500 and count is 601.
  const std::int64_t lo = T - Lb, hi = La - T;
  const std::int64_t count = hi - lo + 1;
  if (count < 20) return std::nullopt;

  // A length of at least La + Lb keeps positive and negative lags from wrapping onto each other.
  // In the example above n is 2048, and lag -100 is read at index 1948.
  const std::size_t n = _next_fast(static_cast<std::size_t>(La + Lb));
  const float* c = detail::xcorr_thread(fa, fb, n);
  auto corr = [&](std::int64_t l) -> float { return l >= 0 ? c[l] : c[static_cast<std::int64_t>(n) + l]; };
  auto ov = [&](std::int64_t l) -> std::int64_t { return std::min(La, l + Lb) - std::max<std::int64_t>(0, l); };

  const auto cnt = static_cast<std::size_t>(count);
  std::vector<double>& s = detail::score_scratch(0);
  std::vector<double>& tmp = detail::score_scratch(1);
  s.resize(cnt);
  tmp.resize(cnt);
  std::size_t k = 0;
  for (std::size_t i = 0; i < cnt; ++i) {
    const std::int64_t l = lo + static_cast<std::int64_t>(i);
    // For unrelated material a sum of NB * ov products spreads roughly with the square root of its
    // number of terms, so this division makes short and long overlaps comparable.
    s[i] = static_cast<double>(corr(l)) / std::sqrt(static_cast<double>(NB * ov(l)));
    if (s[i] > s[k]) k = i;  // the first of equal maxima wins
  }
  const double peak = s[k];

  // The medians work on a copy because s must stay in lag order for the competitor search and the
  // peak's neighbours.
  std::copy(s.begin(), s.end(), tmp.begin());
  const double med = detail::median_inplace(tmp.data(), cnt);
  for (std::size_t i = 0; i < cnt; ++i) tmp[i] = std::abs(s[i] - med);
  const double mad = detail::median_inplace(tmp.data(), cnt);
  // The factor 1.4826 scales a median absolute deviation to the standard deviation of normal data;
  // the small term avoids a division by zero when the scores are flat.
  const double z = (peak - med) / (1.4826 * mad + 1e-9);

  // Best competitor strictly more than half a second from the peak.
  const auto excl = static_cast<std::size_t>(core::py_int(0.5 * ENV_RATE));
  bool have_second = false;
  double second = 0.0;
  for (std::size_t i = 0; i < cnt; ++i) {
    const std::size_t d = i > k ? i - k : k - i;
    if (d > excl && (!have_second || s[i] > second)) {
      second = s[i];
      have_second = true;
    }
  }
  // A run of 51 lags or fewer has no lag that far away. The ratio then becomes the peak's height
  // over the 1e-9 floor.
  if (!have_second) second = med;
  const double ratio = (peak - med) / std::max(second - med, 1e-9);

  double frac = 0.0;
  // The vertex of a parabola through the peak and its neighbours: scores 4, 10, 8 give den = -8
  // and frac = 0.25, toward the higher neighbour. A peak at either end of the run, or a flat top,
  // keeps the whole lag.
  if (k > 0 && k + 1 < cnt) {
    const double y0 = s[k - 1], y1 = s[k], y2 = s[k + 1];
    const double den = y0 - 2 * y1 + y2;
    if (den < 0) frac = std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5);
  }
  const std::int64_t lk = lo + static_cast<std::int64_t>(k);
  // Read before the release below, which may free the buffer that c points into.
  const float c_peak = corr(lk);
  detail::release_large_scratch();
  MatchResult r;
  r.off = (static_cast<double>(lk) + frac) / ENV_RATE;
  r.z = z;
  r.ratio = ratio;
  r.rho = static_cast<double>(c_peak) / static_cast<double>(NB * ov(lk));
  r.overlap = static_cast<double>(ov(lk)) / ENV_RATE;
  return r;
}

bool _acepta(const MatchResult& r) {
  // A lower score needs a clearer lead: z = 9 with ratio 2 passes by the second route, while z =
  // 13 with ratio 1.1 fails both. Comparisons with NaN are false, which rejects it.
  return (r.z >= Z_MIN && r.ratio >= RATIO_MIN) || (r.z >= Z_MIN_CLARO && r.ratio >= RATIO_CLARO);
}

bool _acepta(const std::optional<MatchResult>& r) { return r.has_value() && _acepta(*r); }

void set_spectra_cache_budget(std::size_t bytes) { detail::set_budget(bytes); }
void clear_spectra_cache() { detail::clear_all(); }

}  // namespace align
