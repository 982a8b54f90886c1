#include "audio/audio_tools/onsets.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "audio/audio_tools/stft.h"
#include "core/numeric.h"

namespace audio_tools {

namespace {

constexpr int kBandas = 24;

// Band of each bin (-1: none): 25 geometric edges from 40 Hz to the top, each
// band taking its lower edge and leaving its upper edge to the next one, so a
// bin exactly at the top edge falls in no band.
std::vector<int> banda_de_cada_bin(const std::vector<double>& f, double sr) {
  const double top = std::min(8000.0, sr / 2.0 - 1.0);
  double edge[kBandas + 1];
  for (int b = 0; b <= kBandas; ++b) edge[b] = 40.0 * std::pow(top / 40.0, static_cast<double>(b) / kBandas);
  edge[0] = 40.0;
  edge[kBandas] = top;
  std::vector<int> banda(f.size(), -1);
  for (std::size_t i = 0; i < f.size(); ++i)
    for (int b = 0; b < kBandas; ++b)
      if (edge[b] <= f[i] && f[i] < edge[b + 1]) {
        banda[i] = b;
        break;
      }
  return banda;
}

}  // namespace

double _similitud_contigua(const Espectrograma& M, std::size_t t, std::span<const std::size_t> bins) {
  const float* a = M.row(t);
  const float* b = M.row(t + 1);
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t k : bins) {
    ab += static_cast<double>(a[k]) * b[k];
    aa += static_cast<double>(a[k]) * a[k];
    bb += static_cast<double>(b[k]) * b[k];
  }
  return ab / (std::sqrt(aa) * std::sqrt(bb) + 1e-9);
}

Onsets _onsets(std::span<const float> m, double sr, std::size_t n, std::size_t hop, const Comprobar& comprobar) {
  const Espectro S = _stft(m, n, hop, comprobar);
  const std::size_t T = S.frames, K = S.bins;
  Onsets o;
  o.fps = sr / static_cast<double>(hop);
  o.M.frames = T;
  o.M.bins = K;
  // Row by row, for the reason _stft gives.
  o.M.datos.reserve(T * K);
  for (std::size_t t = 0; t < T; ++t) {
    comprobar_cada(comprobar, t);
    for (std::size_t i = t * K; i < (t + 1) * K; ++i) o.M.datos.push_back(std::abs(S.S[i]));
  }
  o.f.resize(K);
  for (std::size_t i = 0; i < K; ++i) o.f[i] = static_cast<double>(i) * sr / static_cast<double>(n);

  // Compressed band sums and their positive flux, in 32-bit floats.
  const std::vector<int> banda = banda_de_cada_bin(o.f, sr);
  std::vector<float> C(T * kBandas), prev(kBandas);
  std::vector<double> d(T, 0.0);
  std::vector<double> suma(kBandas);
  for (std::size_t t = 0; t < T; ++t) {
    comprobar_cada(comprobar, t);
    std::fill(suma.begin(), suma.end(), 0.0);
    const float* row = o.M.row(t);
    for (std::size_t k = 0; k < K; ++k)
      if (banda[k] >= 0) suma[static_cast<std::size_t>(banda[k])] += row[k];
    float* c = C.data() + t * kBandas;
    for (int b = 0; b < kBandas; ++b) c[b] = std::log1p(100.0f * static_cast<float>(suma[b]));
    if (t > 0) {
      const float* cp = c - kBandas;
      float flujo = 0.0f;
      for (int b = 0; b < kBandas; ++b) flujo += std::max(0.0f, c[b] - cp[b]);
      d[t] = flujo;
    }
  }

  // The local mean takes out slow swells of loudness; on short signals a
  // window of a second would be most of the signal, so it is left alone.
  const auto w = static_cast<std::size_t>(std::floor(sr / static_cast<double>(hop)));
  const bool media_local = w >= 1 && T > 3 * w;
  if (media_local) {
    const auto TT = static_cast<std::ptrdiff_t>(T);
    const auto h = static_cast<std::ptrdiff_t>(w / 2);
    const double dw = static_cast<double>(w);
    std::vector<double> r(T);
    for (std::ptrdiff_t t = 0; t < TT; ++t) {
      comprobar_cada(comprobar, static_cast<std::size_t>(t));
      const std::ptrdiff_t a = std::max<std::ptrdiff_t>(0, t - h);
      const std::ptrdiff_t b = std::min<std::ptrdiff_t>(TT, t - h + static_cast<std::ptrdiff_t>(w));
      double s = 0.0;
      for (std::ptrdiff_t j = a; j < b; ++j) s += d[static_cast<std::size_t>(j)];
      r[static_cast<std::size_t>(t)] = d[static_cast<std::size_t>(t)] - s / dw;
    }
    d.swap(r);
  }
  for (double& v : d) v = std::max(0.0, v);
  const double sigma = core::pstdev(std::span<const double>(d));
  o.env.resize(T);
  for (std::size_t t = 0; t < T; ++t) {
    const double e = d[t] / (sigma + 1e-9);
    o.env[t] = media_local ? e : static_cast<double>(static_cast<float>(e));
  }
  return o;
}

}  // namespace audio_tools
