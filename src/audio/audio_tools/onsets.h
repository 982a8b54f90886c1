#pragma once
// Onset-strength envelope: spectral flux of 24 log-compressed bands, with the
// local mean removed on longer signals, scaled to unit standard deviation.
// The magnitude spectrogram and its bin frequencies come back with it, so the
// key estimate, music-region detection, song recognition and the bar markers
// reuse one STFT. Row t of M belongs to envelope value t; frame t's window
// ends at sample t x hop, and the time in the sound it stands for is
// tiempo_de_frame(t).
#include <cstddef>
#include <span>
#include <vector>

#include "audio/audio_tools/comprobar.h"

namespace audio_tools {

// Magnitudes, `frames` rows (time order) of `bins` values, row-major.
struct Espectrograma {
  std::vector<float> datos;
  std::size_t frames = 0;
  std::size_t bins = 0;
  const float* row(std::size_t t) const { return datos.data() + t * bins; }
  float at(std::size_t t, std::size_t k) const { return datos[t * bins + k]; }
};

// Cosine similarity of rows t and t + 1 of M over the bins `bins`:
// ab / (sqrt(aa) * sqrt(bb) + 1e-9), summed in double. Sustained notes keep
// it high.
double _similitud_contigua(const Espectrograma& M, std::size_t t, std::span<const std::size_t> bins);

struct Onsets {
  // T = floor((len + n) / hop) + 2 non-negative values of unit standard
  // deviation. When the local mean is not removed (T <= 3 windows) the values
  // are rounded to 32-bit floats, as the shorter road computes them.
  std::vector<double> env;
  double fps = 0.0;  // sr / hop, not rounded (43.06640625 at 22050 Hz)
  Espectrograma M;   // T x (n/2 + 1) magnitudes of _stft
  std::vector<double> f;  // bin frequencies i * sr / n
};

// The time in seconds that envelope frame t (at fps frames a second) stands
// for. Frame t's window ends where frame t + 1's begins to differ, at sample
// t x hop: the rise it reports comes with the hop of samples new to it, so
// an onset it shows lies in [(t - 1) / fps, t / fps), and the frame stands
// for the middle of that hop. The log-compressed flux jumps as soon as an
// onset enters the window, not when it reaches the window's centre.
inline double tiempo_de_frame(double t, double fps) { return (t - 0.5) / fps; }

// m: mono signal at rate sr; n: frame length (even), hop: frame step.
// Bands: 25 geometric edges from 40 Hz to min(8000, sr/2 - 1), each band the
// bins with lower <= f < upper. Flux of ln(1 + 100 * band sums); when T is
// more than three windows of w = floor(sr / hop) frames, the mean of the w
// frames from t - floor(w/2) on (outside frames count as 0, always divided by
// w) is subtracted; negative values become 0. An empty signal gives 6 zeros.
// Throws std::invalid_argument for an odd or zero n or a zero hop.
// comprobar is called between frames now and then.
Onsets _onsets(std::span<const float> m, double sr, std::size_t n = 2048, std::size_t hop = 512,
               const Comprobar& comprobar = {});

}  // namespace audio_tools
