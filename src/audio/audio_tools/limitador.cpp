#include "audio/audio_tools/limitador.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/audio_tools/ventana.h"

namespace audio_tools {

std::size_t limitar_ataque(double sr, double ataque_ms) {
  auto w = static_cast<long long>(ataque_ms / 1000.0 * sr);
  w |= 1;
  return static_cast<std::size_t>(std::max<long long>(w, 3));
}

std::size_t limitar_suelta(double sr, double suelta_ms) {
  auto r = static_cast<long long>(suelta_ms / 1000.0 * sr);
  return static_cast<std::size_t>(std::max<long long>(r, 3));
}

Buffer limitar(const Buffer& x, double sr, double techo_db, double ataque_ms, double suelta_ms) {
  const std::size_t N = x.frames;
  const int C = x.channels;
  const double techo = std::pow(10.0, techo_db / 20.0);
  const auto techo_f = static_cast<float>(techo);
  Buffer y = x;
  if (N == 0) return y;

  std::vector<float> pk(N, 0.0f);
  for (std::size_t i = 0; i < N; ++i) {
    float m = 0.0f;
    for (int c = 0; c < C; ++c) m = std::max(m, std::fabs(x.data[i * C + c]));
    pk[i] = m;
  }
  const std::size_t w = limitar_ataque(sr, ataque_ms);
  const std::size_t r = limitar_suelta(sr, suelta_ms);
  const std::size_t win = 2 * w + 1;

  // Raw gain from the centred peak envelope; never above 1.
  const std::vector<float> env = _ventana_max<float>(pk, win);
  std::vector<float> g(N), neg(N);
  for (std::size_t i = 0; i < N; ++i) {
    g[i] = std::min(1.0f, techo_f / std::max(env[i], 1e-9f));
    neg[i] = -g[i];
  }
  pk.clear();
  pk.shrink_to_fit();

  // Centred moving mean from a running sum in double (exact for runs of 1.0,
  // so untouched stretches keep a gain of exactly 1).
  std::vector<double> cs(N + 1, 0.0);
  for (std::size_t i = 0; i < N; ++i) cs[i + 1] = cs[i] + static_cast<double>(g[i]);
  // Hold: never above the smallest raw gain within w frames either side.
  const std::vector<float> hold = _ventana_max<float>(neg, win);
  const std::size_t half = r / 2;
  std::vector<float> gs(N);
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t lo = i > half ? i - half : 0;
    const std::size_t hi = std::min(N, i + half + 1);
    const double media = (cs[hi] - cs[lo]) / static_cast<double>(hi - lo);
    gs[i] = static_cast<float>(std::min(media, static_cast<double>(-hold[i])));
  }

  for (std::size_t i = 0; i < N; ++i) {
    const float gi = gs[i];
    for (int c = 0; c < C; ++c) {
      float& v = y.data[i * C + c];
      v = std::clamp(v * gi, -techo_f, techo_f);
    }
  }
  return y;
}

}  // namespace audio_tools
