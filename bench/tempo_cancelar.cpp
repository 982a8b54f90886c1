// How soon the classic tracker's analysis notices a cancel, on a long song
// made in memory (clicks at 120 BPM over steady pink noise, 22050 Hz mono):
//   bench_tempo_cancelar [minutes, default 45]
// The analysis calls its check all along; the longest stretch between two
// calls (and from the start or to the end) is the longest a cancel can wait.
// Also the analysis time with no check at all, against the time with it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/audio/ruido_estable.h"
#include "audio/tempo/basico.h"

namespace {

using reloj = std::chrono::steady_clock;

double seg(reloj::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const double minutos = argc > 1 ? std::atof(argv[1]) : 45.0;
  const int sr = 22050;
  const auto n = static_cast<std::size_t>(minutos * 60.0 * sr);
  std::vector<float> x = kh_test::ruido_estable("rosa", -50.0, n, 7);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = std::fmod(static_cast<double>(i) / sr, 0.5);
    if (t < 0.03) x[i] += static_cast<float>(0.4 * std::sin(2 * 3.141592653589793 * 1000.0 * t) * std::exp(-60.0 * t));
  }
  std::printf("song: %.1f min\n", minutos);
  for (int vuelta = 0; vuelta < 2; ++vuelta) {
    auto t0 = reloj::now();
    const tempo::RitmoBasico sin = tempo::detectar_basico(x, sr);
    const double t_sin = seg(reloj::now() - t0);

    std::size_t llamadas = 0, donde = 0;
    double hueco = 0.0;
    t0 = reloj::now();
    auto antes = t0;
    const tempo::RitmoBasico con = tempo::detectar_basico(x, sr, [&] {
      const auto ahora = reloj::now();
      if (seg(ahora - antes) > hueco) donde = llamadas;
      hueco = std::max(hueco, seg(ahora - antes));
      antes = ahora;
      ++llamadas;
    });
    const auto fin = reloj::now();
    if (seg(fin - antes) > hueco) donde = llamadas;
    hueco = std::max(hueco, seg(fin - antes));
    std::printf("longest gap before check %zu\n", donde);
    std::printf("analysis without check %.2f s, with it %.2f s (%zu beats, same: %s); %zu checks, longest gap %.1f ms\n",
                t_sin, seg(fin - t0), con.beats.size(), con.beats == sin.beats ? "yes" : "no", llamadas,
                1000.0 * hueco);
  }
  return 0;
}
