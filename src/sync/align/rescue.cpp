#include "sync/align/rescue.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/numeric.h"
#include "sync/align/constants.h"
#include "sync/align/corr_curve.h"

namespace align {


std::optional<MatchResult> rescate_por_trozos(const FingerprintView& fa, const FingerprintView& fb,
                                              double seg_s) {
  // Pieces come from the shorter clip; equal lengths keep the order.
  const bool swap = fa.cols < fb.cols;
  const FingerprintView& big = swap ? fb : fa;
  const FingerprintView& small = swap ? fa : fb;
  const auto L = static_cast<std::int64_t>(small.cols);
  const double seg_frames = seg_s * ENV_RATE;
  if (!(seg_frames >= 1.0)) return std::nullopt;  // no piece of even one frame
  const std::int64_t S = core::py_int(seg_frames);
  if (L < core::py_int(1.8 * static_cast<double>(S))) return std::nullopt;

  // Start, middle and end of the shorter clip.
  std::vector<std::int64_t> starts = {0, core::floordiv(L - S, 2), L - S};
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  struct Hit {
    double off;  // start of the whole shorter clip in the longer one's clock
    MatchResult r;
  };
  std::vector<Hit> hits;
  for (std::int64_t s0 : starts) {
    const auto piece = small.columns(static_cast<std::size_t>(s0), static_cast<std::size_t>(s0 + S));
    auto r = compare(big, piece);
    if (!r) continue;
    // Pieces need the strict rule: a high score, not only a lone peak.
    if (r->z >= Z_MIN && r->ratio >= RATIO_MIN)
      hits.push_back(Hit{r->off - static_cast<double>(s0) / ENV_RATE, *r});
  }
  if (hits.empty()) return std::nullopt;

  const auto curve = corr_curve(big, small);
  double zmax = -std::numeric_limits<double>::infinity();
  if (curve)
    for (double v : curve->z) zmax = std::max(zmax, v);

  bool have_best = false;
  double best_off = 0.0, best_z = 0.0;
  for (const Hit& h : hits) {
    // Two pieces that agree decide at once, with this piece's own offset and
    // the best score of those that agree.
    std::size_t agree = 0;
    double zbest = -std::numeric_limits<double>::infinity();
    for (const Hit& o : hits)
      if (std::abs(o.off - h.off) < 0.05) {
        ++agree;
        zbest = std::max(zbest, o.r.z);
      }
    if (agree >= 2) {
      best_off = h.off;
      best_z = zbest;
      have_best = true;
      break;
    }
    // A single clear piece counts when the whole clip ranks the place near its best.
    if (curve) {
      const auto& Lc = curve->offsets;
      std::size_t k = 0;
      for (std::size_t i = 1; i < Lc.size(); ++i)
        if (std::abs(Lc[i] - h.off) < std::abs(Lc[k] - h.off)) k = i;
      if (std::abs(Lc[k] - h.off) < 0.03 && curve->z[k] >= zmax - 1.0 && h.r.ratio >= 2.0) {
        best_off = h.off;
        best_z = h.r.z;
        have_best = true;
      }
    }
  }
  if (!have_best) return std::nullopt;
  MatchResult out;
  out.off = swap ? -best_off : best_off;
  out.z = best_z;
  out.ratio = 2.0;
  out.rho = 0.0;
  out.overlap = 0.0;
  out.trozos = true;
  return out;
}

}  // namespace align
