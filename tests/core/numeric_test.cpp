#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/numeric.h"

using namespace core;

TEST(Rounding, HalfEvenTable) {
  struct C { double in, out; };
  for (auto c : std::vector<C>{{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, -0.0}, {-1.5, -2},
                               {2.4999999, 2}, {3.5, 4}, {1e16 + 1, 1e16 + 1}}) {
    EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
  }
}

TEST(Rounding, ToDecimalsUsesExactBinaryValue) {
  // 2.675 is stored as 2.67499999..., so Python gives 2.67.
  EXPECT_EQ(round_to(2.675, 2), 2.67);
  EXPECT_EQ(round_to(0.125, 2), 0.12);  // exact tie -> even
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(round_to(1.0000416666666667, 6), 1.000042);
}

TEST(IntegerRules, TruncateAndFloor) {
  EXPECT_EQ(py_int(-2.7), -2);
  EXPECT_EQ(py_int(2.7), 2);
  EXPECT_EQ(floordiv(-7, 2), -4);
  EXPECT_EQ(floordiv(7, 2), 3);
  EXPECT_EQ(pymod(-7, 3), 2);
  EXPECT_EQ(pymod(7, -3), -2);
  EXPECT_DOUBLE_EQ(pyfmod(-1.0, 3.0), 2.0);
}

TEST(Statistics, PercentileAndMedian) {
  std::vector<double> v{4, 1, 3, 2};
  EXPECT_DOUBLE_EQ(median(std::span<const double>(v)), 2.5);
  EXPECT_DOUBLE_EQ(percentile(std::span<const double>(v), 25), 1.75);
  EXPECT_DOUBLE_EQ(percentile(std::span<const double>(v), 100), 4);
  EXPECT_DOUBLE_EQ(percentile(std::span<const double>(v), 0), 1);
  std::vector<double> odd{5, 1, 9};
  EXPECT_DOUBLE_EQ(median(std::span<const double>(odd)), 5);
  std::vector<double> e;
  EXPECT_TRUE(std::isnan(median(std::span<const double>(e))));
  std::vector<double> n{1, NAN, 3};
  EXPECT_TRUE(std::isnan(percentile(std::span<const double>(n), 50)));
}

TEST(Statistics, PopulationStdAndArgmaxFirstWins) {
  std::vector<double> v{2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_DOUBLE_EQ(pstdev(std::span<const double>(v)), 2.0);
  std::vector<float> t{1, 3, 3, 2};
  EXPECT_EQ(argmax(std::span<const float>(t)), 1);
  std::vector<double> empty;
  EXPECT_EQ(argmax(std::span<const double>(empty)), -1);
}

TEST(Slices, PythonBounds) {
  struct C { int64_t n; std::optional<int64_t> a, b; int64_t begin, end; };
  for (auto c : std::vector<C>{{1000, 990, 2000, 990, 1000},
                               {1000, -10, std::nullopt, 990, 1000},
                               {1000, 10, 5, 10, 10},
                               {5, -100, 100, 0, 5},
                               {0, std::nullopt, std::nullopt, 0, 0}}) {
    auto s = py_slice(c.n, c.a, c.b);
    EXPECT_EQ(s.begin, c.begin);
    EXPECT_EQ(s.end, c.end);
  }
}

TEST(Sorting, StableArgsortNanLast) {
  std::vector<double> v{3, NAN, 1, 3, 0};
  auto idx = argsort_stable(std::span<const double>(v));
  EXPECT_EQ(idx, (std::vector<std::size_t>{4, 2, 0, 3, 1}));
}
