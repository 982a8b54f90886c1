#pragma once
// Music played by General MIDI instruments at a steady tempo, with the times
// their notes start: a MIDI file written here, rendered by fluidsynth with the
// FluidR3 sound font (both from scripts/install-deps). Used by tests and by a
// bench, so it stays free of the test framework: failures throw.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/subprocess.h"

namespace kh_test {

inline constexpr const char* FUENTE_GM = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

struct NotaMidi {
  double t = 0.0;    // start, seconds (kept to the millisecond)
  double dur = 0.0;  // seconds
  int canal = 0;     // 0..15; 9 is the drum kit
  int nota = 60;
  int vel = 100;
};

struct PiezaMidi {
  std::vector<std::pair<int, int>> programas;  // (channel, General MIDI program)
  std::vector<NotaMidi> notas;
  std::vector<double> golpes;  // the beats: times where a note starts on the beat
};

// A format-0 Standard MIDI File of the tune, at 1000 ticks a quarter and a
// quarter a second, so that a tick is a millisecond.
inline std::string bytes_midi(const PiezaMidi& p) {
  struct Ev {
    int64_t tick;
    int orden;  // note-offs before note-ons at the same tick
    std::string b;
  };
  std::vector<Ev> ev;
  auto ms = [](double s) { return static_cast<int64_t>(std::llround(s * 1000.0)); };
  for (const auto& [c, prog] : p.programas)
    ev.push_back({0, 0, {static_cast<char>(0xC0 | c), static_cast<char>(prog)}});
  for (const NotaMidi& n : p.notas) {
    const int64_t a = ms(n.t), b = std::max(a + 1, ms(n.t + n.dur));
    ev.push_back({a, 2, {static_cast<char>(0x90 | n.canal), static_cast<char>(n.nota), static_cast<char>(n.vel)}});
    ev.push_back({b, 1, {static_cast<char>(0x80 | n.canal), static_cast<char>(n.nota), 0}});
  }
  std::stable_sort(ev.begin(), ev.end(), [](const Ev& x, const Ev& y) {
    return x.tick != y.tick ? x.tick < y.tick : x.orden < y.orden;
  });
  auto vlq = [](int64_t v) {
    std::string s(1, static_cast<char>(v & 0x7F));
    while ((v >>= 7) > 0) s.insert(s.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    return s;
  };
  std::string pista;
  // A quarter note lasts 1,000,000 microseconds.
  pista += std::string("\x00\xFF\x51\x03\x0F\x42\x40", 7);
  int64_t antes = 0;
  for (const Ev& e : ev) {
    pista += vlq(e.tick - antes) + e.b;
    antes = e.tick;
  }
  pista += std::string("\x00\xFF\x2F\x00", 4);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return std::string("MThd") + be32(6) + std::string("\x00\x00\x00\x01\x03\xE8", 6) + "MTrk" +
         be32(static_cast<uint32_t>(pista.size())) + pista;
}

// The tune rendered at `rate` Hz, the mean of fluidsynth's two channels;
// the MIDI and raw files go to `base`.mid and `base`.f32.
inline std::vector<float> renderizar(const PiezaMidi& p, const std::string& base, int rate = 44100) {
  const std::string mid = base + ".mid", raw = base + ".f32";
  {
    std::ofstream f(mid, std::ios::binary);
    f << bytes_midi(p);
    if (!f) throw std::runtime_error("cannot write " + mid);
  }
  const core::ProcResult r = core::run_process({"fluidsynth", "-ni", "-q", "-T", "raw", "-O", "float", "-F", raw,
                                                "-r", std::to_string(rate), FUENTE_GM, mid},
                                               {.timeout_s = 300});
  if (r.exit_code != 0) throw std::runtime_error("fluidsynth failed: " + r.err);
  std::ifstream f(raw, std::ios::binary);
  std::vector<float> est;
  float v[2];
  while (f.read(reinterpret_cast<char*>(v), sizeof v)) est.push_back(0.5f * (v[0] + v[1]));
  std::remove(raw.c_str());
  std::remove(mid.c_str());
  return est;
}

// fluidsynth's own delay from a note's time to its first sound, in seconds:
// a rim shot at 0.5 s, rendered alone, from its first sample that is not zero.
inline double latencia_fluidsynth(const std::string& base, int rate = 44100) {
  PiezaMidi p;
  p.notas.push_back({0.5, 0.2, 9, 37, 127});
  const std::vector<float> x = renderizar(p, base, rate);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > 1e-6f) return static_cast<double>(i) / rate - 0.5;
  throw std::runtime_error("fluidsynth rendered silence");
}

// Instruments of pieza_gm: "piano", "guitarra", "cuerdas", "bateria", and
// "banda" (piano, bass and drums together).
inline const std::vector<std::string>& instrumentos_gm() {
  static const std::vector<std::string> v{"piano", "guitarra", "cuerdas", "bateria", "banda"};
  return v;
}

// `segundos` of a tune at `bpm` from `desde` s: a note (or a chord, or a
// drum hit) on every beat, some eighth notes between them, over four chords
// of four beats. Its beats are the times of the beats, before rendering.
inline PiezaMidi pieza_gm(const std::string& instrumento, double bpm, double segundos, double desde = 0.5) {
  PiezaMidi p;
  const double T = 60.0 / bpm;
  const int acordes[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
  const bool piano = instrumento == "piano" || instrumento == "banda";
  const bool bateria = instrumento == "bateria" || instrumento == "banda";
  if (piano) p.programas.push_back({0, 0});
  if (instrumento == "guitarra") p.programas.push_back({0, 25});
  if (instrumento == "cuerdas") p.programas.push_back({0, 48});
  if (instrumento == "banda") p.programas.push_back({1, 33});
  if (!piano && !bateria && p.programas.empty()) throw std::invalid_argument("unknown instrument " + instrumento);
  auto ms = [](double s) { return std::round(s * 1000.0) / 1000.0; };
  for (int k = 0;; ++k) {
    const double t = ms(desde + k * T);
    if (t + T > segundos) break;
    p.golpes.push_back(t);
    const int* a = acordes[(k / 4) % 4];
    const int tiempo = k % 4;
    if (instrumento == "cuerdas") {
      // Bowed notes, one a beat, each ending where the next begins.
      p.notas.push_back({t, T * 0.95, 0, a[tiempo % 3] + 12, 100});
      if (tiempo == 0) p.notas.push_back({t, 4 * T * 0.95, 0, a[0] - 12, 90});
    } else if (instrumento == "guitarra") {
      // A strummed chord on the beat, a single string on the off-beat of beat 3.
      for (int i = 0; i < 3; ++i) p.notas.push_back({t, T * 0.9, 0, a[i] - 12, 100});
      if (tiempo == 2) p.notas.push_back({ms(t + T / 2), T * 0.4, 0, a[2], 85});
    } else if (piano) {
      // The melody on every beat, an eighth note on the off-beat of beats 2
      // and 4, the left hand's chord on beats 1 and 3.
      p.notas.push_back({t, T * 0.9, 0, a[(k * 2) % 3] + 12, 100});
      if (tiempo % 2 == 1) p.notas.push_back({ms(t + T / 2), T * 0.4, 0, a[(k + 1) % 3] + 12, 80});
      if (tiempo % 2 == 0)
        for (int i = 0; i < 3; ++i) p.notas.push_back({t, T * 1.8, 0, a[i] - 12, 85});
    }
    if (instrumento == "banda") p.notas.push_back({t, T * 0.8, 1, a[0] - 24, 100});
    if (bateria) {
      // Kick on 1 and 3, snare on 2 and 4, closed hi-hat on every eighth.
      p.notas.push_back({t, 0.1, 9, tiempo % 2 == 0 ? 36 : 38, 110});
      p.notas.push_back({t, 0.05, 9, 42, 80});
      p.notas.push_back({ms(t + T / 2), 0.05, 9, 42, 70});
    }
  }
  return p;
}

// Beat minus the nearest true beat, for the beats within `hasta` s of one.
inline std::vector<double> errores_golpes(const std::vector<double>& golpes, const std::vector<double>& verdad,
                                          double hasta = 0.070) {
  std::vector<double> e;
  for (const double g : golpes) {
    double d = 1e9;
    for (const double v : verdad)
      if (std::fabs(g - v) < std::fabs(d)) d = g - v;
    if (std::fabs(d) <= hasta) e.push_back(d);
  }
  return e;
}

// The F-measure of the beats against the true ones, each true beat hit by
// at most one beat within `tolerancia` s.
inline double f_medida(const std::vector<double>& golpes, const std::vector<double>& verdad,
                       double tolerancia = 0.020) {
  std::vector<bool> usado(verdad.size(), false);
  std::size_t aciertos = 0;
  for (const double g : golpes)
    for (std::size_t i = 0; i < verdad.size(); ++i)
      if (!usado[i] && std::fabs(g - verdad[i]) <= tolerancia) {
        usado[i] = true;
        ++aciertos;
        break;
      }
  if (aciertos == 0) return 0.0;
  const double p = static_cast<double>(aciertos) / static_cast<double>(golpes.size());
  const double r = static_cast<double>(aciertos) / static_cast<double>(verdad.size());
  return 2.0 * p * r / (p + r);
}

}  // namespace kh_test
