#include "audio/separacion/capas.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "core/fft.h"

namespace separacion {

namespace {

std::size_t tam(int64_t a, int64_t b = 1, int64_t c = 1) {
  return static_cast<std::size_t>(a) * static_cast<std::size_t>(b) * static_cast<std::size_t>(c);
}

// Tiles per block of the convolutions. Each block's transformed tiles and
// products (points x tiles x (cin + cout) floats) are best kept near the caches,
// while every block makes a pass over the transformed weights (points x cin x
// cout floats, up to 38 MB): blocks hold about 1 MB of tiles, or half the
// weights' size when that is more, and the tiles are spread evenly over the
// blocks.
constexpr int64_t kBytesBloque = 1 << 20;

}  // namespace

int64_t _filas_bloque(int64_t cin_p, int64_t cout_p, int64_t puntos, int64_t teselas_total) {
  const int64_t R = NucleosHabla::FILAS;
  const int64_t por_tesela = puntos * 4 * (cin_p + cout_p);
  const int64_t pesos = puntos * 4 * cin_p * cout_p;
  const int64_t presupuesto = std::max<int64_t>(kBytesBloque, pesos / 2);
  const int64_t n = std::max<int64_t>(R, presupuesto / por_tesela);
  const int64_t bloques = (teselas_total + n - 1) / n;
  return redondear((teselas_total + bloques - 1) / bloques, R);
}

BNPlegada plegar_bn(const std::vector<float>& peso, const std::vector<float>& sesgo, const std::vector<float>& media,
                    const std::vector<float>& varianza) {
  const std::size_t n = peso.size();
  if (sesgo.size() != n || media.size() != n || varianza.size() != n)
    throw std::invalid_argument("plegar_bn: tamaños distintos");
  BNPlegada b;
  b.escala.resize(n);
  b.desplazamiento.resize(n);
  for (std::size_t c = 0; c < n; ++c) {
    const double s = static_cast<double>(peso[c]) / std::sqrt(static_cast<double>(varianza[c]) + BN_EPS);
    b.escala[c] = static_cast<float>(s);
    b.desplazamiento[c] = static_cast<float>(static_cast<double>(sesgo[c]) - static_cast<double>(media[c]) * s);
  }
  return b;
}

Empaquetada empaquetar(const float* B, int64_t K, int64_t N, bool traspuesta, int64_t Kp) {
  Empaquetada e;
  e.K = std::max(K, Kp);
  e.N = N;
  e.Np = redondear(N, 16);
  e.v.assign(tam(e.K, e.Np), 0.0f);
  for (int64_t k = 0; k < K; ++k)
    for (int64_t j = 0; j < N; ++j)
      e.v[tam((j / 16) * e.K * 16 + k * 16 + j % 16)] = traspuesta ? B[j * K + k] : B[k * N + j];
  return e;
}

void _producto(const float* A, int64_t M, int64_t lda, const Empaquetada& B, float* C, int64_t ldc,
               const NucleosHabla& k) {
  const int64_t R = NucleosHabla::FILAS;
  const int64_t enteras = M / R * R;
  if (enteras > 0) k.producto(enteras, B.K, A, lda, B.v.data(), B.Np, C, ldc);
  const int64_t resto = M - enteras;
  if (resto == 0) return;
  // The last rows go through a copy padded with zero rows, computed exactly
  // like the others.
  std::vector<float> a(tam(R, B.K), 0.0f), c(tam(R, B.Np));
  for (int64_t i = 0; i < resto; ++i) std::copy_n(A + (enteras + i) * lda, B.K, a.begin() + i * B.K);
  k.producto(R, B.K, a.data(), B.K, B.v.data(), B.Np, c.data(), B.Np);
  for (int64_t i = 0; i < resto; ++i) std::copy_n(c.begin() + i * B.Np, B.Np, C + (enteras + i) * ldc);
}

void _reflejar(const float* x, int64_t L, int64_t pad, std::vector<float>& out) {
  if (pad < 0 || pad >= L) throw std::invalid_argument("_reflejar: el relleno debe ser menor que la señal");
  out.resize(tam(L + 2 * pad));
  for (int64_t i = 0; i < pad; ++i) out[static_cast<std::size_t>(i)] = x[pad - i];
  std::copy_n(x, L, out.begin() + pad);
  for (int64_t j = 0; j < pad; ++j) out[static_cast<std::size_t>(pad + L + j)] = x[L - 2 - j];
}

void _potencia_nucleos(const float* x, int64_t T, int64_t n, int64_t paso, const Empaquetada& nucleos, int64_t bins,
                       std::vector<float>& esp, std::vector<float>& out, const NucleosHabla& k) {
  if (nucleos.K != n || nucleos.N != 2 * bins) throw std::invalid_argument("_potencia_nucleos: núcleos de otro tamaño");
  const int64_t Np = nucleos.Np;
  esp.resize(tam(T, Np));
  _producto(x, T, paso, nucleos, esp.data(), Np, k);
  out.resize(tam(T, bins));
  for (int64_t t = 0; t < T; ++t) {
    const float* re = esp.data() + t * Np;
    const float* im = re + bins;
    float* o = out.data() + t * bins;
    for (int64_t b = 0; b < bins; ++b) o[b] = re[b] * re[b] + im[b] * im[b];
  }
}

void _potencia_fft(const float* x, int64_t T, int64_t n, int64_t paso, const std::vector<float>& ventana,
                   std::vector<float>& esp, std::vector<float>& out) {
  const int64_t bins = n / 2 + 1;
  if (static_cast<int64_t>(ventana.size()) != n) throw std::invalid_argument("_potencia_fft: ventana de otro tamaño");
  // The windowed frame, then its spectrum as pairs of floats.
  esp.resize(tam(n + 2 * bins));
  float* trama = esp.data();
  auto* espectro = reinterpret_cast<std::complex<float>*>(esp.data() + n);
  out.resize(tam(T, bins));
  for (int64_t t = 0; t < T; ++t) {
    const float* s = x + t * paso;
    for (int64_t j = 0; j < n; ++j) trama[j] = s[j] * ventana[static_cast<std::size_t>(j)];
    core::fft::rfft_into(trama, static_cast<std::size_t>(n), espectro);
    float* o = out.data() + t * bins;
    for (int64_t b = 0; b < bins; ++b) o[b] = std::norm(espectro[b]);
  }
}

std::vector<float> ventana_de_fourier(const std::vector<float>& nucleos, int64_t bins, int64_t n) {
  if (n < 2 || bins != n / 2 + 1 || static_cast<int64_t>(nucleos.size()) != 2 * bins * n) return {};
  const float* cr = nucleos.data();
  const float* ci = cr + bins * n;
  std::vector<float> w(cr, cr + n);
  double mayor = 0.0;
  for (float v : w) mayor = std::max(mayor, std::fabs(static_cast<double>(v)));
  if (!(mayor > 0.0) || !std::isfinite(mayor)) return {};
  // What storing w * cos (or sin) as 32-bit floats can change, with room for
  // the basis having been computed in single precision.
  const double tol = 1e-6 * mayor;
  const double pi = std::acos(-1.0);
  std::vector<double> cs(static_cast<std::size_t>(n)), sn(static_cast<std::size_t>(n));
  for (int64_t m = 0; m < n; ++m) {
    cs[static_cast<std::size_t>(m)] = std::cos(2.0 * pi * static_cast<double>(m) / static_cast<double>(n));
    sn[static_cast<std::size_t>(m)] = std::sin(2.0 * pi * static_cast<double>(m) / static_cast<double>(n));
  }
  // The imaginary kernels may carry either sign: the power does not see it.
  bool menos = true, mas = true;
  for (int64_t b = 0; b < bins; ++b) {
    for (int64_t j = 0; j < n; ++j) {
      const auto m = static_cast<std::size_t>((b * j) % n);
      const double wj = w[static_cast<std::size_t>(j)];
      if (std::fabs(cr[b * n + j] - wj * cs[m]) > tol) return {};
      const double s = wj * sn[m];
      const double im = ci[b * n + j];
      menos = menos && std::fabs(im + s) <= tol;
      mas = mas && std::fabs(im - s) <= tol;
      if (!menos && !mas) return {};
    }
  }
  return w;
}

void _mel(const std::vector<float>& potencia, int64_t T, int64_t bins, const Empaquetada& melW,
          std::vector<float>& escala, std::vector<float>& out, const NucleosHabla& k) {
  if (melW.K != bins) throw std::invalid_argument("_mel: banco de otro tamaño");
  const int64_t mels = melW.N;
  out.resize(tam(T, mels));
  if (melW.Np == mels) {
    _producto(potencia.data(), T, bins, melW, out.data(), mels, k);
    return;
  }
  escala.resize(tam(T, melW.Np));
  _producto(potencia.data(), T, bins, melW, escala.data(), melW.Np, k);
  for (int64_t t = 0; t < T; ++t) std::copy_n(escala.begin() + t * melW.Np, mels, out.begin() + t * mels);
}

void _log_db(std::vector<float>& x) {
  for (float& v : x) v = 10.0f * std::log10(std::max(v, 1e-10f));
}

void _bn_bandas(std::vector<float>& x, int64_t T, const BNPlegada& bn) {
  const std::size_t mels = bn.escala.size();
  for (int64_t t = 0; t < T; ++t) {
    float* fila = x.data() + static_cast<std::size_t>(t) * mels;
    for (std::size_t m = 0; m < mels; ++m) fila[m] = fila[m] * bn.escala[m] + bn.desplazamiento[m];
  }
}

namespace {

// G of F(m, 3): (m + 2) x 3.
const double* matriz_g(int m) {
  static const double G4[6 * 3] = {1.0 / 4,   0,          0,         -1.0 / 6, -1.0 / 6, -1.0 / 6,
                                   -1.0 / 6,  1.0 / 6,    -1.0 / 6,  1.0 / 24, 1.0 / 12, 1.0 / 6,
                                   1.0 / 24,  -1.0 / 12,  1.0 / 6,   0,        0,        1};
  static const double G6[8 * 3] = {1,         0,          0,          -2.0 / 9,  -2.0 / 9,  -2.0 / 9,
                                   -2.0 / 9,  2.0 / 9,    -2.0 / 9,   1.0 / 90,  1.0 / 45,  2.0 / 45,
                                   1.0 / 90,  -1.0 / 45,  2.0 / 45,   32.0 / 45, 16.0 / 45, 8.0 / 45,
                                   32.0 / 45, -16.0 / 45, 8.0 / 45,   0,         0,         1};
  return m == 4 ? G4 : G6;
}

}  // namespace

Conv3x3 preparar_conv3x3(const std::vector<float>& w, const std::vector<float>& sesgo, int64_t cin, int64_t cout,
                         int mt, int mf) {
  if (w.size() != tam(cout, cin, 9) || sesgo.size() != tam(cout))
    throw std::invalid_argument("preparar_conv3x3: tamaños distintos");
  if ((mt != 4 && mt != 6) || (mf != 4 && mf != 6))
    throw std::invalid_argument("preparar_conv3x3: teselas de otro tamaño");
  Conv3x3 c;
  c.cin = cin;
  c.cout = cout;
  c.cin_p = redondear(cin, BLOQUE_CANALES);
  c.cout_p = redondear(cout, BLOQUE_CANALES);
  c.mt = mt;
  c.mf = mf;
  const int nt = mt + 2, nf = mf + 2;
  c.U.assign(tam(c.puntos(), c.cin_p, c.cout_p), 0.0f);
  c.sesgo.assign(tam(c.cout_p), 0.0f);
  std::copy(sesgo.begin(), sesgo.end(), c.sesgo.begin());
  const double* Gt = matriz_g(mt);
  const double* Gf = matriz_g(mf);
  const int64_t matriz = c.cin_p * c.cout_p;
  for (int64_t o = 0; o < cout; ++o) {
    for (int64_t i = 0; i < cin; ++i) {
      const float* g = w.data() + (o * cin + i) * 9;
      double Gg[8][3];
      for (int a = 0; a < nt; ++a)
        for (int b = 0; b < 3; ++b) Gg[a][b] = Gt[a * 3] * g[b] + Gt[a * 3 + 1] * g[3 + b] + Gt[a * 3 + 2] * g[6 + b];
      const int64_t sitio = (o / 16) * c.cin_p * 16 + i * 16 + o % 16;
      for (int a = 0; a < nt; ++a)
        for (int b = 0; b < nf; ++b) {
          const double u = Gg[a][0] * Gf[b * 3] + Gg[a][1] * Gf[b * 3 + 1] + Gg[a][2] * Gf[b * 3 + 2];
          c.U[tam((a * nf + b) * matriz + sitio)] = static_cast<float>(u);
        }
    }
  }
  return c;
}

std::pair<int, int> forma_teselas(int64_t T, int64_t F, bool media) {
  const int64_t Tu = media ? T / 2 * 2 : T, Fu = media ? F / 2 * 2 : F;
  std::pair<int, int> mejor{4, 4};
  int64_t menos = -1;
  // Only along time: tiles of six along mel too would save products in the
  // first blocks, but their 8 x 8 transforms cost about as much again.
  for (const auto& [mt, mf] : {std::pair{4, 4}, std::pair{6, 4}}) {
    const int64_t n = teselas(Tu, mt) * teselas(Fu, mf) * (mt + 2) * (mf + 2);
    if (menos < 0 || n < menos) menos = n, mejor = {mt, mf};
  }
  return mejor;
}

void _conv3x3_relu(const float* x, int64_t G, int64_t T, int64_t F, const Conv3x3& c, bool media, float* out,
                   TrabajoConv& tr, const NucleosHabla& k) {
  // Pooling drops an odd last row or column, so no tile is computed for it.
  const int64_t Tu = media ? T / 2 * 2 : T, Fu = media ? F / 2 * 2 : F;
  if (G <= 0 || Tu <= 0 || Fu <= 0) return;
  const int64_t nf = teselas(Fu, c.mf);
  const int64_t P = teselas(Tu, c.mt) * nf;
  const int64_t total = G * P;
  const int64_t puntos = c.puntos();
  const int64_t Nb = _filas_bloque(c.cin_p, c.cout_p, puntos, total);
  const int64_t paso_v = Nb * c.cin_p, paso_m = Nb * c.cout_p;
  // Grown only: the layers need different sizes.
  if (tr.V.size() < tam(puntos, paso_v)) tr.V.resize(tam(puntos, paso_v));
  if (tr.M.size() < tam(puntos, paso_m)) tr.M.resize(tam(puntos, paso_m));
  const int64_t mapa_x = T * F * c.cin_p;
  const int64_t mapa_out = (media ? (T / 2) * (F / 2) : T * F) * c.cout_p;
  for (int64_t b0 = 0; b0 < total; b0 += Nb) {
    const int64_t n = std::min(Nb, total - b0);
    const int64_t filas = redondear(n, NucleosHabla::FILAS);
    // A block may span several maps: each map's run of tiles in turn.
    for (int64_t q = b0; q < b0 + n;) {
      const int64_t g = q / P, p = q % P;
      const int64_t m = std::min(P - p, b0 + n - q);
      k.wino_entrada(c.mt, c.mf, x + g * mapa_x, T, F, c.cin_p, nf, p, m, tr.V.data() + (q - b0) * c.cin_p, paso_v);
      q += m;
    }
    for (int64_t xi = 0; xi < puntos; ++xi) {
      float* v = tr.V.data() + xi * paso_v;
      std::fill(v + n * c.cin_p, v + filas * c.cin_p, 0.0f);
      k.producto(filas, c.cin_p, v, c.cin_p, c.U.data() + xi * c.cin_p * c.cout_p, c.cout_p, tr.M.data() + xi * paso_m,
                 c.cout_p);
    }
    for (int64_t q = b0; q < b0 + n;) {
      const int64_t g = q / P, p = q % P;
      const int64_t m = std::min(P - p, b0 + n - q);
      k.wino_salida(c.mt, c.mf, tr.M.data() + (q - b0) * c.cout_p, paso_m, c.sesgo.data(), c.cout_p, nf, p, m,
                    out + g * mapa_out, T, F, media);
      q += m;
    }
  }
}

Conv1Canal preparar_conv_1canal(const std::vector<float>& w, const std::vector<float>& sesgo, int64_t cout) {
  if (w.size() != tam(cout, 9) || sesgo.size() != tam(cout))
    throw std::invalid_argument("preparar_conv_1canal: tamaños distintos");
  Conv1Canal c;
  c.cout = cout;
  c.cout_p = redondear(cout, BLOQUE_CANALES);
  c.w.assign(tam(9, c.cout_p), 0.0f);
  c.sesgo.assign(tam(c.cout_p), 0.0f);
  for (int64_t o = 0; o < cout; ++o)
    for (int64_t t = 0; t < 9; ++t) c.w[tam(t * c.cout_p + o)] = w[tam(o * 9 + t)];
  std::copy(sesgo.begin(), sesgo.end(), c.sesgo.begin());
  return c;
}

void _conv3x3_relu_1canal(const float* x, int64_t T, int64_t F, const Conv1Canal& c, float* out,
                          const NucleosHabla& k) {
  k.conv_1canal(x, T, F, c.w.data(), c.sesgo.data(), c.cout_p, out);
}

void _resumen(const float* x, int64_t T, int64_t F, int64_t C, float* out) {
  if (T <= 0 || F <= 0) throw std::invalid_argument("_resumen: mapa vacío");
  std::vector<float> suma(tam(C)), maximo(tam(C)), total(tam(C), 0.0f);
  for (int64_t t = 0; t < T; ++t) {
    std::fill(suma.begin(), suma.end(), 0.0f);
    for (int64_t f = 0; f < F; ++f) {
      const float* fila = x + (t * F + f) * C;
      for (int64_t c = 0; c < C; ++c) suma[tam(c)] += fila[c];
    }
    for (int64_t c = 0; c < C; ++c) {
      const float m = suma[tam(c)] / static_cast<float>(F);
      maximo[tam(c)] = t == 0 ? m : std::max(maximo[tam(c)], m);
      total[tam(c)] += m;
    }
  }
  for (int64_t c = 0; c < C; ++c) out[c] = maximo[tam(c)] + total[tam(c)] / static_cast<float>(T);
}

Lineal preparar_lineal(const std::vector<float>& W, const std::vector<float>& b, int64_t entradas, int64_t salidas,
                       int64_t entradas_p) {
  if (W.size() != tam(salidas, entradas) || b.size() != tam(salidas))
    throw std::invalid_argument("preparar_lineal: tamaños distintos");
  Lineal l;
  l.W = empaquetar(W.data(), entradas, salidas, true, entradas_p);
  l.b.assign(tam(l.W.Np), 0.0f);
  std::copy(b.begin(), b.end(), l.b.begin());
  return l;
}

void _lineal(const float* X, int64_t M, int64_t ldx, const Lineal& l, float* Y, int64_t ldy, bool rectificar,
             const NucleosHabla& k) {
  _producto(X, M, ldx, l.W, Y, ldy, k);
  for (int64_t i = 0; i < M; ++i) {
    float* y = Y + i * ldy;
    for (int64_t j = 0; j < l.W.Np; ++j) {
      y[j] += l.b[tam(j)];
      if (rectificar) y[j] = std::max(y[j], 0.0f);
    }
  }
}

}  // namespace separacion
