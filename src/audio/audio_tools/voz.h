#pragma once
// Voice presence: a gentle zero-phase equaliser that lifts the presence range
// around 3.2 kHz and lowers the "mud" around 300 Hz, one fixed real gain per
// STFT bin (n = 4096 at every rate), channel by channel and in blocks.
#include <span>
#include <vector>

#include "audio/audio_tools/frames.h"

namespace audio_tools {

// A Gaussian bell over log-frequency: db at fc, a standard deviation of 1/q
// octaves, 0 dB far away; one linear amplitude gain per frequency in f (the
// bin at 0 Hz is taken at 1 Hz).
std::vector<double> campana(std::span<const double> f, double fc, double q, double db);

// The gain curve of realzar_voz at the bins of a 4096-point FFT at sr.
std::vector<double> curva_voz(double sr, double presencia_db = 3.0, double barro_db = -2.0);

// Per-channel kernel: every STFT frame multiplied by the same curve H.
struct NucleoVoz {
  std::vector<double> H;  // 2049 gains
  std::vector<float> operator()(std::span<const float> c) const;
};

// Presence lift and mud cut; the output is neither clipped nor limited.
Buffer realzar_voz(const Buffer& x, double sr, double presencia_db = 3.0, double barro_db = -2.0);

}  // namespace audio_tools
