#include "audio/audio_tools/musica.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_tools/golpes.h"
#include "audio/audio_tools/mono22.h"
#include "audio/audio_tools/onsets.h"
#include "audio/audio_tools/sonoridad.h"
#include "audio/audio_tools/tempo.h"
#include "core/numeric.h"

namespace audio_tools {

namespace {

double limitar01(double v) { return std::clamp(v, 0.0, 1.0); }

// Loudness dynamics in dB: the 95th over the 10th percentile of one-second
// RMS values every half second, from one running sum of squares. With four
// windows or fewer there is nothing to spread: 10 dB.
double dinamica(const std::vector<float>& m, double sr2) {
  const auto step = static_cast<std::size_t>(core::py_int(sr2 / 2.0));
  const auto w1 = static_cast<std::size_t>(core::py_int(sr2));
  std::vector<double> cs(m.size() + 1, 0.0);
  for (std::size_t i = 0; i < m.size(); ++i) cs[i + 1] = cs[i] + static_cast<double>(m[i]) * m[i];
  std::vector<double> rms;
  if (step > 0)
    for (std::size_t k = 0; w1 + k * step <= m.size(); ++k)
      rms.push_back(std::sqrt((cs[w1 + k * step] - cs[k * step]) / static_cast<double>(w1) + 1e-12));
  if (rms.size() <= 4) return 10.0;
  const std::span<const double> r(rms);
  return 20.0 * std::log10(core::percentile(r, 95.0) / std::max(core::percentile(r, 10.0), 1e-6));
}

}  // namespace

std::string caracter_de(double energia) {
  if (energia < 0.35) return "tranquila";
  if (energia < 0.65) return "media";
  return "animada";
}

MusicAnalysis analizar_musica(const Buffer& x, double sr, double max_s, double desde_s) {
  SenalMono s = _mono22(x, sr);
  const double sr2 = s.sr2;
  std::vector<float>& m = s.m;

  // Only the middle of a long piece: the work is bounded, and intros and
  // fade-outs do not set the tempo or the key.
  double t0 = desde_s;
  if (static_cast<double>(m.size()) > max_s * sr2) {
    const std::size_t c = m.size() / 2;
    const auto h = static_cast<std::size_t>(core::py_int(max_s * sr2 / 2.0));
    m = std::vector<float>(m.begin() + static_cast<std::ptrdiff_t>(c - h), m.begin() + static_cast<std::ptrdiff_t>(c + h));
    t0 = desde_s + static_cast<double>(c - h) / sr2;
  }

  const Onsets o = _onsets(m, sr2);
  const TempoEstimate te = _tempo(o.env, o.fps);
  const std::vector<double> beats = golpes_en_el_sonido(_beats(o.env, o.fps, te.bpm, 100.0, _donde_suena(o)), o.fps, m, sr2);

  MusicAnalysis a;
  a.tonalidad = _tonalidad(o.M, o.f);

  std::size_t picos = 0;
  for (double v : o.env)
    if (v > 1.5) ++picos;
  const double dens = static_cast<double>(picos) / static_cast<double>(o.env.size()) * o.fps;

  double mf = 0.0, suma = 0.0;
  for (std::size_t t = 0; t < o.M.frames; ++t) {
    const float* row = o.M.row(t);
    for (std::size_t k = 0; k < o.M.bins; ++k) {
      mf += static_cast<double>(row[k]) * o.f[k];
      suma += row[k];
    }
  }
  const double cen = mf / (suma + 1e-9);
  const double dyn = dinamica(m, sr2);

  const double energia = 0.45 * limitar01((dens - 0.5) / 3.0) + 0.35 * limitar01((cen - 1000.0) / 1800.0) +
                         0.2 * limitar01((10.0 - dyn) / 8.0);

  const double lufs = sonoridad(Buffer::mono(std::move(m)), static_cast<double>(core::py_int(sr2))).lufs;

  a.bpm = core::round_to(te.bpm, 1);
  a.bpm_confianza = core::round_to(te.conf, 1);
  a.golpes_s.reserve(beats.size());
  for (double b : beats) a.golpes_s.push_back(core::round_to(t0 + b, 3));
  a.lufs = core::round_to(lufs, 1);
  a.energia = core::round_to(energia, 2);
  a.caracter = caracter_de(energia);
  return a;
}

core::json a_json(const KeyEstimate& k) {
  core::json j = core::json::object();
  j["tonica"] = k.tonica;
  j["modo"] = k.modo;
  j["nombre"] = k.nombre;
  j["camelot"] = k.camelot;
  j["confianza"] = k.confianza;
  j["croma"] = core::json::array();
  for (double c : k.croma) j["croma"].push_back(c);
  return j;
}

core::json a_json(const MusicAnalysis& a) {
  core::json j = core::json::object();
  j["bpm"] = a.bpm;
  j["bpm_confianza"] = a.bpm_confianza;
  j["golpes_s"] = a.golpes_s;
  j["tonalidad"] = a_json(a.tonalidad);
  j["lufs"] = a.lufs;
  j["energia"] = a.energia;
  j["caracter"] = a.caracter;
  return j;
}

}  // namespace audio_tools
