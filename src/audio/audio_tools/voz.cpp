#include "audio/audio_tools/voz.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_tools/stft.h"

namespace audio_tools {

namespace {
constexpr std::size_t kN = 4096;
constexpr std::size_t kHop = 1024;
}  // namespace

std::vector<double> campana(std::span<const double> f, double fc, double q, double db) {
  const double bw = 1.0 / q;
  std::vector<double> g(f.size());
  for (std::size_t k = 0; k < f.size(); ++k) {
    double d = std::log2(std::max(f[k], 1.0) / fc) / bw;
    g[k] = std::pow(10.0, (db / 20.0) * std::exp(-0.5 * d * d));
  }
  return g;
}

std::vector<double> curva_voz(double sr, double presencia_db, double barro_db) {
  std::vector<double> f(kN / 2 + 1);
  for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<double>(k) * sr / static_cast<double>(kN);
  std::vector<double> H = campana(f, 3200.0, 0.9, presencia_db);
  std::vector<double> barro = campana(f, 300.0, 1.0, barro_db);
  for (std::size_t k = 0; k < H.size(); ++k) H[k] *= barro[k];
  return H;
}

std::vector<float> NucleoVoz::operator()(std::span<const float> c) const {
  Espectro e = _stft(c, kN, kHop);
  std::vector<float> h(H.begin(), H.end());
  for (std::size_t i = 0; i < e.frames; ++i) {
    auto* r = e.row(i);
    for (std::size_t k = 0; k < e.bins; ++k) r[k] *= h[k];
  }
  return _istft(e.S, e.w, kN, kHop, e.pad, c.size());
}

Buffer realzar_voz(const Buffer& x, double sr, double presencia_db, double barro_db) {
  NucleoVoz uno{curva_voz(sr, presencia_db, barro_db)};
  return _por_canales(x, [&uno](std::span<const float> c) { return uno(c); }, sr);
}

}  // namespace audio_tools
