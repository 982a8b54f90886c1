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
// Then soft passages: each instrument's tune of 36 s with a soft intro (the
// first 12 s), a quiet verse (12-24 s), a fade-in (over the first 12 s) or a
// fade-out (over the last 12 s), 12, 20 or 30 dB under the rest; per case
// the share of the true beats in the soft part that have a beat within 70 ms,
// and the median offset there, for three rules of where the music plays:
// "sin piso" (the level against the loud parts alone), "piso" (any quietest
// second 20 dB under the loud parts taken as a noise floor, music rising
// 6 dB over it) and the program's own rule, which takes only a steady floor.
// The first two are kept here alone, to compare against.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include <chrono>
#include <limits>
#include <optional>

#include "../tests/audio/piezas_midi.h"
#include "audio/audio_tools/frames.h"
#include "audio/audio_tools/golpes.h"
#include "audio/audio_tools/mono22.h"
#include "audio/audio_tools/onsets.h"
#include "audio/audio_tools/tempo.h"
#include "audio/tempo/basico.h"
#include "core/numeric.h"

namespace {

double ms(double s) { return 1000.0 * s; }

// The earlier rules of where the music plays, for comparison: the level
// against the loud parts alone, and with any quietest second 20 dB under the
// loud parts taken as a noise floor.
std::optional<audio_tools::Sonando> donde_suena_antes(const audio_tools::Onsets& o, bool con_piso) {
  const std::size_t T = o.M.frames;
  std::vector<double> energia(T, 0.0), sonoras;
  for (std::size_t t = 0; t < T; ++t) {
    const float* fila = o.M.row(t);
    double e = 0.0;
    for (std::size_t k = 0; k < o.M.bins; ++k) e += static_cast<double>(fila[k]) * fila[k];
    energia[t] = e;
    if (e > 0.0) sonoras.push_back(e);
  }
  if (sonoras.empty()) return std::nullopt;
  const double n = 2.0 * static_cast<double>(o.M.bins - 1);
  const double suelo = n * n / 4.0 * std::pow(10.0, audio_tools::SUELO_DBFS / 10.0);
  const double alto = core::percentile(std::span<const double>(sonoras), 95.0);
  double umbral = std::max(suelo, alto * std::pow(10.0, -40.0 / 10.0));
  std::vector<double> acum(T + 1, 0.0);
  std::vector<std::size_t> ceros(T + 1, 0);
  for (std::size_t t = 0; t < T; ++t) {
    acum[t + 1] = acum[t] + energia[t];
    ceros[t + 1] = ceros[t] + (energia[t] > 0.0 ? 0 : 1);
  }
  if (con_piso) {
    const auto s1 = static_cast<std::size_t>(std::max(1.0, std::round(o.fps)));
    double piso = std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t + s1 <= T; ++t)
      if (ceros[t + s1] == ceros[t]) piso = std::min(piso, (acum[t + s1] - acum[t]) / static_cast<double>(s1));
    if (piso <= alto * std::pow(10.0, -20.0 / 10.0)) umbral = std::max(umbral, piso * std::pow(10.0, 6.0 / 10.0));
  }
  const auto k = static_cast<std::size_t>(std::max(1.0, std::round(0.2 * o.fps)));
  auto suena = [&](std::size_t t) {
    if (!(energia[t] >= umbral)) return false;
    const std::size_t a = t > k ? t - k : 0, b = std::min(T, t + k + 1);
    return (acum[b] - acum[a]) / static_cast<double>(b - a) >= umbral;
  };
  audio_tools::Sonando s;
  while (s.desde < T && !suena(s.desde)) ++s.desde;
  if (s.desde == T) return std::nullopt;
  s.hasta = T - 1;
  while (!suena(s.hasta)) --s.hasta;
  return s;
}

// The classic tracker's beats in x with one of the three rules (0: without a
// floor, 1: any floor, 2: the program's).
std::vector<double> golpes_con_regla(const std::vector<float>& x, double sr, int regla) {
  using namespace audio_tools;
  const SenalMono m = _mono22(Buffer::interleaved(std::vector<float>(x.begin(), x.end()), 1), sr);
  const Onsets o = _onsets(m.m, m.sr2);
  const std::optional<Sonando> suena = regla == 2 ? _donde_suena(o) : donde_suena_antes(o, regla == 1);
  if (!suena) return {};
  const double bpm = _tempo(o.env, o.fps).bpm;
  return golpes_en_el_sonido(_beats(o.env, o.fps, bpm, 100.0, suena), o.fps, m.m, m.sr2);
}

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

  // Soft passages.
  const char* const reglas[3] = {"sin piso", "piso", "programa"};
  std::printf("\nsoft passages: share of the soft part's true beats marked within 70 ms (median offset, ms)\n");
  std::printf("%-9s %-8s %4s %20s %20s %20s\n", "tune", "passage", "dB", reglas[0], reglas[1], reglas[2]);
  std::size_t marcados[3] = {0, 0, 0}, total = 0;
  double segundos[3] = {0.0, 0.0, 0.0}, peor_intro = 1.0;
  for (const std::string ins : {"piano", "guitarra", "cuerdas", "banda"}) {
    for (const double bpm : {96.0, 124.0}) {
      const kh_test::PiezaMidi p = kh_test::pieza_gm(ins, bpm, 36.0);
      std::vector<float> x = kh_test::renderizar(p, dir + "/bench_pieza", sr);
      x.resize(36 * sr, 0.0f);
      for (const char* paso : {"intro", "verso", "entrada", "salida"}) {
        const std::string tramo = paso;
        // The soft part, in seconds, and the gain in dB at time t for a depth of db.
        const double desde = tramo == "verso" ? 12.0 : tramo == "salida" ? 24.0 : 0.0, hasta = desde + 12.0;
        for (const double db : {12.0, 20.0, 30.0}) {
          auto ganancia = [&](double t) {
            if (t < desde || t >= hasta) return 0.0;
            if (tramo == "entrada") return -db * (1.0 - t / 12.0);
            if (tramo == "salida") return -db * (t - 24.0) / 12.0;
            return -db;
          };
          std::vector<float> y = x;
          for (std::size_t i = 0; i < y.size(); ++i)
            y[i] = static_cast<float>(y[i] * std::pow(10.0, ganancia(static_cast<double>(i) / sr) / 20.0));
          std::vector<double> verdad;
          for (const double v : p.golpes)
            if (v >= desde && v < hasta) verdad.push_back(v + lat);
          total += verdad.size();
          std::printf("%-9s %-8s %4.0f", ins.c_str(), paso, db);
          for (int r = 0; r < 3; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::vector<double> g = golpes_con_regla(y, sr, r);
            segundos[r] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::vector<double> off;
            for (const double v : verdad) {
              double d = 1e9;
              for (const double b : g)
                if (std::fabs(b - v) < std::fabs(d)) d = b - v;
              if (std::fabs(d) <= 0.070) off.push_back(d);
            }
            marcados[r] += off.size();
            const double parte = static_cast<double>(off.size()) / static_cast<double>(verdad.size());
            if (r == 2 && tramo == "intro") peor_intro = std::min(peor_intro, parte);
            std::printf("   %3zu/%-3zu %5.1f ms", off.size(), verdad.size(), off.empty() ? 0.0 : ms(core::median(off)));
          }
          std::printf("\n");
        }
      }
    }
  }
  std::printf("%-23s", "all");
  for (int r = 0; r < 3; ++r) std::printf("   %3zu/%-3zu %8s", marcados[r], total, "");
  std::printf("\nleast marked soft intro (programa): %.0f %%\n", 100.0 * peor_intro);
  std::printf("analysis time over the soft cases: sin piso %.2f s, piso %.2f s, programa %.2f s\n", segundos[0],
              segundos[1], segundos[2]);
  return 0;
}
