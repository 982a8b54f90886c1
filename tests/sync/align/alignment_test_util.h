#pragma once
// Builders shared by the alignment tests: random fingerprints, varied test
// audio and readers that log their range reads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "media/audio_reader.h"
#include "sync/align/fingerprint.h"

namespace align::testing {

// Bands × cols of standard normal values clipped to ±6 (what a fingerprint of
// varied sound looks like to the comparison).
inline Fingerprint random_fp(std::size_t cols, std::uint32_t seed, std::size_t bands = 12) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(bands * cols);
  for (auto& x : v) x = std::clamp(nd(rng), -6.0f, 6.0f);
  return Fingerprint(bands, cols, std::move(v));
}

// Columns [c0, c1) of f copied into a fingerprint of its own.
inline Fingerprint copy_cols(const Fingerprint& f, std::size_t c0, std::size_t c1) {
  std::vector<float> v;
  for (std::size_t b = 0; b < f.bands(); ++b)
    for (std::size_t t = c0; t < c1; ++t) v.push_back(f.at(b, t));
  return Fingerprint(f.bands(), c1 - c0, std::move(v));
}

// Concatenates fingerprints of equal band count along time.
inline Fingerprint concat(const std::vector<Fingerprint>& parts) {
  std::size_t cols = 0;
  for (const auto& p : parts) cols += p.cols();
  const std::size_t bands = parts.front().bands();
  std::vector<float> v(bands * cols);
  std::size_t c0 = 0;
  for (const auto& p : parts) {
    for (std::size_t b = 0; b < bands; ++b)
      std::copy(p.row(b), p.row(b) + p.cols(), v.begin() + b * cols + c0);
    c0 += p.cols();
  }
  return Fingerprint(bands, cols, std::move(v));
}

// Audio at 8 kHz with onsets in every band: noise bursts of random length and
// level, tone blips and quiet gaps.
inline std::vector<float> varied_audio(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> x(n, 0.0f);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = 200 + static_cast<std::size_t>(u(rng) * 3000);
    const float gain = std::pow(10.0f, -2.5f * u(rng));
    const int kind = static_cast<int>(u(rng) * 3);
    const float f = 150.0f + 3000.0f * u(rng);
    for (std::size_t j = 0; j < len && i + j < n; ++j) {
      const float env = std::exp(-3.0f * static_cast<float>(j) / static_cast<float>(len));
      float s = 0.0f;
      if (kind == 0) s = nd(rng);
      else if (kind == 1) s = std::sin(6.2831853f * f * static_cast<float>(i + j) / 8000.0f);
      x[i + j] = gain * env * s + 0.001f * nd(rng);
    }
    i += len;
  }
  return x;
}

// Logs every range read (start, count) of the audio it wraps.
class LoggingReader final : public media::AudioReader {
 public:
  explicit LoggingReader(std::vector<float> d) : inner_(std::move(d)) {}
  std::size_t size() const override { return inner_.size(); }
  std::size_t read(std::size_t start, std::size_t count, float* out) const override {
    std::lock_guard<std::mutex> g(mu_);
    reads_.emplace_back(start, count);
    return inner_.read(start, count, out);
  }
  std::vector<std::pair<std::size_t, std::size_t>> reads() const {
    std::lock_guard<std::mutex> g(mu_);
    return reads_;
  }

 private:
  media::FloatAudio inner_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::size_t, std::size_t>> reads_;
};

}  // namespace align::testing
