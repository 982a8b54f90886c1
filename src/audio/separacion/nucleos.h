#pragma once
// The hot loops of the speech classifier, in two builds of the same source:
// one for any x86-64 (or other) processor, one for processors with AVX2 and
// FMA, chosen at run time. Both work on the same data layouts, so the weights
// are prepared once and either set can run them.
//
// Layouts:
// - feature maps are [T][F][C] (channels innermost), C a multiple of 16, the
//   channels past the real ones held at zero;
// - the right-hand operand of a product is "packed": panels of 16 columns,
//   each panel K rows of 16 values (column j, row k at (j/16)*K*16 + k*16 + j%16);
// - the 3 x 3 convolutions run as Winograd F(mt x mf, 3x3), mt and mf (the
//   outputs of a tile along time and along mel) each 4 or 6: each output tile
//   comes from an (mt + 2) x (mf + 2) input tile; the transformed points xi
//   (row by row) of a block of tiles are stored one matrix per point,
//   V[xi][tile][channel], and multiplied by the transformed weights U[xi]
//   (packed, Cin x Cout).
#include <cstdint>

namespace separacion {

struct NucleosHabla {
  const char* nombre;
  // Rows of the products are handled this many at a time; callers give a
  // multiple of it.
  static constexpr int64_t FILAS = 6;
  // C[M x Np] = A[M x K] (rows lda apart) times the packed Bp (K x Np, Np a
  // multiple of 16). M a multiple of FILAS. Each value of C is summed in the
  // same order whatever M is, so a row does not depend on its neighbours.
  void (*producto)(int64_t M, int64_t K, const float* A, int64_t lda, const float* Bp, int64_t Np, float* C,
                   int64_t ldc);
  // Winograd input transform, tiles of mt x mf outputs, of tiles p0 ..
  // p0+n-1 of one map x [T][F][C] (zero padding 1), tiles numbered row by row
  // on a grid nf tiles wide: row r of V[xi] (V + xi * paso_xi + r * C) gets
  // tile p0+r.
  void (*wino_entrada)(int mt, int mf, const float* x, int64_t T, int64_t F, int64_t C, int64_t nf, int64_t p0,
                       int64_t n, float* V, int64_t paso_xi);
  // Winograd output transform of the same tiles from M[xi] (rows C apart,
  // matrices paso_xi apart), plus the bias, then the rectifier, into
  // out [T][F][C]; with `media`, the 2 x 2 average pooling too, into
  // out [T/2][F/2][C] (an odd last row or column dropped).
  void (*wino_salida)(int mt, int mf, const float* M, int64_t paso_xi, const float* sesgo, int64_t C, int64_t nf,
                      int64_t p0, int64_t n, float* out, int64_t T, int64_t F, bool media);
  // 3 x 3 convolution of a single-channel map x [T][F] (zero padding 1) with
  // w [9][C] (taps in row order) plus the bias, then the rectifier: out [T][F][C].
  void (*conv_1canal)(const float* x, int64_t T, int64_t F, const float* w, const float* sesgo, int64_t C, float* out);
};

// Tiles of m outputs along a side of n points.
inline int64_t teselas(int64_t n, int64_t m = 4) { return (n + m - 1) / m; }

// The portable set, always present.
const NucleosHabla& nucleos_genericos();
// The AVX2 + FMA set, or null when this processor (or this build) lacks it.
const NucleosHabla* nucleos_avx2();
// The set in use: AVX2 + FMA when available, unless the generic set is forced.
const NucleosHabla& nucleos_habla();
// Test and benchmark seam: true makes nucleos_habla() give the generic set.
void _forzar_nucleos_genericos(bool si);

}  // namespace separacion
