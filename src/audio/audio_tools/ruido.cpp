#include "audio/audio_tools/ruido.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "audio/audio_tools/stft.h"

namespace audio_tools {

namespace {

std::vector<float> mezcla_mono(const Buffer& x) {
  if (x.channels == 1) return x.data;
  std::vector<float> m(x.frames);
  for (std::size_t i = 0; i < x.frames; ++i) {
    double s = 0.0;
    for (int c = 0; c < x.channels; ++c) s += x.at(i, c);
    m[i] = static_cast<float>(s / x.channels);
  }
  return m;
}

}  // namespace

std::vector<float> perfil_ruido(std::span<const float> m, double /*sr*/, std::size_t n) {
  const std::size_t hop = n / 4;
  const Espectro e = _stft(m, n, hop);
  const std::size_t F = e.frames, nb = e.bins;
  std::vector<double> energia(F);
  for (std::size_t i = 0; i < F; ++i) {
    const auto* r = e.row(i);
    double s = 0.0;
    for (std::size_t k = 0; k < nb; ++k) s += std::norm(r[k]);
    energia[i] = s;
  }
  std::size_t k = std::max<std::size_t>(8, static_cast<std::size_t>(0.12 * static_cast<double>(F)));
  k = std::min(k, F);
  std::vector<std::size_t> idx(F);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k - 1), idx.end(),
                   [&](std::size_t a, std::size_t b) { return energia[a] < energia[b]; });
  std::vector<double> acc(nb, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    const auto* r = e.row(idx[j]);
    for (std::size_t b = 0; b < nb; ++b) acc[b] += static_cast<double>(std::norm(r[b]));
  }
  std::vector<float> p(nb);
  for (std::size_t b = 0; b < nb; ++b) p[b] = static_cast<float>(acc[b] / static_cast<double>(k)) + 1e-12f;
  return p;
}

std::vector<float> perfil_ruido(const Buffer& x, double sr, std::size_t n) {
  return perfil_ruido(std::span<const float>(mezcla_mono(x)), sr, n);
}

std::vector<double> curva_graves(double sr, std::size_t n, double graves_hz) {
  if (graves_hz == 0.0) return {};
  std::vector<double> hp(n / 2 + 1);
  for (std::size_t k = 0; k < hp.size(); ++k) {
    double f = static_cast<double>(k) * sr / static_cast<double>(n);
    hp[k] = 1.0 / std::sqrt(1.0 + std::pow(graves_hz / std::max(f, 1.0), 8.0));
  }
  return hp;
}

std::vector<float> NucleoRuido::operator()(std::span<const float> c) const {
  Espectro e = _stft(c, n, hop);
  const std::size_t F = e.frames, nb = e.bins;
  if (perfil.size() != nb)
    throw std::invalid_argument("limpiar: noise profile of " + std::to_string(perfil.size()) +
                                " values for " + std::to_string(nb) + " bins");
  std::vector<float> ruido(nb);
  for (std::size_t k = 0; k < nb; ++k) ruido[k] = static_cast<float>(NOISE_BETA * perfil[k]);

  // A-posteriori SNR of every frame and bin.
  std::vector<float> post(F * nb);
  for (std::size_t i = 0; i < F; ++i) {
    const auto* r = e.row(i);
    for (std::size_t k = 0; k < nb; ++k) post[i * nb + k] = std::norm(r[k]) / ruido[k];
  }

  // Decision-directed recursion, strictly in time order and in double: the
  // previous frame's cleaned power over the noise feeds the next estimate.
  std::vector<float> G(F * nb);
  std::vector<double> g_prev(nb, 1.0);
  std::vector<float> p_prev(post.begin(), post.begin() + static_cast<std::ptrdiff_t>(F ? nb : 0));
  for (std::size_t i = 0; i < F; ++i) {
    const float* pt = post.data() + i * nb;
    for (std::size_t k = 0; k < nb; ++k) {
      double xi = DD_ALPHA * g_prev[k] * g_prev[k] * static_cast<double>(p_prev[k]) +
                  (1.0 - DD_ALPHA) * std::max(static_cast<double>(pt[k]) - 1.0, 0.0);
      double g = xi / (1.0 + xi);
      G[i * nb + k] = static_cast<float>(g);
      g_prev[k] = g;
      p_prev[k] = pt[k];
    }
  }

  // Smooth across neighbouring bins from the unsmoothed values, then the
  // floor, then the high-pass (which may take low bins below the floor).
  std::vector<float> fila(nb);
  for (std::size_t i = 0; i < F; ++i) {
    float* gi = G.data() + i * nb;
    std::copy(gi, gi + nb, fila.begin());
    for (std::size_t k = 1; k + 1 < nb; ++k) gi[k] = 0.25f * fila[k - 1] + 0.5f * fila[k] + 0.25f * fila[k + 1];
    auto* r = e.row(i);
    for (std::size_t k = 0; k < nb; ++k) {
      double g = std::max(static_cast<double>(gi[k]), floor);
      if (!hp.empty()) g *= hp[k];
      r[k] *= static_cast<float>(g);
    }
  }
  return _istft(e.S, e.w, n, hop, e.pad, c.size());
}

Buffer limpiar(const Buffer& x, double sr, double reduccion_db, double graves_hz,
               std::span<const float> perfil) {
  NucleoRuido uno;
  uno.n = limpiar_n(sr);
  uno.hop = uno.n / 4;
  if (perfil.empty())
    uno.perfil = perfil_ruido(x, sr, uno.n);
  else
    uno.perfil.assign(perfil.begin(), perfil.end());
  if (uno.perfil.size() != uno.n / 2 + 1)
    throw std::invalid_argument("limpiar: the noise profile holds " + std::to_string(uno.perfil.size()) +
                                " values, " + std::to_string(uno.n / 2 + 1) + " expected at this rate");
  uno.hp = curva_graves(sr, uno.n, graves_hz);
  uno.floor = std::pow(10.0, -reduccion_db / 20.0);
  return _por_canales(x, [&uno](std::span<const float> c) { return uno(c); }, sr);
}

}  // namespace audio_tools
