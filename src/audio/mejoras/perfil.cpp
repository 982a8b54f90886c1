#include "audio/mejoras/perfil.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <stdexcept>

#include "audio/audio_tools/ruido.h"
#include "audio/audio_tools/stft.h"
#include "audio/mejoras/cancelado.h"
#include "core/fft.h"
#include "core/numeric.h"

namespace mejoras {
namespace {

struct Trama {
  double energia;
  std::size_t fila;  // row in the pooled spectra
};

}  // namespace

std::vector<double> _perfil_por_trozos(const audio_tools::FrameSource& X, double sr,
                                       const core::CancelToken* cancel, double trozo_s,
                                       int max_trozos) {
  const std::size_t nfft = sr <= 50000 ? 2048 : 4096;
  const std::size_t hop = nfft / 4;
  const std::size_t bins = nfft / 2 + 1;
  const std::vector<float> w = audio_tools::ventana_raiz_hann(nfft);

  const int64_t n = static_cast<int64_t>(X.frames());
  const int ch = X.channels();
  const int64_t L = core::py_int(trozo_s * sr);
  if (L < 1) throw std::invalid_argument("trozo de menos de una muestra");

  // Chunk starts evenly spaced from 0 to n - L, both ends included (linspace).
  const int64_t c = std::min<int64_t>(max_trozos, std::max<int64_t>(1, n / L));
  const int64_t hasta = std::max<int64_t>(0, n - L);
  std::vector<int64_t> inicios(static_cast<std::size_t>(c));
  for (int64_t i = 0; i < c; ++i) {
    double v = c > 1 ? static_cast<double>(i) * (static_cast<double>(hasta) / static_cast<double>(c - 1)) : 0.0;
    if (c > 1 && i == c - 1) v = static_cast<double>(hasta);
    inicios[static_cast<std::size_t>(i)] = static_cast<int64_t>(v);
  }

  std::vector<float> espectros;  // pooled quiet frames, rows of `bins`
  std::vector<Trama> pool;
  std::vector<float> crudo, mono, marco(nfft);
  std::vector<std::complex<float>> X_f(bins);

  for (int64_t s : inicios) {
    _chk(cancel);
    const int64_t fin = std::min(n, s + L);
    const std::size_t m = static_cast<std::size_t>(std::max<int64_t>(0, fin - s));
    crudo.resize(m * static_cast<std::size_t>(ch));
    if (m > 0) X.read(static_cast<std::size_t>(s), m, crudo.data());
    mono.assign(m, 0.0f);
    for (std::size_t i = 0; i < m; ++i) {
      float acc = 0.0f;
      for (int k = 0; k < ch; ++k) acc += crudo[i * ch + k];
      mono[i] = acc / static_cast<float>(ch);
    }
    if (m < 2 * nfft) continue;

    const std::size_t F = 1 + (m - nfft) / hop;
    std::vector<float> P(F * bins);
    std::vector<Trama> e(F);
    for (std::size_t t = 0; t < F; ++t) {
      const float* x = mono.data() + t * hop;
      for (std::size_t i = 0; i < nfft; ++i) marco[i] = x[i] * w[i];
      core::fft::rfft_into(marco.data(), nfft, X_f.data());
      double suma = 0.0;
      float* p = P.data() + t * bins;
      for (std::size_t k = 0; k < bins; ++k) {
        p[k] = std::norm(X_f[k]);
        suma += p[k];
      }
      e[t] = {suma, t};
    }
    const std::size_t k = std::max<std::size_t>(2, F / 4);
    std::nth_element(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(k - 1), e.end(),
                     [](const Trama& a, const Trama& b) { return a.energia < b.energia; });
    for (std::size_t j = 0; j < k; ++j) {
      const float* p = P.data() + e[j].fila * bins;
      pool.push_back({e[j].energia, espectros.size() / bins});
      espectros.insert(espectros.end(), p, p + bins);
    }
  }

  if (pool.empty()) {
    // Too short for even one chunk of two frames: the whole recording (a few
    // thousand samples at most) goes to the toolkit's own profile.
    audio_tools::Buffer todo;
    todo.frames = X.frames();
    todo.channels = ch;
    todo.data.resize(todo.frames * static_cast<std::size_t>(ch));
    if (todo.frames > 0) X.read(0, todo.frames, todo.data.data());
    std::vector<float> p = audio_tools::perfil_ruido(todo, sr, nfft);
    return std::vector<double>(p.begin(), p.end());
  }

  const std::size_t total = 4 * pool.size();
  const std::size_t k = std::min(pool.size(), std::max<std::size_t>(8, static_cast<std::size_t>(core::py_int(0.12 * static_cast<double>(total)))));
  std::nth_element(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(k - 1), pool.end(),
                   [](const Trama& a, const Trama& b) { return a.energia < b.energia; });
  std::vector<double> perfil(bins, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    const float* p = espectros.data() + pool[j].fila * bins;
    for (std::size_t b = 0; b < bins; ++b) perfil[b] += p[b];
  }
  for (double& v : perfil) v = v / static_cast<double>(k) + 1e-12;
  return perfil;
}

}  // namespace mejoras
