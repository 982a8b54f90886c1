#pragma once
// Medians by selection (nth_element) on scratch buffers the
// caller owns: the same order statistics as a full sort, at linear cost.
#include <algorithm>
#include <cmath>
#include <cstddef>

namespace align::detail {

// Median of v[0..n) (mean of the two middle values for an even count).
// Reorders v. n must be > 0; the values must not be NaN.
template <class T>
double median_inplace(T* v, std::size_t n) {
  const std::size_t k = n / 2;
  std::nth_element(v, v + k, v + n);
  const double hi = static_cast<double>(v[k]);
  if (n % 2) return hi;
  const double lo = static_cast<double>(*std::max_element(v, v + k));
  return (lo + hi) / 2.0;
}

}  // namespace align::detail
