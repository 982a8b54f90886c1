#pragma once
// Power response of the K-weighting filter of ITU-R BS.1770 (a high shelf and
// a high-pass, each a second-order section), designed for the sample rate in
// use. Loudness measurement weights block spectra with it instead of running a
// filter over the samples.
#include <array>
#include <complex>
#include <span>
#include <vector>

namespace audio_tools {

// Complex response (b0 + b1 z + b2 z^2) / (a0 + a1 z + a2 z^2), z = exp(-2 pi i f / sr).
std::vector<std::complex<double>> _biquad_resp(const std::array<double, 3>& b, const std::array<double, 3>& a,
                                               std::span<const double> f, double sr);
std::complex<double> _biquad_resp(const std::array<double, 3>& b, const std::array<double, 3>& a, double f,
                                  double sr);

// The two sections at a sample rate: stage 1 (shelf) and stage 2 (high-pass).
struct SeccionesK {
  std::array<double, 3> b1, a1, b2, a2;
};
SeccionesK secciones_k(double sr);

// |H1(f) H2(f)|^2, a power ratio (not dB), at every frequency.
std::vector<double> _kweight(std::span<const double> f, double sr);
double _kweight(double f, double sr);

}  // namespace audio_tools
