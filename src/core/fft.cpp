#include "core/fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace core::fft {

namespace {

// FFTW's planner is not thread-safe; execution of an existing plan on new
// arrays is. Plans are made once per (kind, size) and kept for the process.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

constexpr unsigned kFlags = FFTW_ESTIMATE | FFTW_UNALIGNED;

template <class Plan, class Make>
Plan get_shared_plan(std::map<std::size_t, Plan>& cache, std::size_t n, Make make) {
  std::lock_guard<std::mutex> g(planner_mutex());
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Plan p = make();
  if (!p) throw std::runtime_error("no se pudo preparar la FFT");
  cache.emplace(n, p);
  return p;
}

template <class Plan, class Make>
Plan get_plan(std::map<std::size_t, Plan>& cache, std::size_t n, Make make) {
  // Plans live for the whole process, so each thread may remember the ones it
  // used and skip the shared lock on later calls.
  thread_local std::map<const void*, std::map<std::size_t, Plan>> mine;
  auto& local = mine[&cache];
  if (auto it = local.find(n); it != local.end()) return it->second;
  Plan p = get_shared_plan(cache, n, make);
  local.emplace(n, p);
  return p;
}


fftwf_plan plan_r2c_f(std::size_t n) {
  static std::map<std::size_t, fftwf_plan> cache;
  return get_plan(cache, n, [n] {
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, kFlags);
    fftwf_free(in);
    fftwf_free(out);
    return p;
  });
}

fftwf_plan plan_c2r_f(std::size_t n) {
  static std::map<std::size_t, fftwf_plan> cache;
  return get_plan(cache, n, [n] {
    fftwf_complex* in = fftwf_alloc_complex(n / 2 + 1);
    float* out = fftwf_alloc_real(n);
    fftwf_plan p = fftwf_plan_dft_c2r_1d(static_cast<int>(n), in, out, kFlags);
    fftwf_free(in);
    fftwf_free(out);
    return p;
  });
}

fftw_plan plan_r2c_d(std::size_t n) {
  static std::map<std::size_t, fftw_plan> cache;
  return get_plan(cache, n, [n] {
    double* in = fftw_alloc_real(n);
    fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
    fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, kFlags);
    fftw_free(in);
    fftw_free(out);
    return p;
  });
}

fftw_plan plan_c2r_d(std::size_t n) {
  static std::map<std::size_t, fftw_plan> cache;
  return get_plan(cache, n, [n] {
    fftw_complex* in = fftw_alloc_complex(n / 2 + 1);
    double* out = fftw_alloc_real(n);
    fftw_plan p = fftw_plan_dft_c2r_1d(static_cast<int>(n), in, out, kFlags);
    fftw_free(in);
    fftw_free(out);
    return p;
  });
}

}  // namespace

void rfft_into(const float* x, std::size_t n, std::complex<float>* out) {
  if (n == 0) return;
  fftwf_execute_dft_r2c(plan_r2c_f(n), const_cast<float*>(x),
                        reinterpret_cast<fftwf_complex*>(out));
}

void rfft_into(const double* x, std::size_t n, std::complex<double>* out) {
  if (n == 0) return;
  fftw_execute_dft_r2c(plan_r2c_d(n), const_cast<double*>(x),
                       reinterpret_cast<fftw_complex*>(out));
}

void irfft_into(const std::complex<float>* X, std::size_t n, float* out) {
  if (n == 0) return;
  // c2r destroys its input, so it works on a copy.
  thread_local std::vector<std::complex<float>> tmp;
  tmp.assign(X, X + n / 2 + 1);
  fftwf_execute_dft_c2r(plan_c2r_f(n), reinterpret_cast<fftwf_complex*>(tmp.data()), out);
  if (tmp.capacity() > (1u << 22)) std::vector<std::complex<float>>().swap(tmp);
  const float s = 1.0f / static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) out[i] *= s;
}

void irfft_into(const std::complex<double>* X, std::size_t n, double* out) {
  if (n == 0) return;
  thread_local std::vector<std::complex<double>> tmp;
  tmp.assign(X, X + n / 2 + 1);
  fftw_execute_dft_c2r(plan_c2r_d(n), reinterpret_cast<fftw_complex*>(tmp.data()), out);
  if (tmp.capacity() > (1u << 22)) std::vector<std::complex<double>>().swap(tmp);
  const double s = 1.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) out[i] *= s;
}

namespace {

template <class T>
std::vector<std::complex<T>> rfft_impl(std::span<const T> x, std::size_t n) {
  if (n == 0) n = x.size();
  if (n == 0) throw std::invalid_argument("FFT de longitud 0");
  std::vector<T> in(n, T(0));
  std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(std::min(n, x.size())), in.begin());
  std::vector<std::complex<T>> out(n / 2 + 1);
  rfft_into(in.data(), n, out.data());
  return out;
}

template <class T>
std::vector<T> irfft_impl(std::span<const std::complex<T>> X, std::size_t n) {
  if (n == 0) n = X.empty() ? 0 : 2 * (X.size() - 1);
  if (n == 0) throw std::invalid_argument("FFT de longitud 0");
  // numpy crops or zero-pads the spectrum to n/2+1 bins.
  std::vector<std::complex<T>> in(n / 2 + 1, std::complex<T>(0));
  std::copy(X.begin(), X.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), X.size())), in.begin());
  // numpy ignores the imaginary part of DC and (for even n) Nyquist; so does c2r.
  std::vector<T> out(n);
  irfft_into(in.data(), n, out.data());
  return out;
}

}  // namespace

std::vector<std::complex<float>> rfft(std::span<const float> x, std::size_t n) { return rfft_impl(x, n); }
std::vector<std::complex<double>> rfft(std::span<const double> x, std::size_t n) { return rfft_impl(x, n); }
std::vector<float> irfft(std::span<const std::complex<float>> X, std::size_t n) { return irfft_impl(X, n); }
std::vector<double> irfft(std::span<const std::complex<double>> X, std::size_t n) { return irfft_impl(X, n); }

std::vector<double> rfftfreq(std::size_t n, double d) {
  std::vector<double> f(n / 2 + 1);
  const double val = 1.0 / (static_cast<double>(n) * d);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<double>(i) * val;
  return f;
}

}  // namespace core::fft
