// Where the classic tracker puts its beats against the notes' starts, on
// music of General MIDI instruments rendered by fluidsynth and on a sweep of
// click tracks:
//   bench_tempo_golpes_instrumentos [work folder]
// Per tune: the median and 10th/90th percentiles of (beat - the nearest note
// start on the beat) over the beats within 70 ms of one, and the F-measure at
// +-20 ms. The truth is the MIDI times plus fluidsynth's own delay, measured
// once. Then the clicks at every whole tempo from 90 to 150 BPM: how many
// tracks have every beat within 10 ms of a click and every click but the
// first with a beat, and the largest distance seen.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "../tests/audio/piezas_midi.h"
#include "audio/tempo/basico.h"
#include "core/numeric.h"

namespace {

double ms(double s) { return 1000.0 * s; }

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const int sr = 44100;
  const double lat = kh_test::latencia_fluidsynth(dir + "/bench_latencia", sr);
  std::printf("fluidsynth delay: %.2f ms\n\n", ms(lat));
  std::printf("%-10s %5s %6s %10s %8s %8s %7s\n", "tune", "BPM", "beats", "median ms", "p10 ms", "p90 ms", "F@20ms");
  std::vector<double> todos, efes;
  for (const std::string& ins : kh_test::instrumentos_gm()) {
    for (const double bpm : {84.0, 103.0, 121.0, 138.0}) {
      const kh_test::PiezaMidi p = kh_test::pieza_gm(ins, bpm, 24.0);
      const std::vector<float> x = kh_test::renderizar(p, dir + "/bench_pieza", sr);
      std::vector<double> verdad = p.golpes;
      for (double& v : verdad) v += lat;
      const tempo::RitmoBasico r = tempo::detectar_basico(x, sr);
      const std::vector<double> e = kh_test::errores_golpes(r.beats, verdad);
      todos.insert(todos.end(), e.begin(), e.end());
      efes.push_back(kh_test::f_medida(r.beats, verdad));
      std::printf("%-10s %5.0f %6zu %10.1f %8.1f %8.1f %7.3f\n", ins.c_str(), bpm, r.beats.size(),
                  ms(core::median(e)), ms(core::percentile(e, 10.0)), ms(core::percentile(e, 90.0)), efes.back());
    }
  }
  double fm = 0.0;
  for (const double f : efes) fm += f;
  std::printf("%-10s %5s %6zu %10.1f %8.1f %8.1f %7.3f\n\n", "all", "", todos.size(), ms(core::median(todos)),
              ms(core::percentile(todos, 10.0)), ms(core::percentile(todos, 90.0)),
              fm / static_cast<double>(efes.size()));

  // The click sweep: a 1-kHz tick of 30 ms on every beat from 0.25 s, a
  // 70-Hz thump on every fourth.
  int exactas = 0, n = 0;
  double peor = 0.0;
  for (int bpm = 90; bpm <= 150; ++bpm, ++n) {
    const double periodo = 60.0 / bpm, inicio = 0.25, seg = 12.0;
    std::vector<float> x(static_cast<std::size_t>(seg * 22050.0));
    std::vector<double> clics;
    for (double t = inicio; t < seg; t += periodo) clics.push_back(t);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double t = static_cast<double>(i) / 22050.0 - inicio;
      if (t < 0.0) continue;
      const auto k = static_cast<int64_t>(std::floor(t / periodo));
      const double d = t - static_cast<double>(k) * periodo;
      double v = 0.0;
      if (d < 0.03) v += 0.4 * std::sin(2 * std::numbers::pi * 1000.0 * d) * std::exp(-60.0 * d);
      if (k % 4 == 0 && d < 0.15) v += 0.5 * std::sin(2 * std::numbers::pi * 70.0 * d) * std::exp(-15.0 * d);
      x[i] = static_cast<float>(v);
    }
    const tempo::RitmoBasico r = tempo::detectar_basico(x, 22050.0);
    bool bien = true;
    std::size_t cerca = 0;
    for (const double g : r.beats) {
      double d = 1e9;
      for (const double c : clics) d = std::min(d, std::fabs(g - c));
      peor = std::max(peor, d);
      bien = bien && d <= 0.010;
      cerca += d <= 0.010;
    }
    if (bien && cerca + 1 >= clics.size()) ++exactas;
  }
  std::printf("clicks 90-150 BPM: %d of %d exact, largest distance %.1f ms\n", exactas, n, ms(peor));
  return 0;
}
