/*
 * Scores each lag with enough overlap against the median and spread of the whole curve, then picks
 * the best one near a predicted offset. corr_curve reads the correlation from the thread's shared
 * buffer and returns vectors of its own. local_peak builds the full curve on each call and applies
 * the window afterwards, so a z value is relative to all lags and not just to those inside the
 * window.
 */
#include "sync/align/corr_curve.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.h"
#include "sync/align/band_spectra.h"
#include "sync/align/compare.h"
#include "sync/align/constants.h"
#include "sync/align/order_stats.h"

namespace align {


std::optional<CorrCurve> corr_curve(const FingerprintView& fa, const FingerprintView& fb) {
  const auto La = static_cast<std::int64_t>(fa.cols);
  const auto Lb = static_cast<std::int64_t>(fb.cols);
  if (La < 1 || Lb < 1) return std::nullopt;
  // Offsets with at least 5 s of overlap form one run of lags.
  const std::int64_t T = core::py_int(5 * ENV_RATE);
  if (T > std::min(La, Lb)) return std::nullopt;
  const std::int64_t lo = T - Lb, hi = La - T;
  const std::int64_t count = hi - lo + 1;
  if (count < 50) return std::nullopt;

  const std::size_t n = _next_fast(static_cast<std::size_t>(La + Lb));
  const float* c = detail::xcorr_thread(fa, fb, n);
  const auto cnt = static_cast<std::size_t>(count);
  CorrCurve curve;
  curve.offsets.resize(cnt);
  curve.z.resize(cnt);
  std::vector<double>& sig = curve.z;  // scores first, turned into z below
  for (std::size_t i = 0; i < cnt; ++i) {
    const std::int64_t l = lo + static_cast<std::int64_t>(i);
    const float v = l >= 0 ? c[l] : c[static_cast<std::int64_t>(n) + l];
    const std::int64_t ov = std::min(La, l + Lb) - std::max<std::int64_t>(0, l);
    sig[i] = static_cast<double>(v) / std::sqrt(static_cast<double>(NB * ov));
    curve.offsets[i] = static_cast<double>(l) / ENV_RATE;
  }
  // Only the medians use thread scratch; the scores stay in curve.z, which is returned.
  std::vector<double>& tmp = detail::score_scratch(1);
  tmp.assign(sig.begin(), sig.end());
  const double med = detail::median_inplace(tmp.data(), cnt);
  for (std::size_t i = 0; i < cnt; ++i) tmp[i] = std::abs(sig[i] - med);
  // The small term keeps the divisor positive, so a completely flat curve yields zeros instead of
  // a division by zero.
  const double mad = detail::median_inplace(tmp.data(), cnt) * 1.4826 + 1e-9;
  for (std::size_t i = 0; i < cnt; ++i) sig[i] = (sig[i] - med) / mad;
  detail::release_large_scratch();
  return curve;
}

std::optional<LocalPeak> local_peak(const FingerprintView& fa, const FingerprintView& fb,
                                    double pred, double win) {
  const auto curve = corr_curve(fa, fb);
  if (!curve) return std::nullopt;
  const auto& L = curve->offsets;
  const auto& z = curve->z;
  std::size_t inside = 0;
  std::size_t k = 0;
  bool found = false;
  for (std::size_t i = 0; i < L.size(); ++i) {
    // Written as a negated test so that a NaN prediction or window admits no offset and ends in
    // nullopt.
    if (!(std::abs(L[i] - pred) <= win)) continue;
    ++inside;
    if (!found || z[i] > z[k]) {  // the first (smallest offset) of equal maxima
      k = i;
      found = true;
    }
  }
  if (inside < 3) return std::nullopt;
  // Competitor: the best place inside the window more than 0.5 s away.
  double sec = 0.0;
  bool have = false;
  for (std::size_t i = 0; i < L.size(); ++i) {
    if (!(std::abs(L[i] - pred) <= win)) continue;
    if (std::abs(L[i] - L[k]) > 0.5 && (!have || z[i] > sec)) {
      sec = z[i];
      have = true;
    }
  }
  if (!have) sec = 0.0;
  // Without a competitor, or with one at or below zero, the floor decides: z = 6 gives a ratio of
  // 6 / 1e-6 = 6000000.
  return LocalPeak{L[k], z[k], z[k] / std::max(sec, 1e-6)};
}

}  // namespace align
