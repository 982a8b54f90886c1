#include "audio/audio_tools/tonalidad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/numeric.h"

namespace audio_tools {

namespace {

// Pearson correlation as numpy's corrcoef gives it: NaN when either vector
// is constant, clipped to [-1, 1] otherwise.
double pearson(const std::array<double, 12>& a, const std::array<double, 12>& b) {
  double ma = 0.0, mb = 0.0;
  for (int i = 0; i < 12; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= 12.0;
  mb /= 12.0;
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (int i = 0; i < 12; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  const double r = sab / std::sqrt(saa * sbb);
  if (std::isnan(r)) return r;
  return std::clamp(r, -1.0, 1.0);
}

}  // namespace

std::string codigo_camelot(int tonica, bool mayor) {
  if (tonica < 0 || tonica > 11) throw std::out_of_range("codigo_camelot: pitch class out of range");
  char buf[8];
  std::snprintf(buf, sizeof buf, "%d%c", mayor ? _CAM_MAY[tonica] : _CAM_MEN[tonica], mayor ? 'B' : 'A');
  return buf;
}

KeyEstimate _tonalidad(const Espectrograma& M, std::span<const double> f) {
  if (f.size() != M.bins) throw std::invalid_argument("_tonalidad: one frequency per bin is needed");
  // Pitch class of every bin strictly between 100 and 2000 Hz; -1 elsewhere.
  std::vector<int> clase(f.size(), -1);
  for (std::size_t k = 0; k < f.size(); ++k)
    if (f[k] > 100.0 && f[k] < 2000.0) {
      const double st = core::round_half_even(12.0 * std::log2(f[k] / 261.6256));
      clase[k] = static_cast<int>(core::pymod(static_cast<int64_t>(st), 12));
    }

  std::array<double, 12> croma{};
  for (std::size_t t = 0; t < M.frames; ++t) {
    const float* row = M.row(t);
    for (std::size_t k = 0; k < M.bins; ++k)
      if (clase[k] >= 0) croma[static_cast<std::size_t>(clase[k])] += std::log1p(10.0f * row[k]);
  }
  // The classes hold unequal numbers of bins (at 2048 points and 22050 Hz, C#
  // 9 and A 21): a sum would weigh a class by its bin count before any note
  // is played, so each class is the mean over its bins.
  std::array<std::size_t, 12> bins_clase{};
  for (int c : clase)
    if (c >= 0) ++bins_clase[static_cast<std::size_t>(c)];
  for (std::size_t c = 0; c < 12; ++c)
    if (bins_clase[c] > 0) croma[c] /= static_cast<double>(bins_clase[c]);
  double total = 0.0;
  for (double c : croma) total += c;
  for (double& c : croma) c /= total + 1e-9;

  // 24 candidates: tonic 0..11, major then minor.
  std::array<double, 24> scores{};
  int mejor = 0;
  for (int tonica = 0; tonica < 12; ++tonica)
    for (int modo = 0; modo < 2; ++modo) {
      const auto& perfil = modo == 0 ? _KS_MAY : _KS_MEN;
      std::array<double, 12> rot{};
      for (int j = 0; j < 12; ++j) rot[j] = perfil[static_cast<std::size_t>(((j - tonica) % 12 + 12) % 12)];
      const int c = tonica * 2 + modo;
      scores[c] = pearson(rot, croma);
      if (scores[c] > scores[mejor]) mejor = c;
    }

  // The margin of the best score over the second. A NaN score would sort last
  // and so be the best: the margin is then NaN, as for silence.
  double confianza;
  if (std::any_of(scores.begin(), scores.end(), [](double s) { return std::isnan(s); })) {
    confianza = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::array<double, 24> orden = scores;
    std::partial_sort(orden.begin(), orden.begin() + 2, orden.end(), std::greater<double>());
    confianza = orden[0] - orden[1];
  }

  const int tonica = mejor / 2;
  const bool mayor = mejor % 2 == 0;
  KeyEstimate k;
  k.tonica = NOTAS[static_cast<std::size_t>(tonica)];
  k.modo = mayor ? "mayor" : "menor";
  k.nombre = k.tonica + " " + k.modo;
  k.camelot = codigo_camelot(tonica, mayor);
  k.confianza = confianza;
  for (int i = 0; i < 12; ++i) k.croma[i] = core::round_to(croma[i], 4);
  return k;
}

}  // namespace audio_tools
