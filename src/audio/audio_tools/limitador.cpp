#include "audio/audio_tools/limitador.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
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

namespace {

// 4x oversampling for the true peak: the three points between two samples,
// each from a Kaiser-windowed sinc of 48 taps (samples i - 23 .. i + 24). The
// sinc is zero at whole offsets, so the samples themselves are the fourth
// phase. Each phase sums to 1: a constant comes out as itself.
constexpr int TP_MEDIO = 24;
constexpr int TP_TAPS = 2 * TP_MEDIO;

struct Interpolador {
  std::array<std::array<float, TP_TAPS>, 3> c{};
  float l1 = 0.0f;  // the largest sum of |c| of a phase: how far a point can exceed its taps
};

const Interpolador& interpolador() {
  static const Interpolador k = [] {
    Interpolador r;
    const double beta = 8.0;
    const double i0b = std::cyl_bessel_i(0.0, beta);
    for (int p = 1; p <= 3; ++p) {
      std::array<double, TP_TAPS> h{};
      double suma = 0.0;
      for (int m = 0; m < TP_TAPS; ++m) {
        const double t = p / 4.0 - (m - (TP_MEDIO - 1));
        const double u = t / TP_MEDIO;
        const double ventana = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / i0b;
        const double sinc = std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        h[m] = sinc * ventana;
        suma += h[m];
      }
      double l1 = 0.0;
      for (int m = 0; m < TP_TAPS; ++m) {
        r.c[p - 1][m] = static_cast<float>(h[m] / suma);
        l1 += std::fabs(h[m] / suma);
      }
      r.l1 = std::max(r.l1, static_cast<float>(l1));
    }
    return r;
  }();
  return k;
}

// Per frame, the largest of |sample| over the channels and, where the ceiling
// may be at stake, of the oversampled points nearest to it (up to the last
// sample: the points past it belong to whatever comes next). Samples
// beyond either end repeat the end sample, so a block cut from a longer signal
// does not ring at its edges. Where even the largest point allowed by the taps
// stays under the ceiling, the sample peak is kept: below the ceiling the
// gain is 1 whichever it is, so only the points that can reach it are computed.
std::vector<float> picos_reales(const Buffer& x, float techo) {
  const std::size_t N = x.frames;
  const int C = x.channels;
  std::vector<float> pk(N, 0.0f);
  for (std::size_t i = 0; i < N; ++i) {
    float m = 0.0f;
    for (int c = 0; c < C; ++c) m = std::max(m, std::fabs(x.data[i * C + c]));
    pk[i] = m;
  }
  if (N < 2) return pk;
  const Interpolador& k = interpolador();
  constexpr std::size_t BLOQUE = 256;
  const std::size_t nb = (N - 1 + BLOQUE - 1) / BLOQUE;
  // Whether a block's points can reach the ceiling, from the samples its taps read.
  std::vector<char> calcular(nb, 0);
  bool alguno = false;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::size_t a = b * BLOQUE;
    const std::size_t lo = a >= TP_MEDIO - 1 ? a - (TP_MEDIO - 1) : 0;
    const std::size_t hi = std::min(N, a + BLOQUE + TP_MEDIO);
    const float m = *std::max_element(pk.begin() + static_cast<std::ptrdiff_t>(lo), pk.begin() + static_cast<std::ptrdiff_t>(hi));
    calcular[b] = m * k.l1 > techo;
    alguno |= calcular[b] != 0;
  }
  if (!alguno) return pk;

  std::vector<float> pico(N, 0.0f);
  std::vector<float> xc(N + TP_TAPS + 16);  // room for a last group of 16 points
  std::array<float, BLOQUE> acc{};
  for (int c = 0; c < C; ++c) {
    // xc[j + TP_MEDIO - 1] = x[j], the ends held.
    for (std::size_t j = 0; j < xc.size(); ++j) {
      const std::ptrdiff_t s = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(j) - (TP_MEDIO - 1), 0,
                                                          static_cast<std::ptrdiff_t>(N) - 1);
      xc[j] = x.data[static_cast<std::size_t>(s) * C + c];
    }
    for (std::size_t b = 0; b < nb; ++b) {
      if (!calcular[b]) continue;
      const std::size_t a = b * BLOQUE;
      const std::size_t n = std::min(BLOQUE, N - 1 - a);
      for (int p = 0; p < 3; ++p) {
        // Sixteen points at a time, their sums held in registers over the taps.
        for (std::size_t i0 = 0; i0 < n; i0 += 16) {
          float t[16] = {};
          const float* src = xc.data() + a + i0;
          for (int m = 0; m < TP_TAPS; ++m) {
            const float cm = k.c[p][m];
            for (int l = 0; l < 16; ++l) t[l] += cm * src[m + l];
          }
          for (std::size_t l = 0; l < 16 && i0 + l < n; ++l) acc[i0 + l] = t[l];
        }
        // A point belongs to the nearer sample, the midpoint to the louder of
        // the two (to both when they are equal), so a lone peak widens the
        // gain reduction neither earlier nor later than its own sample does.
        const float* s0 = xc.data() + a + (TP_MEDIO - 1);
        for (std::size_t i = 0; i < n; ++i) {
          const float q = std::fabs(acc[i]);
          const float l = std::fabs(s0[i]), r = std::fabs(s0[i + 1]);
          if (p == 0 || (p == 1 && l >= r)) pico[a + i] = std::max(pico[a + i], q);
          if (p == 2 || (p == 1 && r >= l)) pico[a + i + 1] = std::max(pico[a + i + 1], q);
        }
      }
    }
  }
  for (std::size_t i = 0; i < N; ++i) pk[i] = std::max(pk[i], pico[i]);
  return pk;
}

}  // namespace

Buffer limitar(const Buffer& x, double sr, double techo_db, double ataque_ms, double suelta_ms) {
  const std::size_t N = x.frames;
  const int C = x.channels;
  const double techo = std::pow(10.0, techo_db / 20.0);
  const auto techo_f = static_cast<float>(techo);
  Buffer y = x;
  if (N == 0) return y;

  // True peaks: a signal whose samples stay under the ceiling can still rise
  // above it between them, and goes over once it is converted or encoded.
  std::vector<float> pk = picos_reales(x, techo_f);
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
