#pragma once
// Real FFTs over FFTW3 with numpy's conventions: rfft of n real values gives
// n/2+1 bins, unnormalised; irfft(X, n) includes the 1/n factor. Plans are
// cached per size; planning is serialised (FFTW's planner is not thread-safe).
#include <complex>
#include <span>
#include <vector>

namespace core::fft {

std::vector<std::complex<float>> rfft(std::span<const float> x, std::size_t n = 0);
std::vector<std::complex<double>> rfft(std::span<const double> x, std::size_t n = 0);
// n: output length (default 2*(bins-1)).
std::vector<float> irfft(std::span<const std::complex<float>> X, std::size_t n = 0);
std::vector<double> irfft(std::span<const std::complex<double>> X, std::size_t n = 0);

// In-place variants into caller buffers (out must hold n/2+1 or n values).
void rfft_into(const float* x, std::size_t n, std::complex<float>* out);
void rfft_into(const double* x, std::size_t n, std::complex<double>* out);
void irfft_into(const std::complex<float>* X, std::size_t n, float* out);
void irfft_into(const std::complex<double>* X, std::size_t n, double* out);

// numpy.fft.rfftfreq(n, d)
std::vector<double> rfftfreq(std::size_t n, double d = 1.0);

}  // namespace core::fft
