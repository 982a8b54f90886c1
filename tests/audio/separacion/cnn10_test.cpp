#include "audio/separacion/cnn10.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "audio/separacion/capas.h"
#include "audio/separacion/constantes_habla.h"
#include "pesos_sinteticos.h"
#include "temp_dir.h"

namespace separacion {
namespace {

using separacion_test::PesosCnn10;

std::vector<float> aleatorios(std::size_t n, uint32_t semilla, float a = -1.0f, float b = 1.0f) {
  std::mt19937 rng(semilla);
  std::uniform_real_distribution<float> d(a, b);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

void cerca(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "at " << i;
}

TEST(Capas, ReflectPaddingMirrorsWithoutRepeatingTheEdge) {
  const std::vector<float> x{1, 2, 3, 4, 5};
  std::vector<float> out;
  _reflejar(x.data(), 5, 2, out);
  EXPECT_EQ(out, (std::vector<float>{3, 2, 1, 2, 3, 4, 5, 4, 3}));
  _reflejar(x.data(), 5, 4, out);
  EXPECT_EQ(out, (std::vector<float>{5, 4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2, 1}));
  EXPECT_THROW(_reflejar(x.data(), 5, 5, out), std::invalid_argument);
}

// The kernel sets this processor can run: the generic one, and AVX2 + FMA
// when present.
std::vector<const NucleosHabla*> juegos() {
  std::vector<const NucleosHabla*> v{&nucleos_genericos()};
  if (const NucleosHabla* a = nucleos_avx2()) v.push_back(a);
  return v;
}

TEST(Capas, ProductMatchesPlainLoopsRowByRow) {
  // 13 rows (two full groups of six and a remainder), 300 deep (two passes
  // over each panel), 37 columns (padded to 48).
  const int64_t M = 13, K = 300, N = 37;
  const std::vector<float> A = aleatorios(M * K, 30);
  const std::vector<float> B = aleatorios(K * N, 31);
  const Empaquetada Bp = empaquetar(B.data(), K, N, false);
  ASSERT_EQ(Bp.Np, 48);
  std::vector<double> want;
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < Bp.Np; ++j) {
      double s = 0;
      for (int64_t k = 0; j < N && k < K; ++k) s += static_cast<double>(A[i * K + k]) * B[k * N + j];
      want.push_back(s);
    }
  // The same matrix given transposed packs the same way.
  std::vector<float> Bt(static_cast<std::size_t>(N * K));
  for (int64_t k = 0; k < K; ++k)
    for (int64_t j = 0; j < N; ++j) Bt[j * K + k] = B[k * N + j];
  EXPECT_EQ(empaquetar(Bt.data(), K, N, true).v, Bp.v);
  for (const NucleosHabla* k : juegos()) {
    SCOPED_TRACE(k->nombre);
    std::vector<float> C(static_cast<std::size_t>(M * Bp.Np));
    _producto(A.data(), M, K, Bp, C.data(), Bp.Np, *k);
    cerca(C, want, 1e-5);
    // A row alone comes out exactly as among the others.
    std::vector<float> fila(static_cast<std::size_t>(Bp.Np));
    _producto(A.data() + 12 * K, 1, K, Bp, fila.data(), Bp.Np, *k);
    EXPECT_EQ(fila, std::vector<float>(C.begin() + 12 * Bp.Np, C.end()));
  }
}

TEST(Capas, FrontEndMatchesPlainLoops) {
  // Frames of 8 samples every 3, 5 bins (real and imaginary kernels), 3 mels.
  const int64_t L = 29, n = 8, paso = 3, bins = 5, mels = 3;
  const int64_t T = (L - n) / paso + 1;
  const std::vector<float> x = aleatorios(L, 1);
  const std::vector<float> melW = aleatorios(bins * mels, 3, 0.0f, 1.0f);
  const Empaquetada melP = empaquetar(melW.data(), bins, mels, false);
  const double pi = std::acos(-1.0);
  const std::vector<float> ventana = aleatorios(n, 4, 0.1f, 1.0f);
  auto fourier = [&](double signo) {
    std::vector<float> nuc(static_cast<std::size_t>(2 * bins * n));
    for (int64_t k = 0; k < bins; ++k)
      for (int64_t j = 0; j < n; ++j) {
        nuc[k * n + j] = static_cast<float>(ventana[j] * std::cos(2 * pi * k * j / n));
        nuc[(bins + k) * n + j] = static_cast<float>(signo * ventana[j] * std::sin(2 * pi * k * j / n));
      }
    return nuc;
  };
  auto potencias = [&](const std::vector<float>& nuc) {
    std::vector<double> pot;
    for (int64_t t = 0; t < T; ++t)
      for (int64_t k = 0; k < bins; ++k) {
        double re = 0, im = 0;
        for (int64_t j = 0; j < n; ++j) {
          re += static_cast<double>(x[t * paso + j]) * nuc[k * n + j];
          im += static_cast<double>(x[t * paso + j]) * nuc[(bins + k) * n + j];
        }
        pot.push_back(re * re + im * im);
      }
    return pot;
  };
  auto energias = [&](const std::vector<double>& pot) {
    std::vector<double> mel;
    for (int64_t t = 0; t < T; ++t)
      for (int64_t m = 0; m < mels; ++m) {
        double s = 0;
        for (int64_t k = 0; k < bins; ++k) s += pot[t * bins + k] * melW[k * mels + m];
        mel.push_back(s);
      }
    return mel;
  };

  const std::vector<float> cualquiera = aleatorios(2 * bins * n, 2);
  const std::vector<double> want_pot = potencias(cualquiera);
  std::vector<float> esp, pot, escala, mel;
  for (const NucleosHabla* k : juegos()) {
    SCOPED_TRACE(k->nombre);
    _potencia_nucleos(x.data(), T, n, paso, empaquetar(cualquiera.data(), n, 2 * bins, true), bins, esp, pot, *k);
    cerca(pot, want_pot, 1e-5);
    _mel(pot, T, bins, melP, escala, mel, *k);
    cerca(mel, energias(want_pot), 1e-5);
  }

  // Kernels that are a window times the Fourier basis (either sign of the
  // imaginary part) are recognised and give the same power through an FFT;
  // any other kernels are not.
  EXPECT_TRUE(ventana_de_fourier(cualquiera, bins, n).empty());
  for (double signo : {-1.0, 1.0}) {
    const std::vector<float> nuc = fourier(signo);
    EXPECT_EQ(ventana_de_fourier(nuc, bins, n), ventana);
    _potencia_fft(x.data(), T, n, paso, ventana, esp, pot);
    cerca(pot, potencias(nuc), 1e-5);
  }
  std::vector<float> casi = fourier(-1.0);
  casi[3 * n + 5] += 1e-3f;
  EXPECT_TRUE(ventana_de_fourier(casi, bins, n).empty());

  std::vector<float> db{0.0f, 1e-12f, 1e-10f, 1.0f, 1000.0f};
  _log_db(db);
  EXPECT_EQ(db, (std::vector<float>{-100.0f, -100.0f, -100.0f, 0.0f, 30.0f}));
}

TEST(Capas, BatchNormalisationFoldsWithEpsilon) {
  const std::vector<float> w{2.0f, 0.5f}, b{1.0f, -1.0f}, m{3.0f, -2.0f}, v{4.0f, 0.0f};
  const BNPlegada bn = plegar_bn(w, b, m, v);
  for (std::size_t c = 0; c < 2; ++c) {
    for (double x : {-3.0, 0.0, 7.5}) {
      const double want = (x - m[c]) / std::sqrt(v[c] + 1e-5) * w[c] + b[c];
      EXPECT_NEAR(x * bn.escala[c] + bn.desplazamiento[c], want, 1e-4 * (1 + std::fabs(want)));
    }
  }
  // Per mel band on a T x mels map.
  std::vector<float> mapa{1, 2, 3, 4, 5, 6};
  _bn_bandas(mapa, 3, bn);
  EXPECT_NEAR(mapa[2], 3 * bn.escala[0] + bn.desplazamiento[0], 1e-6);
  EXPECT_NEAR(mapa[5], 6 * bn.escala[1] + bn.desplazamiento[1], 1e-6);
}

// The 3 x 3 convolution plus bias and rectifier of one map [T][F][ci]
// (channels packed to cp), in double, optionally pooled 2 x 2; [T'][F'][co].
// With each value, the sum of the magnitudes of its terms: the rounding of a
// Winograd convolution grows with that sum, not with the value.
struct Referencia {
  std::vector<double> y, escala;
};

Referencia conv_referencia(const std::vector<float>& x, int64_t cp, int64_t ci, int64_t co, int64_t T, int64_t F,
                           const std::vector<float>& w, const std::vector<float>& b, bool media) {
  Referencia r;
  for (int64_t t = 0; t < T; ++t)
    for (int64_t f = 0; f < F; ++f)
      for (int64_t o = 0; o < co; ++o) {
        double s = b[o], e = std::fabs(b[o]);
        for (int64_t i = 0; i < ci; ++i)
          for (int64_t kt = 0; kt < 3; ++kt)
            for (int64_t kf = 0; kf < 3; ++kf) {
              const int64_t tt = t + kt - 1, ff = f + kf - 1;
              if (tt < 0 || tt >= T || ff < 0 || ff >= F) continue;
              const double p = static_cast<double>(x[(tt * F + ff) * cp + i]) * w[((o * ci + i) * 3 + kt) * 3 + kf];
              s += p;
              e += std::fabs(p);
            }
        r.y.push_back(std::max(s, 0.0));
        r.escala.push_back(e);
      }
  if (!media) return r;
  Referencia p;
  for (int64_t t = 0; t < T / 2; ++t)
    for (int64_t f = 0; f < F / 2; ++f)
      for (int64_t o = 0; o < co; ++o) {
        double s = 0, e = 0;
        for (int64_t i : {(2 * t * F + 2 * f) * co + o, (2 * t * F + 2 * f + 1) * co + o,
                          ((2 * t + 1) * F + 2 * f) * co + o, ((2 * t + 1) * F + 2 * f + 1) * co + o}) {
          s += r.y[static_cast<std::size_t>(i)];
          e = std::max(e, r.escala[static_cast<std::size_t>(i)]);
        }
        p.y.push_back(s / 4);
        p.escala.push_back(e);
      }
  return p;
}

void cerca_escala(const std::vector<float>& got, const Referencia& want, double tol) {
  ASSERT_EQ(got.size(), want.y.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want.y[i], tol * (1e-3 + want.escala[i])) << "at " << i;
}

// The channels of a [..][C] map that are real, the padding left out.
std::vector<float> sin_relleno(const std::vector<float>& y, int64_t cp, int64_t c) {
  std::vector<float> out;
  for (std::size_t i = 0; i < y.size(); i += static_cast<std::size_t>(cp))
    out.insert(out.end(), y.begin() + i, y.begin() + i + c);
  return out;
}

TEST(Capas, ConvolutionMatchesPlainLoopsPooledOrNot) {
  struct Caso {
    int64_t ci, co, T, F;
  };
  // Small maps, maps of one point, channel counts far from the padding, and
  // one deep enough for two passes over the weights' panels.
  for (const Caso c : {Caso{3, 4, 5, 6}, Caso{1, 2, 7, 3}, Caso{2, 3, 1, 1}, Caso{5, 1, 2, 9}, Caso{300, 40, 9, 7},
                       Caso{64, 64, 13, 10}}) {
    SCOPED_TRACE(testing::Message() << c.ci << "->" << c.co << " " << c.T << "x" << c.F);
    const int64_t cp = redondear(c.ci, BLOQUE_CANALES);
    // Values in the padding channels must not matter; they are zero in use.
    std::vector<float> x = aleatorios(c.T * c.F * cp, 4);
    for (std::size_t i = 0; i < x.size(); ++i)
      if (static_cast<int64_t>(i) % cp >= c.ci) x[i] = 0.0f;
    const std::vector<float> w = aleatorios(c.co * c.ci * 9, 5, -0.5f, 0.5f);
    const std::vector<float> b = aleatorios(c.co, 6);
    const Conv3x3 conv = preparar_conv3x3(w, b, c.ci, c.co);
    for (bool media : {false, true}) {
      SCOPED_TRACE(media ? "pooled" : "full");
      const Referencia want = conv_referencia(x, cp, c.ci, c.co, c.T, c.F, w, b, media);
      const int64_t puntos = media ? (c.T / 2) * (c.F / 2) : c.T * c.F;
      for (const NucleosHabla* k : juegos()) {
        SCOPED_TRACE(k->nombre);
        TrabajoConv tr;
        std::vector<float> y(static_cast<std::size_t>(puntos * conv.cout_p), -1.0f);
        _conv3x3_relu(x.data(), 1, c.T, c.F, conv, media, y.data(), tr, *k);
        cerca_escala(sin_relleno(y, conv.cout_p, c.co), want, 3e-6);
        for (std::size_t i = 0; i < y.size(); ++i) {
          if (static_cast<int64_t>(i) % conv.cout_p >= c.co) {
            ASSERT_EQ(y[i], 0.0f) << "padding channel at " << i;
          }
        }
      }
    }
  }
}

TEST(Capas, MapsConvolvedTogetherComeOutAsAlone) {
  // Eleven maps of 9 tiles each (6 when pooled): the blocks of the products
  // hold tiles of several maps, start inside a map, and the last one is short.
  const int64_t ci = 300, co = 40, T = 9, F = 10, G = 11;
  const int64_t cp = redondear(ci, BLOQUE_CANALES);
  const std::vector<float> x = aleatorios(G * T * F * cp, 40);
  const Conv3x3 conv = preparar_conv3x3(aleatorios(co * ci * 9, 41, -0.5f, 0.5f), aleatorios(co, 42), ci, co);
  for (const NucleosHabla* k : juegos()) {
    SCOPED_TRACE(k->nombre);
    for (bool media : {false, true}) {
      const int64_t mapa = (media ? (T / 2) * (F / 2) : T * F) * conv.cout_p;
      TrabajoConv tr;
      std::vector<float> todos(static_cast<std::size_t>(G * mapa)), uno(static_cast<std::size_t>(mapa));
      _conv3x3_relu(x.data(), G, T, F, conv, media, todos.data(), tr, *k);
      for (int64_t g = 0; g < G; ++g) {
        _conv3x3_relu(x.data() + g * T * F * cp, 1, T, F, conv, media, uno.data(), tr, *k);
        ASSERT_EQ(uno, std::vector<float>(todos.begin() + g * mapa, todos.begin() + (g + 1) * mapa)) << g;
      }
    }
  }
}

TEST(Capas, TilesOfSixMatchPlainLoops) {
  struct Caso {
    int64_t ci, co, T, F;
  };
  // Maps that the tiles fit exactly, leave ragged on either side, or exceed
  // (a map smaller than one tile); deep enough for two passes over the panels.
  for (const Caso c : {Caso{3, 4, 13, 11}, Caso{2, 3, 1, 1}, Caso{5, 17, 6, 12}, Caso{300, 40, 9, 7},
                       Caso{64, 64, 25, 14}}) {
    const int64_t cp = redondear(c.ci, BLOQUE_CANALES);
    std::vector<float> x = aleatorios(2 * c.T * c.F * cp, 7);
    for (std::size_t i = 0; i < x.size(); ++i)
      if (static_cast<int64_t>(i) % cp >= c.ci) x[i] = 0.0f;
    const std::vector<float> w = aleatorios(c.co * c.ci * 9, 8, -0.5f, 0.5f);
    const std::vector<float> b = aleatorios(c.co, 9);
    for (const auto& [mt, mf] : {std::pair{6, 4}, std::pair{4, 6}, std::pair{6, 6}}) {
      SCOPED_TRACE(testing::Message() << c.ci << "->" << c.co << " " << c.T << "x" << c.F << " tiles " << mt << "x"
                                      << mf);
      const Conv3x3 conv = preparar_conv3x3(w, b, c.ci, c.co, mt, mf);
      for (bool media : {false, true}) {
        SCOPED_TRACE(media ? "pooled" : "full");
        const Referencia want = conv_referencia(x, cp, c.ci, c.co, c.T, c.F, w, b, media);
        const int64_t mapa = (media ? (c.T / 2) * (c.F / 2) : c.T * c.F) * conv.cout_p;
        for (const NucleosHabla* k : juegos()) {
          SCOPED_TRACE(k->nombre);
          TrabajoConv tr;
          // Two maps at once: the second must come out as the first would alone.
          // Tiles of six round more coarsely than those of four (3e-6 above).
          std::vector<float> y(static_cast<std::size_t>(2 * mapa), -1.0f), uno(static_cast<std::size_t>(mapa));
          _conv3x3_relu(x.data(), 2, c.T, c.F, conv, media, y.data(), tr, *k);
          cerca_escala(sin_relleno(std::vector<float>(y.begin(), y.begin() + mapa), conv.cout_p, c.co), want, 1e-5);
          _conv3x3_relu(x.data() + c.T * c.F * cp, 1, c.T, c.F, conv, media, uno.data(), tr, *k);
          ASSERT_EQ(uno, std::vector<float>(y.begin() + mapa, y.end()));
          for (std::size_t i = 0; i < y.size(); ++i) {
            if (static_cast<int64_t>(i) % conv.cout_p >= c.co) {
              ASSERT_EQ(y[i], 0.0f) << "padding channel at " << i;
            }
          }
        }
      }
    }
  }
  EXPECT_THROW(preparar_conv3x3(std::vector<float>(9), {0.0f}, 1, 1, 5, 4), std::invalid_argument);
  // The shape with the fewer products, the smaller tiles on a tie.
  EXPECT_EQ(forma_teselas(201, 64, true), (std::pair{6, 4}));
  EXPECT_EQ(forma_teselas(100, 32, false), (std::pair{6, 4}));
  EXPECT_EQ(forma_teselas(8, 8, false), (std::pair{4, 4}));
}

TEST(Capas, FirstConvolutionSummaryAndLinearMatchPlainLoops) {
  for (const NucleosHabla* k : juegos()) {
    SCOPED_TRACE(k->nombre);
    for (const auto [co, T, F] : {std::array<int64_t, 3>{5, 4, 3}, std::array<int64_t, 3>{64, 7, 9}}) {
      const std::vector<float> x = aleatorios(T * F, 50);
      const std::vector<float> w = aleatorios(co * 9, 51), b = aleatorios(co, 52);
      const Conv1Canal c = preparar_conv_1canal(w, b, co);
      std::vector<float> y(static_cast<std::size_t>(T * F * c.cout_p));
      _conv3x3_relu_1canal(x.data(), T, F, c, y.data(), *k);
      cerca_escala(sin_relleno(y, c.cout_p, co), conv_referencia(x, 1, 1, co, T, F, w, b, false), 1e-6);
    }
  }

  // Mean over mel, then maximum plus mean over time, per channel of [T][F][C].
  const int64_t T = 5, F = 7, C = 16;
  const std::vector<float> x = aleatorios(T * F * C, 7);
  std::vector<float> r(C);
  _resumen(x.data(), T, F, C, r.data());
  for (int64_t c = 0; c < C; ++c) {
    double mx = -1e9, sum = 0;
    for (int64_t t = 0; t < T; ++t) {
      double m = 0;
      for (int64_t f = 0; f < F; ++f) m += x[(t * F + f) * C + c];
      mx = std::max(mx, m / F);
      sum += m / F;
    }
    EXPECT_NEAR(r[c], mx + sum / T, 1e-5);
  }

  // Rows of 4 inputs (padded to 16) through 3 outputs, plain and rectified.
  const std::vector<float> W = aleatorios(3 * 4, 8), bias = aleatorios(3, 9), v = aleatorios(2 * 16, 10);
  const Lineal l = preparar_lineal(W, bias, 4, 3, 16);
  for (const NucleosHabla* k : juegos()) {
    SCOPED_TRACE(k->nombre);
    for (bool rect : {false, true}) {
      std::vector<float> y(static_cast<std::size_t>(2 * l.W.Np));
      _lineal(v.data(), 2, 16, l, y.data(), l.W.Np, rect, *k);
      for (int fila = 0; fila < 2; ++fila)
        for (int i = 0; i < 3; ++i) {
          double s = bias[i];
          for (int j = 0; j < 4; ++j) s += static_cast<double>(W[i * 4 + j]) * v[fila * 16 + j];
          EXPECT_NEAR(y[fila * l.W.Np + i], rect ? std::max(s, 0.0) : s, 1e-5);
        }
    }
  }
}

// A network small enough to check against plain loops: 16-sample frames
// every 4 samples, 24 mels, 2/3/4/5 channels, 7 classes. 150 samples give 38
// frames (pooled to 19, 9, 4, 2) and 24 mels (12, 6, 3, 1).
DimsCnn10 pequena() {
  DimsCnn10 d;
  d.n_fft = 16;
  d.salto = 4;
  d.mels = 24;
  d.canales = {2, 3, 4, 5};
  d.clases = 7;
  return d;
}

// Runs a test body once with each kernel set this processor has, through
// the seam that the network itself reads.
class ConJuego {
 public:
  explicit ConJuego(const NucleosHabla* k) { _forzar_nucleos_genericos(k == &nucleos_genericos()); }
  ~ConJuego() { _forzar_nucleos_genericos(false); }
  ConJuego(const ConJuego&) = delete;
  ConJuego& operator=(const ConJuego&) = delete;
};

TEST(Cnn10, TheSeamChoosesTheGenericKernels) {
  {
    ConJuego g(&nucleos_genericos());
    EXPECT_EQ(&nucleos_habla(), &nucleos_genericos());
  }
  EXPECT_EQ(&nucleos_habla(), nucleos_avx2() ? nucleos_avx2() : &nucleos_genericos());
}

void comparar_con_referencia(const PesosCnn10& p, const DimsCnn10& d, bool fft) {
  const Cnn10 red(separacion_test::tensores_de(p), d);
  EXPECT_EQ(red.espectro_por_fft(), fft);
  const int64_t L = 150;
  std::vector<float> lote = aleatorios(3 * L, 12, -0.8f, 0.8f);
  // The second window is silence: its zero energies are clamped before the log.
  std::fill(lote.begin() + L, lote.begin() + 2 * L, 0.0f);
  for (const NucleosHabla* k : juegos()) {
    SCOPED_TRACE(k->nombre);
    ConJuego juego(k);
    const std::vector<float> got = red(lote.data(), 3, L, 2);
    ASSERT_EQ(got.size(), 3u * 7u);
    EXPECT_EQ(got, red(lote.data(), 3, L, 1));
    bool alguno_intermedio = false;
    for (int b = 0; b < 3; ++b) {
      SCOPED_TRACE(b);
      const std::vector<float> wav(lote.begin() + b * L, lote.begin() + (b + 1) * L);
      const std::vector<double> want = separacion_test::referencia_cnn10(p, d, wav);
      cerca(std::vector<float>(got.begin() + b * 7, got.begin() + (b + 1) * 7), want, 2e-4);
      for (double v : want) alguno_intermedio |= v > 0.05 && v < 0.95;
      // Each row depends only on its own window, whatever thread computed it.
      const std::vector<float> sola = red(wav.data(), 1, L);
      EXPECT_EQ(sola, std::vector<float>(got.begin() + b * 7, got.begin() + (b + 1) * 7));
    }
    // The comparison means something only when the outputs are not saturated.
    EXPECT_TRUE(alguno_intermedio);
    // Work arrays kept from call to call change nothing, whatever the batch.
    Cnn10::Reserva reserva;
    EXPECT_EQ(red(lote.data(), 3, L, 3, &reserva), got);
    EXPECT_EQ(red(lote.data() + 2 * L, 1, L, 1, &reserva), std::vector<float>(got.begin() + 14, got.end()));
    EXPECT_EQ(red(lote.data(), 3, L, 2, &reserva), got);
  }
}

TEST(Cnn10, SmallNetworkMatchesThePlainReference) {
  const DimsCnn10 d = pequena();
  comparar_con_referencia(separacion_test::pesos_aleatorios(d, 11), d, false);
}

TEST(Cnn10, FourierKernelsTakeTheFftAndGiveTheSameScores) {
  // A Hann window times the Fourier basis, as the published front end holds.
  const DimsCnn10 d = pequena();
  PesosCnn10 p = separacion_test::pesos_aleatorios(d, 13);
  const double pi = std::acos(-1.0);
  const int64_t n = d.n_fft;
  for (int64_t k = 0; k < d.bins(); ++k)
    for (int64_t j = 0; j < n; ++j) {
      const double w = 0.5 - 0.5 * std::cos(2 * pi * j / n);
      p.v["cr"][k * n + j] = static_cast<float>(w * std::cos(2 * pi * k * j / n));
      p.v["ci"][k * n + j] = static_cast<float>(-w * std::sin(2 * pi * k * j / n));
    }
  comparar_con_referencia(p, d, true);
}

// Windows cut from one signal, each a step after the one before, as the speech
// steps' windows are: linked, they go through the first blocks together.
TEST(Cnn10, LinkedWindowsScoreAsAloneWhateverTheThreads) {
  DimsCnn10 d = pequena();
  // Five frames: the pooled rows of linked windows line up only every other window.
  d.paso_ventanas = 20;
  const PesosCnn10 p = separacion_test::pesos_aleatorios(d, 31);
  const Cnn10 red(separacion_test::tensores_de(p), d);
  const int64_t L = 600, S = d.paso_ventanas;
  const std::vector<float> senal = aleatorios(static_cast<std::size_t>(L + 14 * S), 32, -0.8f, 0.8f);
  const std::vector<float> otra = aleatorios(static_cast<std::size_t>(L), 33, -0.8f, 0.8f);
  // Windows 0 to 5 of the signal, one of other audio, then windows 8 to 14.
  std::vector<std::vector<float>> ventanas;
  std::vector<bool> enlazable;
  for (int w = 0; w < 15; ++w) {
    if (w == 6) continue;
    if (w == 7) {
      ventanas.push_back(otra);
      enlazable.push_back(false);
      continue;
    }
    ventanas.emplace_back(senal.begin() + w * S, senal.begin() + w * S + L);
    enlazable.push_back(true);
  }
  const auto B = static_cast<int64_t>(ventanas.size());
  std::vector<float> lote;
  for (const auto& v : ventanas) lote.insert(lote.end(), v.begin(), v.end());
  for (const NucleosHabla* k : juegos()) {
    SCOPED_TRACE(k->nombre);
    ConJuego juego(k);
    const std::vector<float> got = red(lote.data(), B, L, 1);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(B * 7));
    for (unsigned hilos : {2u, 3u, 5u, 14u}) EXPECT_EQ(red(lote.data(), B, L, hilos), got) << hilos;
    Cnn10::Reserva reserva;
    EXPECT_EQ(red(lote.data(), B, L, 4, &reserva), got);
    bool distinta = false;
    for (int64_t b = 0; b < B; ++b) {
      SCOPED_TRACE(b);
      const std::vector<float> fila(got.begin() + b * 7, got.begin() + (b + 1) * 7);
      const std::vector<float> sola = red(ventanas[static_cast<std::size_t>(b)].data(), 1, L);
      if (!enlazable[static_cast<std::size_t>(b)]) {
        EXPECT_EQ(fila, sola);
        continue;
      }
      for (int c = 0; c < 7; ++c) ASSERT_NEAR(fila[c], sola[c], 1e-5) << c;
      distinta |= fila != sola;
      cerca(fila, separacion_test::referencia_cnn10(p, d, ventanas[static_cast<std::size_t>(b)]), 2e-4);
    }
    // Rounded apart from the window alone: the shared stretch was used.
    EXPECT_TRUE(distinta);
  }
}

// Successive calls over the windows of one signal, as the speech steps make
// them batch after batch: with a Reserva each call goes on with the
// stretches the call before left, across runs, batches and classes of
// windows whatever the batch sizes.
TEST(Cnn10, CallsThatFollowOneAnotherGoOnWithTheirStretches) {
  DimsCnn10 d = pequena();
  d.paso_ventanas = 20;
  const PesosCnn10 p = separacion_test::pesos_aleatorios(d, 41);
  const Cnn10 red(separacion_test::tensores_de(p), d);
  const int64_t L = 600, S = d.paso_ventanas, N = 45;
  const std::vector<float> senal = aleatorios(static_cast<std::size_t>(L + (N - 1) * S), 42, -0.8f, 0.8f);
  const auto ventana = [&](int64_t w) { return std::vector<float>(senal.begin() + w * S, senal.begin() + w * S + L); };
  // A first window with none before it, then batches that split the runs
  // and the classes anywhere; the last call jumps back, so it follows nothing.
  const std::vector<std::pair<int64_t, int64_t>> llamadas{{0, 1}, {1, 6}, {6, 7}, {7, 26}, {26, 29}, {29, N}, {3, 9}};
  for (const NucleosHabla* k : juegos()) {
    SCOPED_TRACE(k->nombre);
    ConJuego juego(k);
    std::vector<std::vector<float>> por_hilos;
    for (unsigned hilos : {1u, 4u}) {
      SCOPED_TRACE(hilos);
      Cnn10::Reserva reserva;
      std::vector<float> todas;
      bool distinta = false;
      for (const auto& [a, b] : llamadas) {
        SCOPED_TRACE(a);
        std::vector<float> lote;
        for (int64_t w = a; w < b; ++w) {
          const std::vector<float> v = ventana(w);
          lote.insert(lote.end(), v.begin(), v.end());
        }
        const std::vector<float> got = red(lote.data(), b - a, L, hilos, &reserva);
        const std::vector<float> sin_reserva = red(lote.data(), b - a, L, hilos);
        // Only what follows the call before may differ from a call by itself.
        if (a == 0 || a == 3) {
          EXPECT_EQ(got, sin_reserva);
        }
        distinta |= got != sin_reserva;
        for (int64_t w = a; w < b; ++w) {
          const std::vector<float> fila(got.begin() + (w - a) * 7, got.begin() + (w - a + 1) * 7);
          const std::vector<float> sola = red(ventana(w).data(), 1, L);
          for (int c = 0; c < 7; ++c) ASSERT_NEAR(fila[c], sola[c], 1e-5) << w << " " << c;
        }
        todas.insert(todas.end(), got.begin(), got.end());
      }
      EXPECT_TRUE(distinta);
      por_hilos.push_back(todas);
    }
    EXPECT_EQ(por_hilos[0], por_hilos[1]);
  }
}

TEST(Cnn10, TheNetworkHoldsFiftyOneTensors) {
  const auto e = Cnn10::tensores_esperados(DimsCnn10{});
  EXPECT_EQ(e.size(), 51u);
  EXPECT_EQ(e[0].first, "cr");
  EXPECT_EQ(e[0].second, (std::vector<int64_t>{513, 1, 1024}));
  EXPECT_EQ(e[2].second, (std::vector<int64_t>{513, 64}));
  EXPECT_EQ(e.back().first, "fc_audioset.bias");
  EXPECT_EQ(e.back().second, (std::vector<int64_t>{527}));
}

// The published size, from a generated file.
class Cnn10Completa : public testing::Test {
 protected:
  void SetUp() override { p_ = separacion_test::pesos_aleatorios(DimsCnn10{}, 21); }
  PesosCnn10 p_;
};

TEST_F(Cnn10Completa, HalfPrecisionFileWithPrefixesLoadsLikeTheValues) {
  separacion_test::TempDir d;
  std::vector<separacion_test::EntradaST> ents = separacion_test::entradas_cnn10(p_, true, true);
  ASSERT_EQ(ents.size(), 51u);
  separacion_test::escribir_bytes(d / "w.safetensors", separacion_test::archivo_st(ents));
  const Tensores archivo = _safetensors(d / "w.safetensors");
  EXPECT_EQ(archivo[0].first, "backbone.spectrogram_extractor.stft.conv_real.weight");
  const Cnn10 desde_archivo(_nombres_red(archivo));
  const Cnn10 desde_valores(separacion_test::tensores_de(p_));
  const std::vector<float> wav = aleatorios(2 * HABLA_VENTANA, 22, -0.5f, 0.5f);
  const std::vector<float> a = desde_archivo(wav.data(), 2, HABLA_VENTANA);
  ASSERT_EQ(a.size(), 2u * 527u);
  EXPECT_EQ(a, desde_valores(wav.data(), 2, HABLA_VENTANA));
  for (float v : a) EXPECT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f);

  // Batch-normalisation counters are dropped, in any of their spellings.
  ents.push_back({"backbone.bn0.num_batches_tracked", "I64", {}, separacion_test::bytes_i64({5})});
  ents.push_back({"conv_block2.bn1.num_batches_tracked", "I64", {}, separacion_test::bytes_i64({5})});
  EXPECT_NO_THROW(Cnn10(_nombres_red(separacion_test::tensores_de(p_))));
  separacion_test::escribir_bytes(d / "w2.safetensors", separacion_test::archivo_st(ents));
  EXPECT_NO_THROW(Cnn10(_nombres_red(_safetensors(d / "w2.safetensors"))));
}

TEST_F(Cnn10Completa, StrictLoadNamesMissingExtraAndMisshapenTensors) {
  auto mensaje = [](const Tensores& t) {
    try {
      Cnn10 red(t);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("loaded");
  };
  Tensores t = separacion_test::tensores_de(p_);
  Tensores extra = t;
  TensorLeido otro;
  otro.forma = {527};
  otro.f32.assign(527, 0.0f);
  extra.emplace_back("fc2.bias", otro);
  EXPECT_NE(mensaje(extra).find("sobran fc2.bias"), std::string::npos) << mensaje(extra);

  Tensores falta = t;
  falta.erase(falta.begin() + 5);
  EXPECT_NE(mensaje(falta).find("faltan " + t[5].first), std::string::npos) << mensaje(falta);

  Tensores forma = t;
  for (auto& [n, x] : forma)
    if (n == "fc1.bias") x.forma = {1, 512};
  EXPECT_NE(mensaje(forma).find("fc1.bias [1, 512] en vez de [512]"), std::string::npos) << mensaje(forma);
}

TEST_F(Cnn10Completa, ZeroConvolutionsAndHiddenLayerGiveTheSigmoidOfTheLastBias) {
  for (auto& [n, v] : p_.v)
    if (n.find(".conv") != std::string::npos || n.starts_with("fc1.")) std::fill(v.begin(), v.end(), 0.0f);
  const Cnn10 red(separacion_test::tensores_de(p_));
  const std::vector<float> wav = aleatorios(HABLA_VENTANA, 23, -0.5f, 0.5f);
  const std::vector<float> out = red(wav.data(), 1, HABLA_VENTANA);
  const std::vector<float>& bias = p_.v.at("fc_audioset.bias");
  ASSERT_EQ(out.size(), 527u);
  for (std::size_t i = 0; i < 527; ++i) EXPECT_FLOAT_EQ(out[i], 1.0 / (1.0 + std::exp(-double(bias[i]))));
}

TEST_F(Cnn10Completa, GenericAndAvx2KernelsAgreeOnFullWindows) {
  if (!nucleos_avx2()) {
    // Nothing to compare on this processor; what matters here is that the
    // portable set is the one in use.
    EXPECT_EQ(&nucleos_habla(), &nucleos_genericos());
    return;
  }
  const Cnn10 red(separacion_test::tensores_de(p_));
  std::vector<float> wav = aleatorios(2 * HABLA_VENTANA, 24, -0.5f, 0.5f);
  std::vector<float> gen, avx;
  {
    ConJuego g(&nucleos_genericos());
    gen = red(wav.data(), 2, HABLA_VENTANA);
  }
  {
    ConJuego a(nucleos_avx2());
    avx = red(wav.data(), 2, HABLA_VENTANA);
  }
  ASSERT_EQ(gen.size(), avx.size());
  bool distintos = false;
  for (std::size_t i = 0; i < gen.size(); ++i) {
    ASSERT_NEAR(gen[i], avx[i], 2e-5) << "at " << i;
    distintos |= gen[i] != avx[i];
  }
  // Fused multiply-adds round differently: equal outputs would mean one set ran twice.
  EXPECT_TRUE(distintos);
}

TEST_F(Cnn10Completa, LinkedWindowsOfTheSpeechStepsScoreAsAlone) {
  const Cnn10 red(separacion_test::tensores_de(p_));
  const auto S = static_cast<int64_t>(HABLA_PASO * HABLA_SR);
  // Nine: the third block's maps line up only every fourth window.
  const int64_t B = 9;
  const std::vector<float> senal = aleatorios(static_cast<std::size_t>(HABLA_VENTANA + (B - 1) * S), 25, -0.5f, 0.5f);
  std::vector<float> lote;
  for (int64_t w = 0; w < B; ++w) lote.insert(lote.end(), senal.begin() + w * S, senal.begin() + w * S + HABLA_VENTANA);
  const std::vector<float> got = red(lote.data(), B, HABLA_VENTANA, 1);
  EXPECT_EQ(red(lote.data(), B, HABLA_VENTANA, 3), got);
  // The same windows as two batches, the second going on from the first.
  Cnn10::Reserva reserva;
  std::vector<float> en_dos = red(lote.data(), 5, HABLA_VENTANA, 2, &reserva);
  const std::vector<float> resto = red(lote.data() + 5 * HABLA_VENTANA, B - 5, HABLA_VENTANA, 2, &reserva);
  en_dos.insert(en_dos.end(), resto.begin(), resto.end());
  for (int64_t b = 0; b < B; ++b) {
    const std::vector<float> sola = red(lote.data() + b * HABLA_VENTANA, 1, HABLA_VENTANA);
    for (int64_t c = 0; c < 527; ++c) {
      const auto i = static_cast<std::size_t>(b * 527 + c);
      ASSERT_NEAR(got[i], sola[static_cast<std::size_t>(c)], 1e-5) << b << " " << c;
      ASSERT_NEAR(en_dos[i], sola[static_cast<std::size_t>(c)], 1e-5) << b << " " << c;
    }
  }
}

TEST_F(Cnn10Completa, SilenceGivesFiniteScores) {
  const Cnn10 red(separacion_test::tensores_de(p_));
  const std::vector<float> silencio(HABLA_VENTANA, 0.0f);
  const std::vector<float> out = red(silencio.data(), 1, HABLA_VENTANA);
  ASSERT_EQ(out.size(), 527u);
  for (float v : out) EXPECT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f);
}

}  // namespace
}  // namespace separacion
