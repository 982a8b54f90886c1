// Key and beats of the music analysis record against known truth, on a set
// of pieces generated here (no external program): plucked triads with three
// harmonics, a bass and a melody in all twelve keys of both modes, 66 to 168
// BPM in 4/4 and 3/4, some with drums, some with noise over them, some framed
// by silence. Prints one line per piece, then the MIREX weighted key score
// (1 right, 0.5 a fifth away, 0.3 relative, 0.2 parallel) and the beat
// F-measure within 70 ms and within 20 ms, the count of beats found outside
// the music, and the limiter's time (best of three) on a minute of loud and
// of quiet stereo at 48 kHz:
//   bench_audio_tools_tonalidad_golpes [pieces (default 48)]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_tools/limitador.h"
#include "audio/audio_tools/musica.h"

namespace {

constexpr double SR = 22050.0;
constexpr double PI = std::numbers::pi;

// Deterministic noise in [-1, 1).
double azar(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0;
}

double hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

struct Pieza {
  std::vector<float> m;
  std::vector<double> golpes;  // true beat times, s
  int tonica = 0;
  bool mayor = true;
  double bpm = 0.0;
  int compas = 4;
  std::string tipo;
};

// A note from t0 on: `arm` harmonics of decreasing strength, plucked (fast
// attack, exponential decay) or held (slow attack, steady).
void nota(std::vector<double>& y, double t0, double dur, double f, double amp, int arm, bool pulsada) {
  const auto a = static_cast<std::size_t>(std::max(0.0, t0) * SR);
  const auto b = std::min(y.size(), static_cast<std::size_t>((t0 + dur) * SR));
  for (std::size_t i = a; i < b; ++i) {
    const double d = static_cast<double>(i) / SR - t0;
    double env = pulsada ? std::exp(-3.0 * d) * std::min(1.0, d / 0.004) : std::min(1.0, d / 0.08);
    env *= std::min(1.0, (t0 + dur - static_cast<double>(i) / SR) / 0.01);
    double v = 0.0;
    for (int h = 1; h <= arm; ++h) v += std::sin(2 * PI * f * h * d) / h;
    y[i] += amp * env * v;
  }
}

void golpe_bombo(std::vector<double>& y, double t0, double amp) {
  const auto a = static_cast<std::size_t>(t0 * SR);
  for (std::size_t i = a; i < std::min(y.size(), a + static_cast<std::size_t>(0.25 * SR)); ++i) {
    const double d = static_cast<double>(i - a) / SR;
    y[i] += amp * std::sin(2 * PI * (45.0 + 80.0 * std::exp(-35.0 * d)) * d) * std::exp(-12.0 * d);
  }
}

void golpe_ruido(std::vector<double>& y, double t0, double amp, double caida, uint64_t semilla, bool agudo) {
  const auto a = static_cast<std::size_t>(t0 * SR);
  double prev = 0.0;
  for (std::size_t i = a; i < std::min(y.size(), a + static_cast<std::size_t>(0.2 * SR)); ++i) {
    const double d = static_cast<double>(i - a) / SR;
    const double r = azar(semilla * 1000003 + i);
    const double v = agudo ? r - prev : r;  // a first difference tilts it towards the highs
    prev = r;
    y[i] += amp * v * std::exp(-caida * d);
  }
}

Pieza generar(int k) {
  static const int BPMS[] = {66, 72, 84, 90, 97, 105, 110, 120, 125, 132, 143, 150, 168};
  Pieza p;
  p.tonica = (k * 7) % 12;  // every tonic, in an order that does not follow the wheel
  p.mayor = (k / 12) % 2 == 0 ? k % 2 == 0 : k % 2 == 1;
  p.bpm = BPMS[static_cast<std::size_t>(k) % 13] + 0.37 * (k % 3);  // off the frame grid
  p.compas = k % 5 == 3 ? 3 : 4;
  const int estilo = k % 4;  // 0 band, 1 band under noise, 2 plucks alone, 3 held chords and drums
  const bool pausas = k % 3 == 1;
  p.tipo = std::string(estilo == 0 ? "banda" : estilo == 1 ? "banda+ruido" : estilo == 2 ? "pulsado" : "sostenido") +
           (pausas ? "+silencio" : "");
  const double periodo = 60.0 / p.bpm;
  const double pausa = pausas ? 6.0 : 0.0;
  const double musica = 30.0;
  std::vector<double> y(static_cast<std::size_t>((musica + 2 * pausa) * SR), 0.0);

  // Scale degrees (semitones from the tonic) and the progression by degree.
  const int may[7] = {0, 2, 4, 5, 7, 9, 11}, men[7] = {0, 2, 3, 5, 7, 8, 10};
  const int* esc = p.mayor ? may : men;
  const int prog_may[2][4] = {{0, 3, 4, 0}, {0, 4, 5, 3}};
  const int prog_men[2][4] = {{0, 3, 4, 0}, {0, 5, 2, 6}};
  const int (*prog)[4] = p.mayor ? prog_may : prog_men;
  const int base = 48 + p.tonica;  // C3 .. B3

  const double t0 = pausa + 0.1;
  const double barra = periodo * p.compas;
  int nb = 0;
  for (double t = t0; t < pausa + musica - 0.05; t += periodo) p.golpes.push_back(t);
  for (double tb = t0; tb < pausa + musica - 0.05; tb += barra, ++nb) {
    const int grado = prog[k % 2][nb % 4];
    const double durb = std::min(barra, pausa + musica - tb);
    // The triad on the degree; in minor the fifth degree's chord takes the leading tone.
    std::vector<int> notas;
    for (int j : {0, 2, 4}) {
      const int gi = grado + j;
      int st = esc[gi % 7] + 12 * (gi / 7);
      if (!p.mayor && prog == prog_men && k % 2 == 0 && grado == 4 && j == 2) st += 1;
      notas.push_back(base + 12 + st);
    }
    if (estilo == 3) {
      for (int n : notas) nota(y, tb, durb, hz(n), 0.05, 3, false);
    } else {
      for (int b = 0; b < p.compas; b += (estilo == 2 ? 1 : 2))
        for (int n : notas) nota(y, tb + b * periodo, std::min(2 * periodo, pausa + musica - tb - b * periodo), hz(n), 0.06, 3, true);
    }
    // Bass on the first beat; a melody note from the scale on every beat.
    nota(y, tb, std::min(barra, pausa + musica - tb), hz(base - 12 + esc[grado % 7]), 0.12, 2, true);
    for (int b = 0; b < p.compas; ++b) {
      const double tn = tb + b * periodo;
      if (tn >= pausa + musica - 0.05) break;
      const auto gi = static_cast<int>((azar(static_cast<uint64_t>(k * 1000 + nb * 8 + b)) + 1.0) * 3.5) % 7;
      nota(y, tn, periodo, hz(base + 24 + esc[gi]), 0.04, 2, true);
    }
    if (estilo != 2) {
      for (int b = 0; b < p.compas; ++b) {
        const double tn = tb + b * periodo;
        if (tn >= pausa + musica - 0.05) break;
        if (b == 0 || (p.compas == 4 && b == 2)) golpe_bombo(y, tn, 0.5);
        if (b == 1 || b == 3) golpe_ruido(y, tn, 0.25, 25.0, static_cast<uint64_t>(nb * 8 + b), false);
        golpe_ruido(y, tn + periodo / 2, 0.08, 80.0, static_cast<uint64_t>(7777 + nb * 8 + b), true);
      }
    }
  }
  if (estilo == 1)
    for (std::size_t i = static_cast<std::size_t>(pausa * SR); i < static_cast<std::size_t>((pausa + musica) * SR); ++i)
      y[i] += 0.05 * azar(static_cast<uint64_t>(k) * 100000007 + i);

  p.m.resize(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) p.m[i] = static_cast<float>(0.7 * y[i]);
  return p;
}

int indice_nota(const std::string& n) {
  for (std::size_t i = 0; i < audio_tools::NOTAS.size(); ++i)
    if (audio_tools::NOTAS[i] == n) return static_cast<int>(i);
  return -1;
}

double puntuacion_clave(int t_ref, bool may_ref, int t, bool may) {
  if (t == t_ref && may == may_ref) return 1.0;
  if (may == may_ref && ((t - t_ref + 12) % 12 == 7 || (t_ref - t + 12) % 12 == 7)) return 0.5;
  if (may_ref && !may && t == (t_ref + 9) % 12) return 0.3;
  if (!may_ref && may && t == (t_ref + 3) % 12) return 0.3;
  if (t == t_ref) return 0.2;
  return 0.0;
}

// One-to-one matches within +-tol of two ascending lists, earliest first.
double medida_f(const std::vector<double>& ref, const std::vector<double>& est, double tol) {
  if (ref.empty() || est.empty()) return 0.0;
  std::size_t i = 0, j = 0, aciertos = 0;
  while (i < ref.size() && j < est.size()) {
    if (std::fabs(ref[i] - est[j]) <= tol) {
      ++aciertos;
      ++i;
      ++j;
    } else if (est[j] < ref[i]) {
      ++j;
    } else {
      ++i;
    }
  }
  const double p = static_cast<double>(aciertos) / static_cast<double>(est.size());
  const double r = static_cast<double>(aciertos) / static_cast<double>(ref.size());
  return p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0;
}

double segundos_limitar(double amp) {
  const std::size_t n = 60 * 48000;
  std::vector<float> v(2 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 2; ++c) {
      const double t = static_cast<double>(i) / 48000.0;
      const double golpe = std::fmod(t, 0.5) < 0.004 ? 3.0 * azar(i * 2 + c) : 0.0;
      v[2 * i + c] = static_cast<float>(amp * (0.3 * std::sin(2 * PI * 220.0 * t) + 0.2 * azar(i * 2 + c + 5) + golpe));
    }
  const audio_tools::Buffer x = audio_tools::Buffer::interleaved(std::move(v), 2);
  double mejor = 1e9;  // the best of three, the machine being shared
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const audio_tools::Buffer y = audio_tools::limitar(x, 48000.0);
    mejor = std::min(mejor, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (y.frames != n) std::abort();
  }
  return mejor;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 48;
  if (n <= 0) {
    std::printf("limitar 60 s estereo 48 kHz, fuerte: %.2f s\n", segundos_limitar(1.0));
    std::printf("limitar 60 s estereo 48 kHz, bajo: %.2f s\n", segundos_limitar(0.2));
    return 0;
  }
  double clave = 0.0, f70 = 0.0, f20 = 0.0;
  int en_silencio = 0;
  std::printf("%-4s %-22s %-9s %-7s %-12s %-12s %6s %6s %6s\n", "n", "tipo", "bpm", "compas", "clave", "estimada",
              "punt", "F70", "F20");
  for (int k = 0; k < n; ++k) {
    const Pieza p = generar(k);
    const audio_tools::MusicAnalysis a = audio_tools::analizar_musica(audio_tools::Buffer::mono(p.m), SR);
    const int t = indice_nota(a.tonalidad.tonica);
    const double s = puntuacion_clave(p.tonica, p.mayor, t, a.tonalidad.modo == "mayor");
    const double a70 = medida_f(p.golpes, a.golpes_s, 0.070), a20 = medida_f(p.golpes, a.golpes_s, 0.020);
    for (double g : a.golpes_s)
      if (g < p.golpes.front() - 0.3 || g > p.golpes.back() + 60.0 / p.bpm) ++en_silencio;
    clave += s;
    f70 += a70;
    f20 += a20;
    const std::string ref = std::string(audio_tools::NOTAS[static_cast<std::size_t>(p.tonica)]) +
                            (p.mayor ? " mayor" : " menor");
    std::printf("%-4d %-22s %-9.2f %-7d %-12s %-12s %6.2f %6.3f %6.3f\n", k, p.tipo.c_str(), p.bpm, p.compas,
                ref.c_str(), a.tonalidad.nombre.c_str(), s, a70, a20);
  }
  std::printf("clave MIREX ponderada: %.3f\n", clave / n);
  std::printf("golpes F-measure 70 ms: %.3f\n", f70 / n);
  std::printf("golpes F-measure 20 ms: %.3f\n", f20 / n);
  std::printf("golpes fuera de la musica: %d\n", en_silencio);
  std::printf("limitar 60 s estereo 48 kHz, fuerte: %.2f s\n", segundos_limitar(1.0));
  std::printf("limitar 60 s estereo 48 kHz, bajo: %.2f s\n", segundos_limitar(0.2));
  return 0;
}
