#pragma once
// Steady noise for the beat tests: a floor with no onsets, at a set level.
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace kh_test {

// n samples of steady noise at an RMS of `db` dBFS, "blanco" or "rosa" (pink,
// by a sum of first-order lowpasses of white noise), from `semilla`.
inline std::vector<float> ruido_estable(const std::string& color, double db, std::size_t n, unsigned semilla) {
  std::mt19937 g(semilla);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> y(n);
  double b0 = 0, b1 = 0, b2 = 0, e = 0.0;
  for (double& v : y) {
    const double w = u(g);
    if (color == "rosa") {
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      v = b0 + b1 + b2 + w * 0.1848;
    } else {
      v = w;
    }
    e += v * v;
  }
  const double k = std::pow(10.0, db / 20.0) / std::sqrt(e / static_cast<double>(n));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(k * y[i]);
  return out;
}

}  // namespace kh_test
