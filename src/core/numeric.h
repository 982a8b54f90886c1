#pragma once
// Numeric rules shared by every module. The system's numbers were defined with
// Python/numpy semantics; each rule lives here once so results match exactly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace core {

// Round half to even (banker's rounding), like Python's round(x).
double round_half_even(double x);
// Python's round(x, n): rounds the exact binary value to n decimals.
double round_to(double x, int ndigits);
// int(x): truncation toward zero. Caller must not pass NaN/inf.
int64_t py_int(double x);
// Python's int() of a text: blanks around it (Python's ASCII white space),
// an optional sign, decimal digits with single underscores between them.
// None for anything else, the empty text included, or beyond ±(2^62).
std::optional<int64_t> parse_py_int(std::string_view s);
// Floor division and modulo like Python's // and % on integers.
int64_t floordiv(int64_t a, int64_t b);
int64_t pymod(int64_t a, int64_t b);
double pyfmod(double a, double b);

// numpy.percentile with linear interpolation; q in [0, 100]. Empty -> NaN.
double percentile(std::span<const double> v, double q);
double percentile(std::span<const float> v, double q);
// Median: mean of the two middle values for an even count. Empty -> NaN.
double median(std::span<const double> v);
double median(std::span<const float> v);
double mean(std::span<const double> v);
double mean(std::span<const float> v);
// Population standard deviation (divisor n).
double pstdev(std::span<const double> v);
double pstdev(std::span<const float> v);

// Index of the first maximum (numpy argmax); -1 on empty. NaN counts as maximum
// like numpy does (first NaN wins).
std::ptrdiff_t argmax(std::span<const double> v);
std::ptrdiff_t argmax(std::span<const float> v);

// Python slice bounds: normalises negative and out-of-range start/stop for a
// sequence of length n with step 1. Returns [begin, end) with begin <= end.
struct SliceBounds {
  int64_t begin;
  int64_t end;
  int64_t size() const { return end - begin; }
};
SliceBounds py_slice(int64_t n, std::optional<int64_t> start, std::optional<int64_t> stop);

template <class T>
std::vector<T> slice(const std::vector<T>& v, std::optional<int64_t> start,
                     std::optional<int64_t> stop) {
  auto b = py_slice(static_cast<int64_t>(v.size()), start, stop);
  return std::vector<T>(v.begin() + b.begin, v.begin() + b.end);
}

// Stable argsort (ascending); NaN sorted last like numpy.
std::vector<std::size_t> argsort_stable(std::span<const double> v);

}  // namespace core
