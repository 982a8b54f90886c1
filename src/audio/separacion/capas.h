#pragma once
// The numeric layers of the speech classifier, on row-major float arrays.
// Feature maps are [T][F][C] (time, mel, channels innermost) with the channel
// count padded to a multiple of 16 (nucleos.h); the 3 x 3 convolutions run as
// Winograd F(mt x mf, 3x3), which needs (mt + 2)(mf + 2) products per tile of
// mt x mf outputs instead of 9 mt mf (36 instead of 144 for 4 x 4), and the
// products, transforms and the rest of the hot loops go
// through the kernel set of nucleos.h. Weights are prepared once, at load, in
// the layouts those kernels read.
// Functions that fill a std::vector resize it, so a caller can keep its
// buffers across windows.
#include <cstdint>
#include <utility>
#include <vector>

#include "audio/separacion/nucleos.h"

namespace separacion {

// Channel counts of maps and packed matrices are padded to this multiple; the
// padding channels hold zeros.
inline constexpr int64_t BLOQUE_CANALES = 16;
inline int64_t redondear(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// Batch normalisation at inference reduced to y = x * escala + desplazamiento.
struct BNPlegada {
  std::vector<float> escala;
  std::vector<float> desplazamiento;
};
// Scale, shift, running mean and running variance with the tensor library's
// default epsilon, 1e-5.
inline constexpr double BN_EPS = 1e-5;
BNPlegada plegar_bn(const std::vector<float>& peso, const std::vector<float>& sesgo, const std::vector<float>& media,
                    const std::vector<float>& varianza);

// The right-hand operand of a product in the packed layout of nucleos.h:
// K x N values, the columns padded with zeros to Np (a multiple of 16).
struct Empaquetada {
  int64_t K = 0, N = 0, Np = 0;
  std::vector<float> v;
};
// From B stored as K x N, or with `traspuesta` from its transpose stored as
// N x K; Kp (at least K) rows, those past K zero.
Empaquetada empaquetar(const float* B, int64_t K, int64_t N, bool traspuesta, int64_t Kp = 0);

// C [M x Np] = A [M x K] (rows lda apart, which may overlap) times B, any M;
// row i of C depends only on row i of A.
void _producto(const float* A, int64_t M, int64_t lda, const Empaquetada& B, float* C, int64_t ldc,
               const NucleosHabla& k);

// Pads a signal by `pad` samples at each end, mirrored about the first and the
// last sample (which are not repeated); needs pad < L.
void _reflejar(const float* x, int64_t L, int64_t pad, std::vector<float>& out);

// Power spectrum of T frames of n samples, `paso` apart, of a signal x
// (frame t = x[t*paso .. t*paso + n)), through the transform's stored kernels:
// `nucleos` packed from the 2*bins x n kernels (real rows, then imaginary
// rows). out: T x bins, re^2 + im^2 of each bin. `esp` is scratch.
void _potencia_nucleos(const float* x, int64_t T, int64_t n, int64_t paso, const Empaquetada& nucleos, int64_t bins,
                       std::vector<float>& esp, std::vector<float>& out, const NucleosHabla& k);
// The same when the kernels are `ventana` times the discrete Fourier basis
// (cos and +-sin of 2 pi k j / n): an FFT of each windowed frame. bins = n/2 + 1.
void _potencia_fft(const float* x, int64_t T, int64_t n, int64_t paso, const std::vector<float>& ventana,
                   std::vector<float>& esp, std::vector<float>& out);
// The window when the kernels (2*bins x n, real rows then imaginary rows) are
// such a window times the Fourier basis to float precision, else empty.
std::vector<float> ventana_de_fourier(const std::vector<float>& nucleos, int64_t bins, int64_t n);

// Mel energies: power (T x bins) times melW (packed, bins x mels): T x mels.
void _mel(const std::vector<float>& potencia, int64_t T, int64_t bins, const Empaquetada& melW,
          std::vector<float>& escala, std::vector<float>& out, const NucleosHabla& k);
// 10 log10 of each value, raised to 1e-10 first.
void _log_db(std::vector<float>& x);
// Per-band normalisation of a T x mels map (each mel band its own channel).
void _bn_bandas(std::vector<float>& x, int64_t T, const BNPlegada& bn);

// A 3 x 3 convolution (stride 1, zero padding 1) with its batch normalisation
// folded in, prepared for Winograd F(mt x mf, 3x3), tiles of mt outputs along
// time and mf along mel, each 4 or 6: U holds (mt + 2)(mf + 2) packed
// matrices cin_p x cout_p (G g G^T per input and output channel), sesgo
// cout_p values. Tiles of 6 need fewer products per output but round more
// coarsely (their transforms use the points +-2 and +-1/2 as well).
struct Conv3x3 {
  int64_t cin = 0, cout = 0, cin_p = 0, cout_p = 0;
  int mt = 4, mf = 4;
  std::vector<float> U;
  std::vector<float> sesgo;
  int64_t puntos() const { return static_cast<int64_t>(mt + 2) * (mf + 2); }
};
// w: cout x cin x 3 x 3, sesgo: cout.
Conv3x3 preparar_conv3x3(const std::vector<float>& w, const std::vector<float>& sesgo, int64_t cin, int64_t cout,
                         int mt = 4, int mf = 4);
// The tile shape {mt, mf}, 4 x 4 or 6 x 4, that needs the fewer products for
// a map of T x F points (pooled or not), 4 x 4 when it is a tie.
std::pair<int, int> forma_teselas(int64_t T, int64_t F, bool media);

// Scratch of the convolutions: the transformed tiles and products of one block
// of tiles.
struct TrabajoConv {
  std::vector<float> V, M;
};

// Tiles per block of _conv3x3_relu for `teselas_total` tiles in all (a
// multiple of NucleosHabla::FILAS).
int64_t _filas_bloque(int64_t cin_p, int64_t cout_p, int64_t puntos, int64_t teselas_total);

// G maps x [G][T][F][cin_p] -> the convolution plus bias, then the rectifier:
// out [G][T][F][cout_p]; with `media` also the 2 x 2 average pooling (an odd
// last row or column dropped): out [G][T/2][F/2][cout_p]. Tiles of several
// maps share the products; each output value still depends only on its own map.
void _conv3x3_relu(const float* x, int64_t G, int64_t T, int64_t F, const Conv3x3& c, bool media, float* out,
                   TrabajoConv& tr, const NucleosHabla& k);

// The first convolution, from a single channel: direct.
struct Conv1Canal {
  int64_t cout = 0, cout_p = 0;
  std::vector<float> w;  // 9 x cout_p
  std::vector<float> sesgo;
};
Conv1Canal preparar_conv_1canal(const std::vector<float>& w, const std::vector<float>& sesgo, int64_t cout);
// x [T][F] -> out [T][F][cout_p], rectified.
void _conv3x3_relu_1canal(const float* x, int64_t T, int64_t F, const Conv1Canal& c, float* out, const NucleosHabla& k);

// [T][F][C] -> [C]: the mean over mel, then per channel the maximum over time
// plus the mean over time.
void _resumen(const float* x, int64_t T, int64_t F, int64_t C, float* out);

// A fully connected layer y = W x + b with W (salidas x entradas), prepared
// for rows of entradas_p values (the padding zero): W transposed and packed.
struct Lineal {
  Empaquetada W;
  std::vector<float> b;  // W.Np values
};
Lineal preparar_lineal(const std::vector<float>& W, const std::vector<float>& b, int64_t entradas, int64_t salidas,
                       int64_t entradas_p);
// M rows of X (ldx apart) -> Y [M x W.Np] (ldy apart), rectified on request.
void _lineal(const float* X, int64_t M, int64_t ldx, const Lineal& l, float* Y, int64_t ldy, bool rectificar,
             const NucleosHabla& k);

}  // namespace separacion
