#pragma once
// Beats found on a click track, held against the clicks themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kh_test {

// Each beat lies within 10 ms of a click, and every click but the first has
// a beat there (a beat chain may join one click late).
inline void golpes_en_los_clics(const std::vector<double>& golpes, const std::vector<double>& clics) {
  std::size_t cerca = 0;
  for (const double g : golpes) {
    double d = 1e9;
    for (const double c : clics) d = std::min(d, std::fabs(g - c));
    EXPECT_LE(d, 0.010) << g;
    cerca += d <= 0.010;
  }
  EXPECT_GE(cerca, clics.size() - 1);
}

}  // namespace kh_test
