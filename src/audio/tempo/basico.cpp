#include "audio/tempo/basico.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "audio/audio_tools/frames.h"
#include "audio/audio_tools/golpes.h"
#include "audio/audio_tools/mono22.h"
#include "audio/audio_tools/tempo.h"
#include "core/numeric.h"

namespace tempo {
namespace {

std::vector<double> cada_cuarto(std::span<const double> beats, std::size_t desde) {
  std::vector<double> v;
  for (std::size_t i = desde; i < beats.size(); i += 4) v.push_back(beats[i]);
  return v;
}

}  // namespace

int _fase_compas(std::span<const double> beats, const audio_tools::Onsets& o) {
  const std::size_t T = o.env.size();
  if (T == 0) throw std::invalid_argument("_fase_compas: empty onset envelope");
  if (beats.size() < 4) throw std::invalid_argument("_fase_compas: fewer than 4 beats");

  std::vector<std::size_t> bajos;
  for (std::size_t k = 0; k < o.f.size() && k < o.M.bins; ++k)
    if (o.f[k] > 30.0 && o.f[k] < 150.0) bajos.push_back(k);
  std::vector<double> graves(T, 0.0);
  for (std::size_t t = 0; t < T && t < o.M.frames; ++t) {
    const float* fila = o.M.row(t);
    double s = 0.0;
    for (std::size_t k : bajos) s += fila[k];
    graves[t] = s;
  }
  std::vector<double> g(T, 0.0);
  for (std::size_t t = 1; t < T; ++t) g[t] = std::max(0.0, graves[t] - graves[t - 1]);

  std::vector<std::size_t> marco(beats.size());
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const double v = beats[i] * o.fps;
    // int() truncates; a time far past the end is clamped like any other.
    int64_t idx = std::isfinite(v) ? core::py_int(std::clamp(v, -1e15, 1e15)) : 0;
    idx = std::clamp<int64_t>(idx, 0, static_cast<int64_t>(T) - 1);
    marco[i] = static_cast<std::size_t>(idx);
  }

  std::array<double, 4> fuerza{};
  for (std::size_t k = 0; k < 4; ++k) {
    double sg = 0.0, se = 0.0;
    std::size_t n = 0;
    for (std::size_t i = k; i < beats.size(); i += 4, ++n) {
      sg += g[marco[i]];
      se += o.env[marco[i]];
    }
    fuerza[k] = sg / static_cast<double>(n) + 0.3 * (se / static_cast<double>(n));
  }
  int mejor = 0;
  for (int k = 1; k < 4; ++k)
    if (fuerza[static_cast<std::size_t>(k)] > fuerza[static_cast<std::size_t>(mejor)]) mejor = k;
  return mejor;
}

RitmoBasico detectar_basico(std::span<const float> x, double sr, const audio_tools::Comprobar& comprobar) {
  const audio_tools::Comprobar seguir = comprobar ? comprobar : [] {};
  seguir();

  // The song job reads the song at the analysis rate already (_mono22 passes
  // a mono sound at 30000 Hz or less on unchanged): it is analysed as it is,
  // as two copies of an hour's samples would be seconds where no check is
  // made.
  audio_tools::SenalMono m;
  std::span<const float> mono = x;
  m.sr2 = sr;
  if (sr > 30000.0) {
    m = audio_tools::_mono22(audio_tools::Buffer::interleaved(std::vector<float>(x.begin(), x.end()), 1), sr);
    mono = m.m;
    seguir();
  }
  const audio_tools::Onsets o = audio_tools::_onsets(mono, m.sr2, 2048, 512, comprobar);
  RitmoBasico r;
  // Silence has no beats: a chain over it would still keep its period to the
  // end, at whatever tempo an envelope of zeros scores best.
  const std::optional<audio_tools::Sonando> suena = audio_tools::_donde_suena(o, 40.0, comprobar);
  if (!suena) return r;
  seguir();
  try {
    r.bpm = audio_tools::_tempo(o.env, o.fps).bpm;
  } catch (const std::invalid_argument&) {
    // Too short for even the fastest tempo's period: no rhythm to follow.
    return r;
  }
  // The bars are found on the envelope's own clock, the beats given in the sound's.
  seguir();
  const std::vector<double> en_frames = audio_tools::_beats(o.env, o.fps, r.bpm, 100.0, suena, comprobar);
  r.beats = audio_tools::golpes_en_el_sonido(en_frames, o.fps, mono, m.sr2, comprobar);
  seguir();
  if (r.beats.size() < 8 || r.beats.size() != en_frames.size()) {
    r.downbeats = cada_cuarto(r.beats, 0);
    return r;
  }
  r.downbeats = cada_cuarto(r.beats, static_cast<std::size_t>(_fase_compas(en_frames, o)));
  return r;
}

}  // namespace tempo
