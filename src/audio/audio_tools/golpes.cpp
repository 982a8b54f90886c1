#include "audio/audio_tools/golpes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/numeric.h"

namespace audio_tools {
namespace {

// How far under the loud parts a steady floor must lie to count as one, how
// far over it music rises, and how far apart the 10th and 90th percentiles of
// its frames' energies lie at most; all in dB.
constexpr double BAJO_PISO_DB = 20.0;
constexpr double PISO_DB = 6.0;
constexpr double ESTABLE_DB = 3.0;
// Where that steadiness is looked at: rumble under it (wind, traffic, a
// handled microphone) swells and sags on its own, and no beat is heard there.
constexpr double ESTABLE_DESDE_HZ = 100.0;

// golpes_en_el_sonido: how far before an attack's steepest rise its start is
// looked for, and what share of the rise marks the start.
constexpr double RETROCESO_S = 0.080;
constexpr double SUBIDA = 0.03;

}  // namespace

std::optional<Sonando> _donde_suena(const Onsets& o, double bajo_db, const Comprobar& comprobar) {
  const std::size_t T = o.M.frames;
  std::vector<double> energia(T, 0.0), sonoras;
  for (std::size_t t = 0; t < T; ++t) {
    comprobar_cada(comprobar, t);
    const float* fila = o.M.row(t);
    double e = 0.0;
    for (std::size_t k = 0; k < o.M.bins; ++k) e += static_cast<double>(fila[k]) * fila[k];
    energia[t] = e;
    if (e > 0.0) sonoras.push_back(e);
  }
  if (sonoras.empty()) return std::nullopt;
  // A frame of n samples at an RMS of r, through the root-Hann window (its
  // squares sum to n / 2), has n^2 / 4 x r^2 in its n / 2 + 1 magnitudes.
  const double n = 2.0 * static_cast<double>(o.M.bins - 1);
  const double suelo = n * n / 4.0 * std::pow(10.0, SUELO_DBFS / 10.0);
  const double alto = core::percentile(std::span<const double>(sonoras), 95.0);
  double umbral = std::max(suelo, alto * std::pow(10.0, -bajo_db / 10.0));
  std::vector<double> acum(T + 1, 0.0);
  std::vector<std::size_t> ceros(T + 1, 0);
  for (std::size_t t = 0; t < T; ++t) {
    acum[t + 1] = acum[t] + energia[t];
    ceros[t + 1] = ceros[t] + (energia[t] > 0.0 ? 0 : 1);
  }
  // Steady noise (hiss, a room, a hum) has no onsets at any level: where the
  // quietest second with sound in every frame lies clearly under the loud
  // parts and holds still, it is the floor the recording sits on, and music
  // is what rises PISO_DB over it. Holding still tells noise from soft music,
  // as music at a constant soft level need not rise over its own quietest
  // second: frame by frame, the energy of steady noise over
  // ESTABLE_DESDE_HZ stays within a dB or two, while notes, plucked or bowed,
  // come and go by 4 dB and more.
  const auto s1 = static_cast<std::size_t>(std::max(1.0, std::round(o.fps)));
  double piso = std::numeric_limits<double>::infinity();
  std::size_t donde_piso = 0;
  for (std::size_t t = 0; t + s1 <= T; ++t) {
    const double media = (acum[t + s1] - acum[t]) / static_cast<double>(s1);
    if (ceros[t + s1] == ceros[t] && media < piso) {
      piso = media;
      donde_piso = t;
    }
  }
  if (piso <= alto * std::pow(10.0, -BAJO_PISO_DB / 10.0)) {
    std::vector<double> segundo(s1, 0.0);
    for (std::size_t i = 0; i < s1; ++i) {
      const float* fila = o.M.row(donde_piso + i);
      for (std::size_t k = 0; k < o.M.bins && k < o.f.size(); ++k)
        if (o.f[k] >= ESTABLE_DESDE_HZ) segundo[i] += static_cast<double>(fila[k]) * fila[k];
    }
    const std::span<const double> v(segundo);
    if (core::percentile(v, 90.0) <= core::percentile(v, 10.0) * std::pow(10.0, ESTABLE_DB / 10.0))
      umbral = std::max(umbral, piso * std::pow(10.0, PISO_DB / 10.0));
  }
  // A frame is music when it reaches the level and so does the mean of the
  // frames within a fifth of a second of it: a floor of noise has single
  // frames well over its mean, an onset of music is followed by more music.
  const auto k = static_cast<std::size_t>(std::max(1.0, std::round(0.2 * o.fps)));
  auto suena = [&](std::size_t t) {
    if (!(energia[t] >= umbral)) return false;
    const std::size_t a = t > k ? t - k : 0, b = std::min(T, t + k + 1);
    return (acum[b] - acum[a]) / static_cast<double>(b - a) >= umbral;
  };
  Sonando s;
  while (s.desde < T && !suena(s.desde)) ++s.desde;
  // The loud frames qualify unless all their neighbours are far quieter;
  // where none does, the level tells nothing.
  if (s.desde == T) return std::nullopt;
  s.hasta = T - 1;
  while (!suena(s.hasta)) --s.hasta;
  return s;
}

namespace {

// The best beat chain through env at `period` frames a beat, as frame
// indices in time order.
std::vector<std::size_t> cadena_de_golpes(std::span<const double> env, double period, double tight,
                                          const Comprobar& comprobar) {
  const std::size_t T = env.size();
  const auto lo = static_cast<std::size_t>(core::round_half_even(period / 2.0));
  const auto hi = static_cast<std::size_t>(core::round_half_even(2.0 * period));

  // The penalty depends on the interval alone.
  std::vector<double> pena(hi + 1, 0.0);
  for (std::size_t d = lo; d <= hi; ++d) {
    const double l = std::log(static_cast<double>(d) / period);
    pena[d] = tight * (l * l);
  }

  std::vector<double> score(env.begin(), env.end());
  std::vector<std::ptrdiff_t> back(T, -1);
  for (std::size_t i = lo; i < T; ++i) {
    comprobar_cada(comprobar, i);
    const std::size_t p0 = i > hi ? i - hi : 0;
    const std::size_t p1 = i - lo;
    // Earliest candidate first, replaced only by a strictly better one: a tie
    // goes to the longest interval.
    std::size_t j = p0;
    double mejor = score[p0] - pena[i - p0];
    for (std::size_t p = p0 + 1; p <= p1; ++p) {
      const double c = score[p] - pena[i - p];
      if (c > mejor) {
        mejor = c;
        j = p;
      }
    }
    score[i] = env[i] + mejor;
    back[i] = static_cast<std::ptrdiff_t>(j);
  }

  const std::size_t tail = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(period)));
  const std::size_t desde = T > tail ? T - tail : 0;
  std::size_t ultimo = desde;
  for (std::size_t t = desde + 1; t < T; ++t)
    if (score[t] > score[ultimo]) ultimo = t;

  std::vector<std::size_t> cadena;
  for (auto t = static_cast<std::ptrdiff_t>(ultimo); t >= 0; t = back[static_cast<std::size_t>(t)])
    cadena.push_back(static_cast<std::size_t>(t));
  std::reverse(cadena.begin(), cadena.end());
  return cadena;
}

}  // namespace

std::vector<double> _beats(std::span<const double> env, double fps, double bpm, double tight,
                           const std::optional<Sonando>& suena, const Comprobar& comprobar) {
  if (env.empty()) throw std::invalid_argument("_beats: empty onset envelope");
  const double period = 60.0 * fps / bpm;
  if (!(std::isfinite(period) && period > 1.0))
    throw std::invalid_argument("_beats: a beat period of one frame or less cannot be tracked");

  // Where the caller knows from the sound's level where the music plays, the
  // chain runs there alone: a noise floor's envelope looks like sound at the
  // envelope's scale, and a chain that had to come from before the music
  // would bend its first beats off the first onsets to keep its spacing.
  std::size_t inicio = 0;
  if (suena && suena->desde < env.size() && suena->desde <= suena->hasta) {
    inicio = suena->desde;
    env = env.subspan(inicio, std::min(suena->hasta, env.size() - 1) - inicio + 1);
  }
  const std::size_t T = env.size();
  const std::vector<std::size_t> cadena = cadena_de_golpes(env, period, tight, comprobar);

  // The chain runs on through silence to both ends, and through the last
  // notes ringing out, where nothing sounds to be a beat: only beats within
  // half a period of the stretch where the envelope rises above its silence
  // level are kept. That level is a tenth of the envelope's high values (its
  // 99th percentile where it is not zero), so it follows the envelope's scale
  // and not the silence's length.
  std::vector<double> activos;
  for (double v : env)
    if (v > 0.0) activos.push_back(v);
  std::size_t desde_beat = 0, hasta_beat = cadena.size();
  if (!activos.empty()) {
    const double nivel = 0.1 * core::percentile(std::span<const double>(activos), 99.0);
    std::size_t a = 0, b = T - 1;
    while (a < T && !(env[a] > nivel)) ++a;
    while (b > a && !(env[b] > nivel)) --b;
    if (a < T) {
      const double margen = period / 2.0;
      std::size_t i0 = 0, i1 = cadena.size();
      while (i0 < i1 && static_cast<double>(cadena[i0]) < static_cast<double>(a) - margen) ++i0;
      while (i1 > i0 && static_cast<double>(cadena[i1 - 1]) > static_cast<double>(b) + margen) --i1;
      // A chain that never comes near the stretch (not seen on real envelopes)
      // keeps its beats rather than leaving none.
      if (i1 > i0) {
        desde_beat = i0;
        hasta_beat = i1;
      }
    }
  }
  std::vector<double> beats;
  beats.reserve(hasta_beat - desde_beat);
  for (std::size_t i = desde_beat; i < hasta_beat; ++i)
    beats.push_back(static_cast<double>(inicio + cadena[i]) / fps);
  return beats;
}

std::vector<double> golpes_en_el_sonido(std::span<const double> beats, double fps, std::span<const float> m,
                                        double sr, const Comprobar& comprobar) {
  const double hop = sr / fps;
  const auto L = static_cast<std::ptrdiff_t>(std::max(1.0, std::round(0.004 * sr)));
  const std::ptrdiff_t paso = std::max<std::ptrdiff_t>(1, L / 4);
  const auto N = static_cast<std::ptrdiff_t>(m.size());
  // Energy of samples [a, b), cut to the sound.
  auto energia = [&](std::ptrdiff_t a, std::ptrdiff_t b) {
    double e = 0.0;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(a, 0); i < std::min(b, N); ++i)
      e += static_cast<double>(m[static_cast<std::size_t>(i)]) * m[static_cast<std::size_t>(i)];
    return e;
  };

  // The steepest rise of an attack lies near its top; the note began where
  // its sound first rose clearly over what was sounding before it. That is
  // looked for in the sound's changes from sample to sample, where an
  // attack's clatter stands out over notes still ringing, in 4-ms blocks:
  // the level before is the quietest block within RETROCESO_S before the
  // steepest rise (never before `limite`); back from the steepest rise to
  // the last block at or under SUBIDA of the way from that level to the
  // attack's top, the note starts where the block after it holds more. A
  // walk back from the attack cannot stop on a flicker of what rang before.
  const auto atras = static_cast<std::ptrdiff_t>(std::round(RETROCESO_S * sr));
  std::vector<double> acum;
  auto inicio_de_la_subida = [&](std::ptrdiff_t pico, double limite) {
    const std::ptrdiff_t a =
        std::max<std::ptrdiff_t>({pico - atras, static_cast<std::ptrdiff_t>(std::ceil(limite)), 1});
    const std::ptrdiff_t b = std::min<std::ptrdiff_t>(pico + 2 * L, N);
    if (pico - a <= L || b - pico <= L) return pico;
    acum.assign(static_cast<std::size_t>(b - a + 1), 0.0);
    for (std::ptrdiff_t j = a; j < b; ++j) {
      const double v = static_cast<double>(m[static_cast<std::size_t>(j)]) - m[static_cast<std::size_t>(j - 1)];
      acum[static_cast<std::size_t>(j - a + 1)] = acum[static_cast<std::size_t>(j - a)] + v * v;
    }
    auto E = [&](std::ptrdiff_t s) {  // block [s, s + L), within [a, b)
      return acum[static_cast<std::size_t>(s + L - a)] - acum[static_cast<std::size_t>(s - a)];
    };
    std::ptrdiff_t valle = a;
    for (std::ptrdiff_t s = a; s <= pico; ++s)
      if (E(s) <= E(valle)) valle = s;
    double cima = 0.0;
    for (std::ptrdiff_t s = pico; s + L <= b; ++s) cima = std::max(cima, E(s));
    const double nivel = E(valle) + SUBIDA * (cima - E(valle));
    std::ptrdiff_t s = pico;
    while (s > valle && E(s) > nivel) --s;
    return std::min(pico, s + L);
  };

  std::vector<double> base(beats.size());
  for (std::size_t i = 0; i < beats.size(); ++i) base[i] = tiempo_de_frame(beats[i] * fps, fps) * sr;
  std::vector<double> out;
  out.reserve(beats.size());
  for (std::size_t i = 0; i < beats.size(); ++i) {
    comprobar_cada(comprobar, i);
    double desde = base[i] - hop, hasta = base[i] + hop;
    if (i > 0) desde = std::max(desde, 0.5 * (base[i - 1] + base[i]));
    if (i + 1 < beats.size()) hasta = std::min(hasta, 0.5 * (base[i] + base[i + 1]));
    double t = base[i];
    double mejor = 0.0;
    std::ptrdiff_t pico = -1;
    for (auto s = static_cast<std::ptrdiff_t>(std::ceil(std::max(desde, 0.0))); static_cast<double>(s) < hasta;
         s += paso) {
      const double antes = energia(s - L, s), despues = energia(s, s + L);
      const double subida = despues - antes;
      if (despues >= 2.0 * antes && subida > mejor) {
        mejor = subida;
        pico = s;
      }
    }
    if (pico >= 0) t = static_cast<double>(inicio_de_la_subida(pico, i > 0 ? 0.5 * (base[i - 1] + base[i]) : 0.0));
    // Frame 0 holds no sample of the sound: a beat there (a chain running on
    // through silence) stands for no time of it.
    t /= sr;
    if (t >= 0.0 && (out.empty() || t > out.back())) out.push_back(t);
  }
  return out;
}

}  // namespace audio_tools
