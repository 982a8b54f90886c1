#include "audio/audio_tools/kweight.h"

#include <cmath>
#include <numbers>

namespace audio_tools {

namespace {
constexpr double kFc = 1681.974450955533;
constexpr double kQ = 0.7071752369554196;
constexpr double kVh = 1.5848647011308556;
constexpr double kVb = 1.2587209302325617;
constexpr double kFc2 = 38.13547087602444;
constexpr double kQ2 = 0.5003270373238773;
}  // namespace

std::complex<double> _biquad_resp(const std::array<double, 3>& b, const std::array<double, 3>& a, double f,
                                  double sr) {
  const std::complex<double> z = std::exp(std::complex<double>(0.0, -2.0 * std::numbers::pi) * f / sr);
  return (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z);
}

std::vector<std::complex<double>> _biquad_resp(const std::array<double, 3>& b, const std::array<double, 3>& a,
                                               std::span<const double> f, double sr) {
  std::vector<std::complex<double>> r(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) r[i] = _biquad_resp(b, a, f[i], sr);
  return r;
}

SeccionesK secciones_k(double sr) {
  SeccionesK s;
  const double K = std::tan(std::numbers::pi * kFc / sr);
  const double a0 = 1.0 + K / kQ + K * K;
  s.b1 = {(kVh + kVb * K / kQ + K * K) / a0, 2.0 * (K * K - kVh) / a0, (kVh - kVb * K / kQ + K * K) / a0};
  s.a1 = {1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / kQ + K * K) / a0};
  const double K2 = std::tan(std::numbers::pi * kFc2 / sr);
  const double a02 = 1.0 + K2 / kQ2 + K2 * K2;
  // The high-pass numerator is deliberately left unnormalised (gain a02 at Nyquist).
  s.b2 = {1.0, -2.0, 1.0};
  s.a2 = {1.0, 2.0 * (K2 * K2 - 1.0) / a02, (1.0 - K2 / kQ2 + K2 * K2) / a02};
  return s;
}

double _kweight(double f, double sr) {
  const SeccionesK s = secciones_k(sr);
  const double m = std::abs(_biquad_resp(s.b1, s.a1, f, sr) * _biquad_resp(s.b2, s.a2, f, sr));
  return m * m;
}

std::vector<double> _kweight(std::span<const double> f, double sr) {
  const SeccionesK s = secciones_k(sr);
  std::vector<double> r(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double m = std::abs(_biquad_resp(s.b1, s.a1, f[i], sr) * _biquad_resp(s.b2, s.a2, f[i], sr));
    r[i] = m * m;
  }
  return r;
}

}  // namespace audio_tools
