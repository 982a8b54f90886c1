#pragma once
// The synthetic wedding sound: speech-like syllables with exact silence
// between them, and the way one microphone hears it in a room (delay, diffuse
// echo, white noise). Both are pure functions of their arguments and of the
// caller's seeded generator, so a seed always gives the same files.
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace autoprueba {

inline constexpr int FS = 48000;
inline constexpr double TOTAL = 330.0;

// The caller's seeded generator. Every draw advances it.
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  // Uniform in [0, 1).
  double random();
  // Uniform in [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * random(); }
  // n standard normal numbers.
  std::vector<double> normal(std::size_t n);

 private:
  std::mt19937_64 g_;
  std::normal_distribution<double> nd_{0.0, 1.0};
};

// TOTAL seconds of syllables at FS, peak 0.7 of full scale.
std::vector<float> _scene(Rng& rng);

// What one microphone records of x: direct sound delayed by delay_ms, an echo
// drr_db below it, white noise of standard deviation `noise`, clipped to
// +-0.98. Same length as x.
std::vector<float> _room(std::span<const float> x, Rng& rng, double delay_ms, double noise,
                         double drr_db);

}  // namespace autoprueba
