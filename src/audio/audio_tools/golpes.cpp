#include "audio/audio_tools/golpes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numeric.h"

namespace audio_tools {

std::vector<double> _beats(std::span<const double> env, double fps, double bpm, double tight) {
  const std::size_t T = env.size();
  if (T == 0) throw std::invalid_argument("_beats: empty onset envelope");
  const double period = 60.0 * fps / bpm;
  if (!(std::isfinite(period) && period > 1.0))
    throw std::invalid_argument("_beats: a beat period of one frame or less cannot be tracked");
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

  // The chain runs on through silence to both ends of the file, where nothing
  // sounds to be a beat: only beats within half a period of the stretch where
  // the envelope rises above its silence level are kept. That level is a
  // tenth of the envelope's high values (its 99th percentile where it is not
  // zero), so it follows the envelope's scale and not the silence's length.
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
  for (std::size_t i = desde_beat; i < hasta_beat; ++i) beats.push_back(static_cast<double>(cadena[i]) / fps);
  return beats;
}

}  // namespace audio_tools
