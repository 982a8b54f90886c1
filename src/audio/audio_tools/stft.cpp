#include "audio/audio_tools/stft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "core/fft.h"

namespace audio_tools {

std::vector<float> ventana_raiz_hann(std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t k = 0; k < n; ++k) {
    double h = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
    w[k] = static_cast<float>(std::sqrt(std::max(h, 0.0)));
  }
  return w;
}

Espectro _stft(std::span<const float> x, std::size_t n, std::size_t hop, const Comprobar& comprobar) {
  if (n == 0 || n % 2 != 0) throw std::invalid_argument("_stft: frame length must be even and positive");
  if (hop == 0) throw std::invalid_argument("_stft: hop must be positive");
  Espectro e;
  e.w = ventana_raiz_hann(n);
  e.pad = n;
  e.bins = n / 2 + 1;
  const std::size_t L = x.size();
  e.frames = stft_frames(L, n, hop);
  // The rows are made as they are filled: zeroing the whole matrix first
  // (gigabytes for an hour) would be seconds where no check is made.
  e.S.reserve(e.frames * e.bins);
  std::vector<float> frame(n);
  for (std::size_t i = 0; i < e.frames; ++i) {
    comprobar_cada(comprobar, i);
    e.S.resize((i + 1) * e.bins);
    // Frame i holds input samples [i*hop - n, i*hop), zero outside the input.
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(i * hop) - static_cast<std::ptrdiff_t>(n);
    for (std::size_t k = 0; k < n; ++k) {
      std::ptrdiff_t j = start + static_cast<std::ptrdiff_t>(k);
      float v = (j >= 0 && j < static_cast<std::ptrdiff_t>(L)) ? x[static_cast<std::size_t>(j)] : 0.0f;
      frame[k] = v * e.w[k];
    }
    core::fft::rfft_into(frame.data(), n, e.row(i));
  }
  return e;
}

std::vector<float> _istft(std::span<const std::complex<float>> S, std::span<const float> w,
                          std::size_t n, std::size_t hop, std::size_t pad, std::size_t length) {
  const std::size_t bins = n / 2 + 1;
  if (n == 0 || hop == 0 || w.size() != n || S.size() % bins != 0)
    throw std::invalid_argument("_istft: spectrum, window and frame length do not match");
  const std::size_t F = S.size() / bins;
  const std::size_t total = F == 0 ? 0 : (F - 1) * hop + n;
  if (pad + length > total)
    throw std::invalid_argument("_istft: " + std::to_string(length) + " samples asked of a " +
                                std::to_string(total) + "-sample synthesis");
  std::vector<float> out(total, 0.0f), norm(total, 0.0f), frame(n);
  for (std::size_t i = 0; i < F; ++i) {
    core::fft::irfft_into(S.data() + i * bins, n, frame.data());
    float* o = out.data() + i * hop;
    float* nm = norm.data() + i * hop;
    for (std::size_t k = 0; k < n; ++k) {
      o[k] += frame[k] * w[k];
      nm[k] += w[k] * w[k];
    }
  }
  std::vector<float> y(length);
  for (std::size_t k = 0; k < length; ++k) {
    float d = norm[pad + k];
    if (d < 1e-6f) d = 1.0f;
    y[k] = out[pad + k] / d;
  }
  return y;
}

std::vector<float> _por_bloques(std::span<const float> x, const FuncionCanal& fn, double sr,
                                double bloque_s) {
  const std::size_t N = x.size();
  const auto B = static_cast<std::size_t>(static_cast<long long>(bloque_s * sr));
  if (static_cast<double>(N) <= 1.5 * static_cast<double>(B)) return fn(x);
  if (B == 0) throw std::invalid_argument("_por_bloques: block length of 0 samples");
  const auto M = static_cast<std::size_t>(static_cast<long long>(2.0 * sr));
  std::vector<float> out(N);
  for (std::size_t s = 0; s < N; s += B) {
    const std::size_t a = s > M ? s - M : 0;
    const std::size_t b = std::min(N, s + B + M);
    std::vector<float> y = fn(x.subspan(a, b - a));
    if (y.size() != b - a) throw std::logic_error("_por_bloques: the block function changed the length");
    const std::size_t e = std::min(N, s + B);
    std::copy(y.begin() + static_cast<std::ptrdiff_t>(s - a), y.begin() + static_cast<std::ptrdiff_t>(s - a + (e - s)),
              out.begin() + static_cast<std::ptrdiff_t>(s));
  }
  return out;
}

Buffer _por_canales(const Buffer& x, const FuncionCanal& fn, double sr) {
  Buffer out = Buffer::zeros_like(x);
  for (int c = 0; c < x.channels; ++c) {
    if (x.channels == 1) {
      out.data = _por_bloques(x.data, fn, sr);
      if (out.data.size() != x.frames) throw std::logic_error("_por_canales: the channel function changed the length");
    } else {
      std::vector<float> y = _por_bloques(x.column(c), fn, sr);
      if (y.size() != x.frames) throw std::logic_error("_por_canales: the channel function changed the length");
      out.set_column(c, y);
    }
  }
  return out;
}

}  // namespace audio_tools
