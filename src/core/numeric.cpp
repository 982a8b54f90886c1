/*
 * Carries out Python and numpy number rules on doubles and 64-bit integers: rounding, integer
 * parsing, floor division, order statistics, slice bounds and index sorting. The span statistics
 * are templates in unnamed namespaces, and the public double and float overloads just forward to
 * them. Percentile and median select from a private copy converted to double, because selection
 * reorders its input. Nothing here keeps state between calls.
 */
#include "core/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace core {

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  double r = std::nearbyint(x);  // default FE_TONEAREST: ties to even
  return r;
}

double round_to(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Python rounds the exact binary value: format with enough digits, which
  // correctly rounds the exact value half-even, then parse back.
  if (ndigits >= 0) {
    if (ndigits > 300) return x;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
  }
  // Negative ndigits rounds to tens, hundreds and so on. For x = 1250 and ndigits = -2, p is 100
  // and y is 12.5, which goes to the even 12, so the result is 1200.
  double p = std::pow(10.0, -ndigits);
  double y = x / p;
  double r = std::nearbyint(y);
  if (std::fabs(y - std::trunc(y)) == 0.5) {
    // exact tie after division; nearbyint already rounds to even
  }
  return r * p;
}

int64_t py_int(double x) { return static_cast<int64_t>(std::trunc(x)); }

std::optional<int64_t> parse_py_int(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); };
  std::size_t b = 0, e = s.size();
  while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == e) return std::nullopt;
  bool neg = false;
  if (s[b] == '+' || s[b] == '-') {
    neg = s[b] == '-';
    ++b;
  }
  if (b == e) return std::nullopt;
  int64_t v = 0;
  bool prev_digit = false;
  for (std::size_t i = b; i < e; ++i) {
    char c = s[i];
    if (c == '_') {
      // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1", "1_" and "1__0"
      // give nothing.
      if (!prev_digit || i + 1 >= e || !(s[i + 1] >= '0' && s[i + 1] <= '9')) return std::nullopt;
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (int64_t{1} << 62)) return std::nullopt;
    prev_digit = true;
  }
  return neg ? -v : v;
}

int64_t floordiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high: -7 / 2 gives -3 and is lowered to -4. b must not be zero.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t pymod(int64_t a, int64_t b) {
  int64_t m = a % b;
  // The result takes the sign of b, to match floordiv: -7 and 3 give -1, then 2; 7 and -3 give 1,
  // then -2.
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

double pyfmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

namespace {

template <class T>
double percentile_impl(std::span<const T> v, double q) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> s(v.begin(), v.end());
  // NaN has to be caught before the selection below, since it breaks the ordering that nth_element
  // relies on.
  for (double x : s)
    if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(s.size());
  // The fractional rank in sorted order: four values and q = 50 give 1.5, halfway between sorted
  // items 1 and 2. The clamps below turn a q outside 0 to 100 into the minimum or maximum.
  double pos = q / 100.0 * (n - 1);
  if (pos < 0) pos = 0;
  if (pos > n - 1) pos = n - 1;
  std::size_t lo = static_cast<std::size_t>(std::floor(pos));
  std::size_t hi = std::min(lo + 1, s.size() - 1);
  // A full sort isn't needed. After this call s[lo] is in its sorted place and nothing behind it
  // is smaller, so the next value in order is the minimum of the tail.
  std::nth_element(s.begin(), s.begin() + lo, s.end());
  double a = s[lo];
  double b = a;
  if (hi != lo) b = *std::min_element(s.begin() + lo + 1, s.end());
  double frac = pos - static_cast<double>(lo);
  // numpy's linear method: a + (b - a) * frac, with the symmetric form near 1
  // so that equal neighbours give exactly their value.
  if (frac == 0) return a;
  if (frac >= 0.5) return b - (b - a) * (1 - frac);
  return a + (b - a) * frac;
}

template <class T>
double mean_impl(std::span<const T> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  // pairwise-free straightforward sum in double
  double s = 0;
  for (auto x : v) s += static_cast<double>(x);
  return s / static_cast<double>(v.size());
}

template <class T>
double pstdev_impl(std::span<const T> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  // Two passes: the mean must be complete before the squared deviations can be summed.
  double m = mean_impl(v);
  double s = 0;
  for (auto x : v) {
    double d = static_cast<double>(x) - m;
    s += d * d;
  }
  return std::sqrt(s / static_cast<double>(v.size()));
}

template <class T>
std::ptrdiff_t argmax_impl(std::span<const T> v) {
  if (v.empty()) return -1;
  std::ptrdiff_t best = 0;
  // Starts at 0, not 1, so that a NaN in the first item is seen too. The strict comparison below
  // keeps the earliest of equal maxima.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(static_cast<double>(v[i]))) return static_cast<std::ptrdiff_t>(i);
    if (v[i] > v[best]) best = static_cast<std::ptrdiff_t>(i);
  }
  return best;
}

}  // namespace

double percentile(std::span<const double> v, double q) { return percentile_impl(v, q); }
double percentile(std::span<const float> v, double q) { return percentile_impl(v, q); }
namespace {
template <class T>
double median_impl(std::span<const T> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> s(v.begin(), v.end());
  for (double x : s)
    if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  std::size_t k = s.size() / 2;
  // s[k] becomes the upper middle value and everything before it is no larger, so for an even
  // count the lower middle is the maximum of the first half. For 1, 2, 3, 4, k is 2 and the result
  // is (2 + 3) / 2 = 2.5.
  std::nth_element(s.begin(), s.begin() + k, s.end());
  double hi = s[k];
  if (s.size() % 2) return hi;
  double lo = *std::max_element(s.begin(), s.begin() + k);
  return (lo + hi) / 2.0;
}
}  // namespace
double median(std::span<const double> v) { return median_impl(v); }
double median(std::span<const float> v) { return median_impl(v); }
double mean(std::span<const double> v) { return mean_impl(v); }
double mean(std::span<const float> v) { return mean_impl(v); }
double pstdev(std::span<const double> v) { return pstdev_impl(v); }
double pstdev(std::span<const float> v) { return pstdev_impl(v); }
std::ptrdiff_t argmax(std::span<const double> v) { return argmax_impl(v); }
std::ptrdiff_t argmax(std::span<const float> v) { return argmax_impl(v); }

SliceBounds py_slice(int64_t n, std::optional<int64_t> start, std::optional<int64_t> stop) {
  // Negative positions count from the end, then the result is held within 0 to n. With n = 5, -2
  // becomes 3, -9 becomes 0 and 9 becomes 5.
  auto norm = [n](int64_t i) {
    if (i < 0) i += n;
    if (i < 0) i = 0;
    if (i > n) i = n;
    return i;
  };
  int64_t b = start ? norm(*start) : 0;
  int64_t e = stop ? norm(*stop) : n;
  // A stop before the start gives an empty range at the start, which keeps size() from going
  // negative.
  if (e < b) e = b;
  return {b, e};
}

std::vector<std::size_t> argsort_stable(std::span<const double> v) {
  std::vector<std::size_t> idx(v.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    bool na = std::isnan(v[a]), nb = std::isnan(v[b]);
    // Numbers go before NaN, and two NaNs count as equal. That keeps the ordering valid for the
    // sort and leaves NaNs in their original order.
    if (na || nb) return !na && nb;
    return v[a] < v[b];
  });
  return idx;
}

}  // namespace core
