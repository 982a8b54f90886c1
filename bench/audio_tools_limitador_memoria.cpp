// Peak memory of the true-peak limiter on a long stereo recording at 48 kHz
// (one hour by default), with loud hits every few seconds so that it works:
//   entero   the whole recording in memory, limited in one call;
//   bloques  the recording made and limited block by block through the
//            streaming limiter, nothing of it held whole.
// Prints the time taken and the process's peak resident memory, before the
// limiter ran and at the end. Target for "bloques": under 100 MB.
//   bench_audio_tools_limitador_memoria [entero|bloques] [hours]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_tools/limitador.h"

namespace {

constexpr double SR = 48000.0;

long pico_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Frames [s, s + m) of the material into out (interleaved stereo).
void material(std::size_t s, std::size_t m, float* out) {
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t k = s + i;
    const double t = static_cast<double>(k) / SR;
    const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * t / 97.0);
    // A full-scale hit of 2 ms every 3.7 s.
    const double golpe = (k % 177600) < 96 ? 3.0 : 1.0;
    out[2 * i] = static_cast<float>(0.3 * golpe * env * std::sin(2 * std::numbers::pi * 440.0 * t));
    out[2 * i + 1] = static_cast<float>(0.3 * golpe * env * std::sin(2 * std::numbers::pi * 659.25 * t));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string modo = argc > 1 ? argv[1] : "bloques";
  const double horas = argc > 2 ? std::stod(argv[2]) : 1.0;
  const auto frames = static_cast<std::size_t>(horas * 3600 * SR);
  double suma = 0.0;  // keeps the output alive
  std::chrono::steady_clock::time_point t0;
  long antes_kb = 0;

  if (modo == "entero") {
    audio_tools::Buffer x;
    x.channels = 2;
    x.frames = frames;
    x.data.resize(2 * frames);
    for (std::size_t s = 0; s < frames; s += 48000) material(s, std::min<std::size_t>(48000, frames - s), &x.data[2 * s]);
    antes_kb = pico_rss_kb();
    t0 = std::chrono::steady_clock::now();
    const audio_tools::Buffer y = audio_tools::limitar(x, SR);
    for (std::size_t i = 0; i < y.data.size(); i += 4096) suma += y.data[i];
  } else if (modo == "bloques") {
    antes_kb = pico_rss_kb();
    t0 = std::chrono::steady_clock::now();
    audio_tools::Limitador lim(2, SR);
    const std::size_t B = 30 * 48000;
    std::vector<float> x(2 * B), y;
    for (std::size_t s = 0; s < frames; s += B) {
      const std::size_t m = std::min(B, frames - s);
      material(s, m, x.data());
      y.clear();
      lim.procesar(std::span<const float>(x.data(), 2 * m), y);
      for (std::size_t i = 0; i < y.size(); i += 4096) suma += y[i];
    }
    y.clear();
    lim.terminar(y);
    for (std::size_t i = 0; i < y.size(); i += 4096) suma += y[i];
  } else {
    std::fprintf(stderr, "usage: %s [entero|bloques] [hours]\n", argv[0]);
    return 2;
  }
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s: %.2f h of stereo at 48 kHz limited in %.1f s (checksum %.3f)\n", modo.c_str(), horas, segundos,
              suma);
  std::printf("peak RSS before limiting: %.1f MB; at the end: %.1f MB\n", antes_kb / 1024.0,
              pico_rss_kb() / 1024.0);
  return 0;
}
