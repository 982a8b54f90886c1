#include "sync/align/slope_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/numeric.h"

namespace align {

namespace {

constexpr double kMinPairGap = 5.0;   // seconds between the two points of a pair
constexpr double kMinSpread = 400.0;  // s², Σ(u − ū)² over the kept points
constexpr int kMinPoints = 4;
constexpr int kPasses = 3;

using Clip = std::vector<DriftPoint>;

// The points of one clip that lie within tol of the line through the clip's
// median intercept with the given slope.
Clip keep_close(const Clip& pts, double slope, double tol) {
  Clip kept;
  if (pts.empty()) return kept;
  std::vector<double> b(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) b[i] = pts[i].offset - slope * pts[i].u;
  const double b0 = core::median(b);
  for (const auto& p : pts) {
    const double r = p.offset - (b0 + slope * p.u);
    if (std::fabs(r) < tol) kept.push_back(p);
  }
  return kept;
}

struct LeastSquares {
  double num = 0.0;
  double den = 0.0;
  int points = 0;
};

// Slope through all clips at once, each centred on its own means so that the
// intercepts drop out.
LeastSquares centred_fit(const std::vector<Clip>& kept) {
  LeastSquares ls;
  for (const auto& c : kept) {
    if (c.size() < 2) continue;
    std::vector<double> us, os;
    us.reserve(c.size());
    os.reserve(c.size());
    for (const auto& p : c) {
      us.push_back(p.u);
      os.push_back(p.offset);
    }
    const double ub = core::mean(us), ob = core::mean(os);
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
      num += (us[i] - ub) * (os[i] - ob);
      den += (us[i] - ub) * (us[i] - ub);
    }
    ls.num += num;
    ls.den += den;
    ls.points += static_cast<int>(c.size());
  }
  return ls;
}

}  // namespace

std::optional<SlopeFit> fit_slope(const std::vector<std::vector<DriftPoint>>& series, double tol) {
  // Pair slopes within each clip, weighted by how far apart the points are.
  std::vector<std::pair<double, double>> pairs;  // (slope, weight)
  for (const auto& c : series) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      for (std::size_t j = i + 1; j < c.size(); ++j) {
        const double du = c[j].u - c[i].u;
        if (du >= kMinPairGap) pairs.emplace_back((c[j].offset - c[i].offset) / du, du);
      }
    }
  }
  if (pairs.empty()) return std::nullopt;

  // Weighted median: the first slope, in ascending order, whose running weight
  // reaches half the total.
  // (NaN slopes, which only damaged input could give, sort last.)
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first)) return false;
    if (std::isnan(b.first)) return true;
    return a.first < b.first;
  });
  std::vector<double> running(pairs.size());
  double acc = 0.0;
  for (std::size_t i = 0; i < pairs.size(); ++i) running[i] = acc += pairs[i].second;
  const double half = 0.5 * running.back();
  double slope = pairs.back().first;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (running[i] >= half) {
      slope = pairs[i].first;
      break;
    }
  }

  // Every pass starts again from all points, so a point rejected with a poor
  // starting slope can return once the slope is better.
  std::vector<Clip> kept;
  LeastSquares ls;
  for (int pass = 0; pass < kPasses; ++pass) {
    kept.clear();
    for (const auto& c : series) kept.push_back(keep_close(c, slope, tol));
    ls = centred_fit(kept);
    if (!(ls.den >= kMinSpread) || ls.points < kMinPoints) return std::nullopt;
    slope = ls.num / ls.den;
  }

  // Starts are the mean intercept of each clip's surviving points.
  SlopeFit fit;
  fit.slope = slope;
  fit.points = ls.points;
  std::vector<double> resid;
  int clips_with_points = 0;
  for (const auto& c : kept) {
    if (c.empty()) {
      fit.starts.emplace_back(std::nullopt);
      continue;
    }
    ++clips_with_points;
    std::vector<double> b;
    b.reserve(c.size());
    for (const auto& p : c) b.push_back(p.offset - slope * p.u);
    const double bb = core::mean(b);
    for (const auto& p : c) resid.push_back(p.offset - (bb + slope * p.u));
    fit.starts.emplace_back(bb);
  }
  const double dof =
      std::max(1.0, static_cast<double>(resid.size()) - clips_with_points - 1.0);
  double ss = 0.0;
  for (double r : resid) ss += r * r;
  fit.error = std::sqrt(ss / dof) / std::sqrt(ls.den);
  return fit;
}

}  // namespace align
