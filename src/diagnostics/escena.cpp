/*
 * Makes synthetic sound in two stages: _scene builds one long mono track, and _room turns a track
 * into what one microphone would record of it. Both draw from the generator passed by reference,
 * so the order of the draws is part of the result: adding, dropping or moving one changes what is
 * drawn after it. Levels are set last in _scene, while _room clips after adding its noise.
 */
#include "diagnostics/escena.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "core/fft.h"

namespace autoprueba {

double Rng::random() {
  // 53 random bits: every double of [0, 1) on the 2^-53 grid.
  return static_cast<double>(g_() >> 11) * 0x1.0p-53;
}

std::vector<double> Rng::normal(std::size_t n) {
  std::vector<double> v(n);
  for (auto& x : v) x = nd_(g_);
  return v;
}

std::vector<float> _scene(Rng& rng) {
  const int64_t n = static_cast<int64_t>(std::floor(TOTAL * FS));
  std::vector<float> sc(static_cast<std::size_t>(n), 0.0f);
  double t = 0.0;
  std::vector<float> s, v;
  while (t < TOTAL - 1) {
    double d = rng.uniform(0.08, 0.3);
    int64_t i = static_cast<int64_t>(std::floor(t * FS));
    // Keeps the syllable inside the track. With t below 329 and d below 0.3 it ends before second
    // 329.3 of 330.
    int64_t m = std::min<int64_t>(n - i, static_cast<int64_t>(std::floor(d * FS)));
    double f0 = rng.uniform(100, 240);
    std::vector<double> w = rng.normal(static_cast<std::size_t>(m));
    s.assign(static_cast<std::size_t>(m), 0.0f);
    for (int64_t j = 0; j < m; ++j) {
      double ph = static_cast<double>(j) / FS * f0;
      // A pulse train, 1 during the first 6% of each period: at f0 = 120 a period is 400 samples,
      // about 24 of them at 1.
      float p = (ph - std::floor(ph)) < 0.06 ? 1.0f : 0.0f;
      s[j] = p + 0.35f * static_cast<float>(w[j]);
    }
    // Each syllable draws its own 24-tap filter, so their timbres differ; the decay leaves the
    // last tap about 2% of its weight.
    std::vector<double> g = rng.normal(24);
    float h[24];
    for (int k = 0; k < 24; ++k) h[k] = static_cast<float>(g[k] * std::exp(-k / 6.0));
    // Centred cut of the full convolution: v[j] = sum h[k] s[j + 11 - k].
    v.assign(static_cast<std::size_t>(m), 0.0f);
    for (int64_t j = 0; j < m; ++j) {
      float acc = 0.0f;
      for (int k = 0; k < 24; ++k) {
        int64_t q = j + 11 - k;
        if (q >= 0 && q < m) acc += h[k] * s[q];
      }
      v[j] = acc;
    }
    double a = rng.uniform(0.3, 1.0);
    for (int64_t j = 0; j < m; ++j) {
      // The last sample's angle can round just past pi, where the sine turns
      // a hair negative and its fractional power would be NaN.
      double e = std::pow(std::max(0.0, std::sin(std::numbers::pi * static_cast<double>(j) / (m - 1))), 0.7);
      sc[i + j] += static_cast<float>(static_cast<double>(v[j]) * e * a);
    }
    if (rng.random() < 0.05) {
      // About one syllable in twenty also gets a noise burst at its start, which falls by a factor
      // e every 300 samples and is nearly gone after 2000.
      int64_t k = std::min<int64_t>(n - i, 2000);
      std::vector<double> z = rng.normal(static_cast<std::size_t>(k));
      for (int64_t j = 0; j < k; ++j)
        sc[i + j] += static_cast<float>(1.5 * z[j] * std::exp(-static_cast<double>(j) / 300.0));
    }
    double gap = rng.random() > 0.1 ? rng.uniform(0.03, 0.12) : rng.uniform(0.3, 1.2);
    t += d + gap;
  }
  double peak = 0.0;
  for (float x : sc) peak = std::max(peak, static_cast<double>(std::fabs(x)));
  for (auto& x : sc) x = static_cast<float>(static_cast<double>(x) / (peak + 1e-9) * 0.7);
  return sc;
}

std::vector<float> _room(std::span<const float> x, Rng& rng, double delay_ms, double noise,
                         double drr_db) {
  const std::size_t m = static_cast<std::size_t>(std::floor(0.4 * FS));
  std::vector<double> ir = rng.normal(m);
  for (std::size_t j = 0; j < m; ++j) ir[j] *= std::exp(-static_cast<double>(j) / (0.08 * FS));
  const std::size_t pre = static_cast<std::size_t>(std::floor(0.003 * FS));
  for (std::size_t j = 0; j < pre && j < m; ++j) ir[j] = 0.0;
  double energy = 0.0;
  for (double y : ir) energy += y * y;
  // The direct sound set below as ir[0] = 1.0 has energy 1, so the echo is scaled to
  // 10^(-drr_db/10): about 0.25 for 6 dB.
  const double gain = std::sqrt(std::pow(10.0, -drr_db / 10.0) / energy);
  for (auto& y : ir) y *= gain;
  ir[0] = 1.0;

  // A length of at least both signals together keeps the circular convolution from wrapping the
  // echo's tail onto the start.
  std::size_t nfft = 1;
  while (nfft < x.size() + ir.size()) nfft *= 2;
  std::vector<double> y;
  {
    std::vector<double> xd(nfft, 0.0);
    std::copy(x.begin(), x.end(), xd.begin());
    auto X = core::fft::rfft(std::span<const double>(xd), nfft);
    xd.clear();
    xd.shrink_to_fit();
    ir.resize(nfft, 0.0);
    auto H = core::fft::rfft(std::span<const double>(ir), nfft);
    ir.clear();
    ir.shrink_to_fit();
    for (std::size_t k = 0; k < X.size(); ++k) X[k] *= H[k];
    H.clear();
    H.shrink_to_fit();
    y = core::fft::irfft(std::span<const std::complex<double>>(X), nfft);
  }
  y.resize(x.size());
  const std::size_t dly = static_cast<std::size_t>(std::floor(delay_ms / 1000.0 * FS));
  if (dly > 0) {
    if (dly >= y.size()) {
      std::fill(y.begin(), y.end(), 0.0);
    } else {
      // The ranges overlap, so the copy runs from the end. Samples pushed past the end are lost
      // and the length stays: 10 ms moves everything by 480 samples.
      std::move_backward(y.begin(), y.end() - static_cast<std::ptrdiff_t>(dly), y.end());
      std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(dly), 0.0);
    }
  }
  std::vector<double> z = rng.normal(y.size());
  std::vector<float> out(y.size());
  for (std::size_t j = 0; j < y.size(); ++j)
    out[j] = static_cast<float>(std::clamp(y[j] + noise * z[j], -0.98, 0.98));
  return out;
}

}  // namespace autoprueba
