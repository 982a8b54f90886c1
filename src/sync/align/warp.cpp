#include "sync/align/warp.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace align {

std::vector<float> warp_audio(std::span<const float> x, double k) {
  if (!std::isfinite(k) || !(k > 0.0))
    throw std::invalid_argument("warp_audio: the clock factor must be a positive number");
  const std::size_t L = x.size();
  const double len = std::trunc(static_cast<double>(L) / k);
  // Guards against a tiny k asking for more samples than can ever exist.
  if (!(len < 9.0e15) || len > static_cast<double>(std::vector<float>().max_size()))
    throw std::length_error("warp_audio: result too long");
  const std::size_t n = static_cast<std::size_t>(len);
  std::vector<float> y(n);
  if (n == 0) return y;
  if (L == 1) {
    // Nothing to interpolate between: every position reads the one sample.
    for (auto& v : y) v = x[0];
    return y;
  }
  const int64_t last = static_cast<int64_t>(L) - 2;
  const float* xs = x.data();
  for (std::size_t j = 0; j < n; ++j) {
    const double t = static_cast<double>(j) * k;
    int64_t i = static_cast<int64_t>(t);  // t >= 0, so truncation is floor
    if (i > last) i = last;
    const float w = static_cast<float>(t - static_cast<double>(i));
    // Single precision throughout, like the analysis audio itself.
    const float a = xs[i] * (1.0f - w);
    const float b = xs[i + 1] * w;
    y[j] = a + b;
  }
  return y;
}

}  // namespace align
