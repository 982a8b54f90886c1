#pragma once
// Signal makers and measurements shared by the toolkit's tests.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_tools/frames.h"
#include "core/paths.h"

namespace audio_tools::prueba {

inline std::vector<float> seno(double hz, double sr, std::size_t n, double amp = 1.0, double fase = 0.0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sr + fase));
  return v;
}

inline std::vector<float> ruido_blanco(std::size_t n, double amp, unsigned semilla) {
  std::mt19937 g(semilla);
  std::uniform_real_distribution<double> d(-amp, amp);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(d(g));
  return v;
}

// Complex amplitude of the hz component over samples [a, b): the projection
// onto exp(-i w t), so gain and phase of a filtered sine can be compared.
inline std::complex<double> componente(const std::vector<float>& v, double hz, double sr, std::size_t a,
                                       std::size_t b) {
  std::complex<double> acc = 0.0;
  for (std::size_t i = a; i < b; ++i)
    acc += static_cast<double>(v[i]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(i) / sr);
  return acc * (2.0 / static_cast<double>(b - a));
}

struct CarpetaTemporal {
  std::string ruta = core::make_temp_dir("kh_audio_tools_test_");
  ~CarpetaTemporal() { core::remove_tree(ruta); }
  std::string operator/(const std::string& nombre) const { return ruta + "/" + nombre; }
};

inline void escribir_f32(const std::string& ruta, const std::vector<float>& v) {
  FILE* f = std::fopen(ruta.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + ruta);
  std::size_t w = std::fwrite(v.data(), sizeof(float), v.size(), f);
  if (std::fclose(f) != 0 || w != v.size()) throw std::runtime_error("short write " + ruta);
}

// A disk-backed view over a headerless interleaved float file, opened per
// read; it counts what it is asked for.
class VistaF32 final : public FrameSource {
 public:
  VistaF32(std::string ruta, int canales, std::size_t frames) : ruta_(std::move(ruta)), ch_(canales), n_(frames) {}
  std::size_t frames() const override { return n_; }
  int channels() const override { return ch_; }
  void read(std::size_t start, std::size_t n, float* out) const override {
    if (start > n_ || n > n_ - start) throw std::out_of_range("VistaF32: range past the end");
    ++lecturas;
    int fd = ::open(ruta_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + ruta_);
    const std::size_t bytes = n * ch_ * sizeof(float);
    std::size_t got = 0;
    while (got < bytes) {
      ssize_t r = ::pread(fd, reinterpret_cast<char*>(out) + got, bytes - got,
                          static_cast<off_t>(start * ch_ * sizeof(float) + got));
      if (r <= 0) {
        ::close(fd);
        throw std::runtime_error("short read " + ruta_);
      }
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
  }
  void read_channel(std::size_t start, std::size_t n, int channel, float* out) const override {
    frames_leidos += n;
    mayor_lectura = std::max(mayor_lectura, n);
    FrameSource::read_channel(start, n, channel, out);
  }
  mutable std::size_t lecturas = 0;  // interleaved reads
  mutable std::size_t frames_leidos = 0;
  mutable std::size_t mayor_lectura = 0;

 private:
  std::string ruta_;
  int ch_;
  std::size_t n_;
};

}  // namespace audio_tools::prueba
