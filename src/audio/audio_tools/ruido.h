#pragma once
// Stationary-noise reduction: a noise profile from the quietest frames, and a
// decision-directed Wiener gain against it with a gain floor and a
// fourth-order high-pass magnitude curve, applied per bin in the STFT domain
// (zero phase, no delay, exactly as many samples out as in).
#include <cstddef>
#include <span>
#include <vector>

#include "audio/audio_tools/frames.h"

namespace audio_tools {

// Factor on the profile's noise power before signal and noise are compared.
inline constexpr double NOISE_BETA = 1.4;
// Weight of the previous frame in the decision-directed a-priori SNR.
inline constexpr double DD_ALPHA = 0.95;

// Frame length that limpiar uses at a sample rate (its profile must match).
inline std::size_t limpiar_n(double sr) { return sr <= 50000.0 ? 2048 : 4096; }

// Noise profile: mean power |S|^2 per bin (n/2 + 1 values) of the
// max(8, int(0.12 * frames)) quietest STFT frames of the channel mean, plus
// 1e-12. sr is accepted for symmetry with the other tools and not used.
std::vector<float> perfil_ruido(const Buffer& x, double sr, std::size_t n = 2048);
std::vector<float> perfil_ruido(std::span<const float> mono, double sr, std::size_t n = 2048);

// The per-channel kernel of limpiar for one block (margins included).
struct NucleoRuido {
  std::size_t n = 2048;
  std::size_t hop = 512;
  std::vector<float> perfil;  // n/2 + 1 noise powers
  std::vector<double> hp;     // n/2 + 1 high-pass weights; empty means 1.0
  double floor = 1.0;         // lowest Wiener gain (amplitude)
  std::vector<float> operator()(std::span<const float> c) const;
};

// High-pass weights 1 / sqrt(1 + (graves_hz / max(f, 1))^8) at the bins of an
// n-point FFT; empty (a constant 1.0) when graves_hz is 0.
std::vector<double> curva_graves(double sr, std::size_t n, double graves_hz);

// Noise reduction of every channel, in 60-s blocks with 2-s margins. `perfil`
// empty: estimated from x itself. A profile must hold limpiar_n(sr)/2 + 1
// values (std::invalid_argument otherwise). Returns x's shape.
Buffer limpiar(const Buffer& x, double sr, double reduccion_db = 12.0, double graves_hz = 80.0,
               std::span<const float> perfil = {});

}  // namespace audio_tools
