/*
 * Turns a frame rate into display text, as a whole number when close enough, else with trimmed
 * decimals.
 */
#include "sync/exporter/rate_label.h"

#include <cmath>

#include "core/numeric.h"
#include "core/pytext.h"

namespace exporter {

std::string fps_label(double f) {
  // Infinity and NaN leave here because the integer cast below is undefined for them.
  if (!std::isfinite(f)) return core::py_float(f);
  double whole = core::round_half_even(f);
  if (std::fabs(f - whole) < 0.001) return std::to_string(static_cast<long long>(whole));
  std::string s = core::fixed(f, 3);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace exporter
