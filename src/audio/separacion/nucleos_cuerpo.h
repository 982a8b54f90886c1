// The speech classifier's hot loops, written once and compiled twice: by
// nucleos_generico.cpp for any processor and by nucleos_avx2.cpp for AVX2 +
// FMA. Deliberately without include guard: each of those files includes it
// inside its own unnamed namespace after defining
//   KH_ANCHO         floats per vector (4 or 8)
//   KH_DESTINO       the attributes of every function here (its instruction set)
//   KH_FMA(a, b, c)  a * b + c on vectors
// Everything here has internal linkage and carries KH_DESTINO, and nothing
// here instantiates a template of another library: no code built for one
// instruction set can be taken by the linker for the other.
// Layouts and contracts: nucleos.h.

typedef float vf __attribute__((vector_size(KH_ANCHO * 4)));
typedef float vfu __attribute__((vector_size(KH_ANCHO * 4), aligned(4), may_alias));

#define KH_AUX KH_DESTINO __attribute__((always_inline)) inline

KH_AUX vf cargar(const float* p) { return *reinterpret_cast<const vfu*>(p); }
KH_AUX void guardar(float* p, vf v) { *reinterpret_cast<vfu*>(p) = v; }
KH_AUX vf repetir(float x) { return x - vf{}; }
KH_AUX vf rectificar(vf v) {
  const vf cero{};
  return v > cero ? v : cero;
}

// ---- Products ---------------------------------------------------------------

// Depth of one pass over a panel: 256 rows of 16 floats (16 KB) stay in the
// first-level cache while every row of A goes by.
constexpr int64_t KH_KC = 256;
// Columns of one micro-kernel pass: two vectors.
constexpr int64_t KH_COLS = 2 * KH_ANCHO;

// Six rows of C times one panel of 16 columns, kc deep: C (+)= A * B.
template <bool acumular>
KH_DESTINO void micro(int64_t kc, const float* A, int64_t lda, const float* B, float* C, int64_t ldc) {
  for (int64_t s = 0; s < 16; s += KH_COLS) {
    float* c = C + s;
    vf c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
    if (acumular) {
      c00 = cargar(c), c01 = cargar(c + KH_ANCHO);
      c10 = cargar(c + ldc), c11 = cargar(c + ldc + KH_ANCHO);
      c20 = cargar(c + 2 * ldc), c21 = cargar(c + 2 * ldc + KH_ANCHO);
      c30 = cargar(c + 3 * ldc), c31 = cargar(c + 3 * ldc + KH_ANCHO);
      c40 = cargar(c + 4 * ldc), c41 = cargar(c + 4 * ldc + KH_ANCHO);
      c50 = cargar(c + 5 * ldc), c51 = cargar(c + 5 * ldc + KH_ANCHO);
    } else {
      c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = vf{};
    }
    const float* a = A;
    const float* b = B + s;
    for (int64_t k = 0; k < kc; ++k, ++a, b += 16) {
      const vf b0 = cargar(b);
      const vf b1 = cargar(b + KH_ANCHO);
      vf r = repetir(a[0]);
      c00 = KH_FMA(r, b0, c00);
      c01 = KH_FMA(r, b1, c01);
      r = repetir(a[lda]);
      c10 = KH_FMA(r, b0, c10);
      c11 = KH_FMA(r, b1, c11);
      r = repetir(a[2 * lda]);
      c20 = KH_FMA(r, b0, c20);
      c21 = KH_FMA(r, b1, c21);
      r = repetir(a[3 * lda]);
      c30 = KH_FMA(r, b0, c30);
      c31 = KH_FMA(r, b1, c31);
      r = repetir(a[4 * lda]);
      c40 = KH_FMA(r, b0, c40);
      c41 = KH_FMA(r, b1, c41);
      r = repetir(a[5 * lda]);
      c50 = KH_FMA(r, b0, c50);
      c51 = KH_FMA(r, b1, c51);
    }
    guardar(c, c00), guardar(c + KH_ANCHO, c01);
    guardar(c + ldc, c10), guardar(c + ldc + KH_ANCHO, c11);
    guardar(c + 2 * ldc, c20), guardar(c + 2 * ldc + KH_ANCHO, c21);
    guardar(c + 3 * ldc, c30), guardar(c + 3 * ldc + KH_ANCHO, c31);
    guardar(c + 4 * ldc, c40), guardar(c + 4 * ldc + KH_ANCHO, c41);
    guardar(c + 5 * ldc, c50), guardar(c + 5 * ldc + KH_ANCHO, c51);
  }
}

KH_DESTINO void producto(int64_t M, int64_t K, const float* A, int64_t lda, const float* Bp, int64_t Np, float* C,
                         int64_t ldc) {
  if (K <= 0) {
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < Np; ++j) C[i * ldc + j] = 0.0f;
    return;
  }
  for (int64_t k0 = 0; k0 < K; k0 += KH_KC) {
    const int64_t kc = K - k0 < KH_KC ? K - k0 : KH_KC;
    for (int64_t j = 0; j < Np; j += 16) {
      const float* B = Bp + j * K + k0 * 16;
      for (int64_t i = 0; i < M; i += 6) {
        if (k0 == 0)
          micro<false>(kc, A + i * lda + k0, lda, B, C + i * ldc + j, ldc);
        else
          micro<true>(kc, A + i * lda + k0, lda, B, C + i * ldc + j, ldc);
      }
    }
  }
}

// ---- Winograd F(m x n, 3x3), m and n each 4 or 6 ---------------------------
//
// Along a side of 4 outputs (6 inputs): input transform B^T d, output
// transform A^T m, with
//   B^T = [4 0 -5 0 1 0; 0 -4 -4 1 1 0; 0 4 -4 -1 1 0;
//          0 -2 -1 2 1 0; 0 2 -1 -2 1 0; 0 4 0 -5 0 1]
//   A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1]
// Along a side of 6 outputs (8 inputs), on the points 0, +-1, +-2, +-1/2:
//   B^T = [1 0 -21/4 0 21/4 0 -1 0; 0 1 1 -17/4 -17/4 1 1 0;
//          0 -1 1 17/4 -17/4 -1 1 0; 0 1/2 1/4 -5/2 -5/4 2 1 0;
//          0 -1/2 1/4 5/2 -5/4 -2 1 0; 0 2 4 -5/2 -5 1/2 1 0;
//          0 -2 4 5/2 -5 -1/2 1 0; 0 -1 0 21/4 0 -21/4 0 1]
//   A^T = [1 1 1 1 1 1 1 0; 0 1 -1 2 -2 1/2 -1/2 0; 0 1 1 4 4 1/4 1/4 0;
//          0 1 -1 8 -8 1/8 -1/8 0; 0 1 1 16 16 1/16 1/16 0;
//          0 1 -1 32 -32 1/32 -1/32 1]
// (the weights' transform G g G^T is done once, at load: capas.cpp).

// N values d[0], d[s], ... to B^T d in o[0], o[so], ...
template <int N>
KH_AUX void bt(const vf* d, int64_t s, vf* o, int64_t so) {
  if constexpr (N == 6) {
    const vf d0 = d[0], d1 = d[s], d2 = d[2 * s], d3 = d[3 * s], d4 = d[4 * s], d5 = d[5 * s];
    o[0] = (d4 - 5.0f * d2) + 4.0f * d0;
    o[so] = (d3 + d4) - 4.0f * (d1 + d2);
    o[2 * so] = (d4 - d3) + 4.0f * (d1 - d2);
    o[3 * so] = (d4 - d2) + 2.0f * (d3 - d1);
    o[4 * so] = (d4 - d2) - 2.0f * (d3 - d1);
    o[5 * so] = (d5 - 5.0f * d3) + 4.0f * d1;
  } else {
    static_assert(N == 8);
    const vf d0 = d[0], d1 = d[s], d2 = d[2 * s], d3 = d[3 * s], d4 = d[4 * s], d5 = d[5 * s], d6 = d[6 * s],
             d7 = d[7 * s];
    o[0] = (d0 - d6) + 5.25f * (d4 - d2);
    o[7 * so] = (d7 - d1) + 5.25f * (d3 - d5);
    const vf p12 = (d2 + d6) - 4.25f * d4, i12 = (d1 + d5) - 4.25f * d3;
    o[so] = p12 + i12;
    o[2 * so] = p12 - i12;
    const vf p34 = (0.25f * d2 - 1.25f * d4) + d6, i34 = (0.5f * d1 - 2.5f * d3) + 2.0f * d5;
    o[3 * so] = p34 + i34;
    o[4 * so] = p34 - i34;
    const vf p56 = (4.0f * d2 - 5.0f * d4) + d6, i56 = (2.0f * d1 - 2.5f * d3) + 0.5f * d5;
    o[5 * so] = p56 + i56;
    o[6 * so] = p56 - i56;
  }
}

// N values m[0], m[s], ... to A^T m in o[0], o[so], ... (N - 2 of them).
template <int N>
KH_AUX void at(const vf* m, int64_t s, vf* o, int64_t so) {
  if constexpr (N == 6) {
    const vf m0 = m[0], m1 = m[s], m2 = m[2 * s], m3 = m[3 * s], m4 = m[4 * s], m5 = m[5 * s];
    const vf suma12 = m1 + m2, resta12 = m1 - m2, suma34 = m3 + m4, resta34 = m3 - m4;
    o[0] = (m0 + suma12) + suma34;
    o[so] = resta12 + 2.0f * resta34;
    o[2 * so] = suma12 + 4.0f * suma34;
    o[3 * so] = (resta12 + 8.0f * resta34) + m5;
  } else {
    static_assert(N == 8);
    const vf m0 = m[0], m1 = m[s], m2 = m[2 * s], m3 = m[3 * s], m4 = m[4 * s], m5 = m[5 * s], m6 = m[6 * s],
             m7 = m[7 * s];
    const vf s12 = m1 + m2, r12 = m1 - m2, s34 = m3 + m4, r34 = m3 - m4, s56 = m5 + m6, r56 = m5 - m6;
    o[0] = ((m0 + s12) + s34) + s56;
    o[so] = (r12 + 2.0f * r34) + 0.5f * r56;
    o[2 * so] = (s12 + 4.0f * s34) + 0.25f * s56;
    o[3 * so] = (r12 + 8.0f * r34) + 0.125f * r56;
    o[4 * so] = (s12 + 16.0f * s34) + 0.0625f * s56;
    o[5 * so] = ((r12 + 32.0f * r34) + 0.03125f * r56) + m7;
  }
}

// Tiles of MT x MF outputs from (MT + 2) x (MF + 2) inputs.
template <int MT, int MF>
KH_DESTINO void wino_entrada_t(const float* x, int64_t T, int64_t F, int64_t C, int64_t nf, int64_t p0, int64_t n,
                               float* V, int64_t paso_xi) {
  constexpr int NT = MT + 2, NF = MF + 2;
  for (int64_t r = 0; r < n; ++r) {
    const int64_t p = p0 + r;
    const int64_t t0 = (p / nf) * MT - 1;
    const int64_t f0 = (p % nf) * MF - 1;
    // The rows and columns of the tile that fall inside the map; the others
    // are the zero padding.
    const int64_t i0 = t0 < 0 ? -t0 : 0, i1 = T - t0 < NT ? T - t0 : NT;
    const int64_t j0 = f0 < 0 ? -f0 : 0, j1 = F - f0 < NF ? F - f0 : NF;
    float* v = V + r * C;
    // A tile clear of the padding loads without a test per value.
    const bool entera = i0 == 0 && i1 == NT && j0 == 0 && j1 == NF;
    for (int64_t c = 0; c < C; c += KH_ANCHO) {
      // Along each row first (e[i][*] = d[i][*] B), then down each column.
      vf e[NT * NF];
      if (entera) {
#pragma GCC unroll 8
        for (int64_t i = 0; i < NT; ++i) {
          const float* base = x + ((t0 + i) * F + f0) * C + c;
          vf d[NF];
#pragma GCC unroll 8
          for (int64_t j = 0; j < NF; ++j) d[j] = cargar(base + j * C);
          bt<NF>(d, 1, e + i * NF, 1);
        }
      } else {
#pragma GCC unroll 8
        for (int64_t i = 0; i < NT; ++i) {
          const bool fila = i >= i0 && i < i1;
          const int64_t base = ((t0 + i) * F + f0) * C + c;
          vf d[NF];
#pragma GCC unroll 8
          for (int64_t j = 0; j < NF; ++j) d[j] = fila && j >= j0 && j < j1 ? cargar(x + base + j * C) : vf{};
          bt<NF>(d, 1, e + i * NF, 1);
        }
      }
#pragma GCC unroll 8
      for (int64_t j = 0; j < NF; ++j) {
        vf u[NT];
        bt<NT>(e + j, NF, u, 1);
#pragma GCC unroll 8
        for (int64_t i = 0; i < NT; ++i) guardar(v + (i * NF + j) * paso_xi + c, u[i]);
      }
    }
  }
}

template <int MT, int MF>
KH_DESTINO void wino_salida_t(const float* M, int64_t paso_xi, const float* sesgo, int64_t C, int64_t nf, int64_t p0,
                              int64_t n, float* out, int64_t T, int64_t F, bool media) {
  constexpr int NT = MT + 2, NF = MF + 2;
  const int64_t T2 = T / 2, F2 = F / 2;
  for (int64_t r = 0; r < n; ++r) {
    const int64_t p = p0 + r;
    const int64_t ti = p / nf, fi = p % nf;
    const float* m = M + r * C;
    for (int64_t c = 0; c < C; c += KH_ANCHO) {
      // Along each row first (s[i][*] = m[i][*] A), then down each column.
      vf s[NT * MF], y[MT * MF];
#pragma GCC unroll 8
      for (int64_t i = 0; i < NT; ++i) {
        vf q[NF];
#pragma GCC unroll 8
        for (int64_t j = 0; j < NF; ++j) q[j] = cargar(m + (i * NF + j) * paso_xi + c);
        at<NF>(q, 1, s + i * MF, 1);
      }
#pragma GCC unroll 6
      for (int64_t j = 0; j < MF; ++j) at<NT>(s + j, MF, y + j, MF);
      const vf b = cargar(sesgo + c);
#pragma GCC unroll 36
      for (int64_t i = 0; i < MT * MF; ++i) y[i] = rectificar(y[i] + b);
      // A tile whose outputs all lie inside the map stores them without the
      // edge tests.
      if (!media && (ti + 1) * MT <= T && (fi + 1) * MF <= F) {
        float* o = out + ((ti * MT) * F + fi * MF) * C + c;
#pragma GCC unroll 6
        for (int64_t i = 0; i < MT; ++i)
#pragma GCC unroll 6
          for (int64_t j = 0; j < MF; ++j) guardar(o + (i * F + j) * C, y[i * MF + j]);
        continue;
      }
      if (media && (ti + 1) * (MT / 2) <= T2 && (fi + 1) * (MF / 2) <= F2) {
        float* o = out + ((ti * (MT / 2)) * F2 + fi * (MF / 2)) * C + c;
#pragma GCC unroll 3
        for (int64_t a = 0; a < MT / 2; ++a)
#pragma GCC unroll 3
          for (int64_t b2 = 0; b2 < MF / 2; ++b2) {
            const vf* y0 = y + (2 * a) * MF + 2 * b2;
            guardar(o + (a * F2 + b2) * C, ((y0[0] + y0[1]) + (y0[MF] + y0[MF + 1])) * 0.25f);
          }
        continue;
      }
      if (!media) {
        for (int64_t i = 0; i < MT; ++i) {
          const int64_t t = ti * MT + i;
          if (t >= T) break;
          for (int64_t j = 0; j < MF; ++j) {
            const int64_t f = fi * MF + j;
            if (f >= F) break;
            guardar(out + (t * F + f) * C + c, y[i * MF + j]);
          }
        }
        continue;
      }
      for (int64_t a = 0; a < MT / 2; ++a) {
        const int64_t t = ti * (MT / 2) + a;
        if (t >= T2) break;
        for (int64_t b2 = 0; b2 < MF / 2; ++b2) {
          const int64_t f = fi * (MF / 2) + b2;
          if (f >= F2) break;
          const vf* y0 = y + (2 * a) * MF + 2 * b2;
          guardar(out + (t * F2 + f) * C + c, ((y0[0] + y0[1]) + (y0[MF] + y0[MF + 1])) * 0.25f);
        }
      }
    }
  }
}

KH_DESTINO void wino_entrada(int mt, int mf, const float* x, int64_t T, int64_t F, int64_t C, int64_t nf, int64_t p0,
                             int64_t n, float* V, int64_t paso_xi) {
  if (mt == 4 && mf == 4) wino_entrada_t<4, 4>(x, T, F, C, nf, p0, n, V, paso_xi);
  if (mt == 6 && mf == 4) wino_entrada_t<6, 4>(x, T, F, C, nf, p0, n, V, paso_xi);
  if (mt == 4 && mf == 6) wino_entrada_t<4, 6>(x, T, F, C, nf, p0, n, V, paso_xi);
  if (mt == 6 && mf == 6) wino_entrada_t<6, 6>(x, T, F, C, nf, p0, n, V, paso_xi);
}

KH_DESTINO void wino_salida(int mt, int mf, const float* M, int64_t paso_xi, const float* sesgo, int64_t C, int64_t nf,
                            int64_t p0, int64_t n, float* out, int64_t T, int64_t F, bool media) {
  if (mt == 4 && mf == 4) wino_salida_t<4, 4>(M, paso_xi, sesgo, C, nf, p0, n, out, T, F, media);
  if (mt == 6 && mf == 4) wino_salida_t<6, 4>(M, paso_xi, sesgo, C, nf, p0, n, out, T, F, media);
  if (mt == 4 && mf == 6) wino_salida_t<4, 6>(M, paso_xi, sesgo, C, nf, p0, n, out, T, F, media);
  if (mt == 6 && mf == 6) wino_salida_t<6, 6>(M, paso_xi, sesgo, C, nf, p0, n, out, T, F, media);
}

KH_DESTINO void conv_1canal(const float* x, int64_t T, int64_t F, const float* w, const float* sesgo, int64_t C,
                            float* out) {
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t f = 0; f < F; ++f) {
      float d[9];
      for (int64_t i = 0; i < 3; ++i)
        for (int64_t j = 0; j < 3; ++j) {
          const int64_t tt = t + i - 1, ff = f + j - 1;
          d[i * 3 + j] = tt >= 0 && tt < T && ff >= 0 && ff < F ? x[tt * F + ff] : 0.0f;
        }
      float* o = out + (t * F + f) * C;
      for (int64_t c = 0; c < C; c += KH_ANCHO) {
        vf acc = cargar(sesgo + c);
        for (int64_t k = 0; k < 9; ++k) acc = KH_FMA(repetir(d[k]), cargar(w + k * C + c), acc);
        guardar(o + c, rectificar(acc));
      }
    }
  }
}

#undef KH_AUX
