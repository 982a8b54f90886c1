#include "audio/audio_tools/limitador.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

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

// Points between two frames belong to a group of this many, their sums held
// in registers over the taps.
constexpr std::size_t GRUPO = 16;
// Frames taken in at a time, so that what is held never depends on how much
// the caller hands over at once.
constexpr std::size_t TROZO = 4096;

}  // namespace

template <class T>
void Limitador::Cola<T>::soltar_antes(std::size_t i) {
  if (i <= base) return;
  const std::size_t k = std::min(i - base, v.size());
  // In batches, so that each value is moved a bounded number of times.
  if (k < 65536 || k < v.size() / 2) return;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k));
  base += k;
}

void Limitador::Monotona::meter(std::size_t i, float v) {
  while (!d.empty() && d.back().second <= v) d.pop_back();
  d.emplace_back(i, v);
}

void Limitador::Monotona::sacar_antes(std::size_t i) {
  while (!d.empty() && d.front().first < i) d.pop_front();
}

Limitador::Limitador(int canales, double sr, double techo_db, double ataque_ms, double suelta_ms)
    : C_(std::max(canales, 1)), techo_(static_cast<float>(std::pow(10.0, techo_db / 20.0))),
      w_(limitar_ataque(sr, ataque_ms)), mitad_(limitar_suelta(sr, suelta_ms) / 2),
      xc_(GRUPO + TP_TAPS) {
  cs_.v.push_back(0.0);
}

void Limitador::procesar(std::span<const float> x, std::vector<float>& out) {
  const std::size_t C = static_cast<std::size_t>(C_);
  const std::size_t frames = x.size() / C;
  for (std::size_t s = 0; s < frames; s += TROZO) {
    const std::size_t m = std::min(TROZO, frames - s);
    const float* f = x.data() + s * C;
    x_.v.insert(x_.v.end(), f, f + m * C);
    for (std::size_t i = 0; i < m; ++i) {
      float p = 0.0f;
      for (std::size_t c = 0; c < C; ++c) p = std::max(p, std::fabs(f[i * C + c]));
      pk_.v.push_back(p);
    }
    n_ += m;
    avanzar(false, out);
    recortar();
  }
}

void Limitador::terminar(std::vector<float>& out) {
  if (terminado_) return;
  terminado_ = true;
  avanzar(true, out);
}

// The points between frames i and i + 1 for i in [desde, hasta), each raising
// the true peak of the frame it belongs to: a point to the nearer frame, the
// midpoint to the louder of the two (to both when they are equal), so a lone
// peak widens the gain reduction neither earlier nor later than its own
// sample does. Samples beyond either end repeat the end sample, so the
// stream's edges do not ring. Where even the largest point allowed by the taps
// stays under the ceiling, nothing is computed: below the ceiling the gain is
// 1 whichever it is, so only the points that can reach it matter.
void Limitador::puntos(std::size_t desde, std::size_t hasta) {
  const Interpolador& k = interpolador();
  const std::size_t C = static_cast<std::size_t>(C_);
  const std::size_t ultimo = n_ - 1;
  for (std::size_t s0 = desde; s0 < hasta; s0 += GRUPO) {
    const std::size_t n = std::min(GRUPO, hasta - s0);
    const std::size_t lo = s0 >= TP_MEDIO - 1 ? s0 - (TP_MEDIO - 1) : 0;
    const std::size_t hi = std::min(ultimo, s0 + n - 1 + TP_MEDIO);
    float m = 0.0f;
    for (std::size_t j = lo; j <= hi; ++j) m = std::max(m, pk_[j]);
    if (!(m * k.l1 > techo_)) continue;
    for (std::size_t c = 0; c < C; ++c) {
      // xc_[j] = x[s0 - (TP_MEDIO - 1) + j], the ends held.
      for (std::size_t j = 0; j < xc_.size(); ++j) {
        const std::size_t f =
            std::min(ultimo, s0 + j >= TP_MEDIO - 1 ? s0 + j - (TP_MEDIO - 1) : std::size_t{0});
        xc_[j] = x_[f * C + c];
      }
      for (int p = 0; p < 3; ++p) {
        float t[GRUPO] = {};
        for (int mm = 0; mm < TP_TAPS; ++mm) {
          const float cm = k.c[p][mm];
          for (std::size_t l = 0; l < GRUPO; ++l) t[l] += cm * xc_[static_cast<std::size_t>(mm) + l];
        }
        for (std::size_t l = 0; l < n; ++l) {
          const float q = std::fabs(t[l]);
          const float izq = std::fabs(x_[(s0 + l) * C + c]), der = std::fabs(x_[(s0 + l + 1) * C + c]);
          if (p == 0 || (p == 1 && izq >= der)) pk_[s0 + l] = std::max(pk_[s0 + l], q);
          if (p == 2 || (p == 1 && der >= izq)) pk_[s0 + l + 1] = std::max(pk_[s0 + l + 1], q);
        }
      }
    }
  }
}

// The largest of a(j) over frame i's window as the one-piece sliding maximum
// takes it, blocks of 2w + 1 from the first frame: at the two ends the window
// widens to the whole first or last block (which only ever raises a result).
template <class F>
float Limitador::ventana_final(std::size_t i, F&& a) const {
  const std::size_t N = n_, W = 2 * w_ + 1;
  const std::size_t kW = (N + W - 1) / W * W;
  const std::size_t lo = i >= w_ ? i - w_ : 0;
  const std::size_t hi = std::min(i + w_, kW - 1);
  float m = a(lo);
  for (std::size_t j = lo, e = std::min((lo / W + 1) * W, N); j < e; ++j) m = std::max(m, a(j));
  for (std::size_t j = hi / W * W, e = std::min(hi, N - 1); j <= e; ++j) m = std::max(m, a(j));
  return m;
}

void Limitador::avanzar(bool final, std::vector<float>& out) {
  const std::size_t C = static_cast<std::size_t>(C_);
  const std::size_t w = w_;

  // True peaks: a point needs the samples 24 frames ahead of it.
  const std::size_t segs = final ? (n_ >= 1 ? n_ - 1 : 0) : (n_ > TP_MEDIO ? n_ - TP_MEDIO : 0);
  if (segs > seg_) {
    // Whole groups while the stream goes on.
    const std::size_t hasta = final ? segs : seg_ + (segs - seg_) / GRUPO * GRUPO;
    puntos(seg_, hasta);
    seg_ = hasta;
  }
  const std::size_t pk_listos = final ? n_ : seg_;

  // Raw gain from the centred peak envelope; never above 1.
  auto ganancia = [&](float env) {
    const float g = std::min(1.0f, techo_ / std::max(env, 1e-9f));
    cs_.v.push_back(cs_.v.back() + static_cast<double>(g));
    g_.v.push_back(g);
  };
  for (;;) {
    const std::size_t i = g_.fin();
    const std::size_t R = std::max(i, w) + w;
    if (R >= pk_listos) break;
    for (; env_metidos_ <= R; ++env_metidos_) env_.meter(env_metidos_, pk_[env_metidos_]);
    env_.sacar_antes(i >= w ? i - w : 0);
    ganancia(env_.mayor());
  }
  if (final)
    for (std::size_t i = g_.fin(); i < n_; ++i) ganancia(ventana_final(i, [this](std::size_t j) { return pk_[j]; }));

  // The gain: a centred moving mean from a running sum in double (exact for
  // runs of 1.0, so untouched stretches keep a gain of exactly 1), never above
  // the smallest raw gain within w frames either side.
  const std::size_t g_listos = g_.fin();
  auto salida = [&](std::size_t i, double hold, std::size_t hi) {
    const std::size_t lo = i > mitad_ ? i - mitad_ : 0;
    const double media = (cs_[hi] - cs_[lo]) / static_cast<double>(hi - lo);
    const auto gi = static_cast<float>(std::min(media, hold));
    for (std::size_t c = 0; c < C; ++c) out.push_back(std::clamp(x_[i * C + c] * gi, -techo_, techo_));
  };
  for (; sal_ < n_; ++sal_) {
    const std::size_t i = sal_;
    const std::size_t R = std::max(i, w) + w;
    if (R >= g_listos || i + mitad_ >= g_listos) break;
    for (; hold_metidos_ <= R; ++hold_metidos_) hold_.meter(hold_metidos_, -g_[hold_metidos_]);
    hold_.sacar_antes(i >= w ? i - w : 0);
    salida(i, static_cast<double>(-hold_.mayor()), i + mitad_ + 1);
  }
  if (final)
    for (; sal_ < n_; ++sal_) {
      const float h = ventana_final(sal_, [this](std::size_t j) { return -g_[j]; });
      salida(sal_, static_cast<double>(-h), std::min(n_, sal_ + mitad_ + 1));
    }
}

void Limitador::recortar() {
  const std::size_t W = 2 * w_ + 1;
  auto atras = [](std::size_t i, std::size_t d) { return i > d ? i - d : 0; };
  x_.soltar_antes(std::min(sal_, atras(seg_, TP_MEDIO)) * static_cast<std::size_t>(C_));
  pk_.soltar_antes(std::min(atras(seg_, TP_MEDIO + GRUPO), atras(g_.fin(), W + 1)));
  g_.soltar_antes(atras(sal_, W + 1));
  cs_.soltar_antes(atras(sal_, mitad_ + 1));
}

Buffer limitar(const Buffer& x, double sr, double techo_db, double ataque_ms, double suelta_ms) {
  Buffer y;
  y.frames = x.frames;
  y.channels = x.channels;
  y.one_dim = x.one_dim;
  if (x.frames == 0) {
    y.data = x.data;
    return y;
  }
  Limitador lim(x.channels, sr, techo_db, ataque_ms, suelta_ms);
  y.data.reserve(x.data.size());
  lim.procesar(x.data, y.data);
  lim.terminar(y.data);
  return y;
}

}  // namespace audio_tools
