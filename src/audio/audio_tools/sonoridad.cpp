#include "audio/audio_tools/sonoridad.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "audio/audio_tools/kweight.h"
#include "audio/audio_tools/stft.h"
#include "core/fft.h"
#include "core/numeric.h"

namespace audio_tools {

namespace {

constexpr std::size_t kGrupo = 300;  // blocks per read
constexpr double kPesos[5] = {1.0, 1.0, 1.0, 1.41, 1.41};

// Loudness of a block or short-term power (the offset keeps silence finite).
double a_lufs(double z) { return -0.691 + 10.0 * std::log10(z + 1e-20); }
// Loudness of a mean power over gated blocks (never zero there).
double media_lufs(double suma, std::size_t cuenta) {
  return -0.691 + 10.0 * std::log10(suma / static_cast<double>(cuenta));
}

}  // namespace

LoudnessResult sonoridad(const FrameSource& src, double sr) {
  const FrameSource& X = _canales(src);
  const auto blk = static_cast<std::size_t>(static_cast<long long>(0.4 * sr));
  const auto hop = static_cast<std::size_t>(static_cast<long long>(0.1 * sr));
  if (hop == 0) throw std::invalid_argument("sonoridad: sample rate too low");
  const std::size_t N = X.frames();
  const int C = X.channels();
  if (N < blk || blk == 0) return {-70.0, -120.0, 0.0};
  const std::size_t nb = (N - blk) / hop + 1;

  std::size_t nfft = 1;
  while (nfft < blk) nfft *= 2;
  const std::size_t bins = nfft / 2 + 1;
  std::vector<float> Wk(bins);
  {
    std::vector<double> f(bins);
    for (std::size_t k = 0; k < bins; ++k) f[k] = static_cast<double>(k) * sr / static_cast<double>(nfft);
    std::vector<double> kw = _kweight(f, sr);
    for (std::size_t k = 0; k < bins; ++k) Wk[k] = static_cast<float>(kw[k]);
  }

  std::vector<double> z(nb, 0.0);
  float peak = 0.0f;
  std::vector<float> trozo, bloque(nfft, 0.0f);
  std::vector<std::complex<float>> F(bins);
  const double escala = static_cast<double>(nfft) * static_cast<double>(blk);

  for (int c = 0; c < C; ++c) {
    if (C >= 6 && c == 3) continue;  // LFE: neither loudness nor peak
    const double g = C > 2 ? kPesos[std::min(c, 4)] : 1.0;
    for (std::size_t s0 = 0; s0 < nb; s0 += kGrupo) {
      const std::size_t s1 = std::min(nb, s0 + kGrupo);
      const std::size_t a = s0 * hop, len = (s1 - 1) * hop + blk - a;
      trozo.resize(len);
      X.read_channel(a, len, c, trozo.data());
      for (float v : trozo) peak = std::max(peak, std::fabs(v));
      for (std::size_t j = s0; j < s1; ++j) {
        const float* b = trozo.data() + (j - s0) * hop;
        std::copy(b, b + blk, bloque.begin());
        std::fill(bloque.begin() + static_cast<std::ptrdiff_t>(blk), bloque.end(), 0.0f);
        core::fft::rfft_into(bloque.data(), nfft, F.data());
        // One-sided Parseval sum: DC once, every other bin (Nyquist included) twice.
        double p = 0.0;
        for (std::size_t k = 0; k < bins; ++k) p += static_cast<double>(Wk[k] * std::norm(F[k]));
        const double dc = static_cast<double>(Wk[0] * std::norm(F[0]));
        z[j] += g * (2.0 * p - dc) / escala;
      }
    }
  }

  const double pico_db = 20.0 * std::log10(static_cast<double>(peak) + 1e-12);

  // Absolute gate, then the relative gate 10 LU below the mean power of the
  // blocks that passed it; both strict.
  double suma = 0.0;
  std::size_t cuenta = 0;
  for (double v : z)
    if (a_lufs(v) > -70.0) {
      suma += v;
      ++cuenta;
    }
  if (cuenta == 0) return {-70.0, pico_db, 0.0};
  const double R = media_lufs(suma, cuenta) - 10.0;
  suma = 0.0;
  cuenta = 0;
  for (double v : z) {
    const double L = a_lufs(v);
    if (L > -70.0 && L > R) {
      suma += v;
      ++cuenta;
    }
  }
  const double I = media_lufs(suma, cuenta);

  // Loudness range: short-term values over runs of 30 blocks, one every 10
  // blocks, gated at -70 and 20 LU below I; P95 - P10 of at least 6 of them.
  double lra = 0.0;
  if (nb > 40) {
    std::vector<double> st;
    for (std::size_t s = 0; s + 30 <= nb; s += 10) {
      double acc = 0.0;
      for (std::size_t j = s; j < s + 30; ++j) acc += z[j];
      const double S = a_lufs(acc / 30.0);
      if (S > -70.0 && S > I - 20.0) st.push_back(S);
    }
    if (st.size() > 5) lra = core::percentile(st, 95.0) - core::percentile(st, 10.0);
  }
  return {I, pico_db, lra};
}

LoudnessResult sonoridad(const Buffer& x, double sr) { return sonoridad(_canales(x), sr); }

}  // namespace audio_tools
