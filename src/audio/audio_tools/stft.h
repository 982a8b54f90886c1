#pragma once
// Zero-phase short-time Fourier processing: the channel-layout rule, a
// square-root Hann STFT at 75 % overlap with its weighted overlap-add inverse,
// and block processing of long channels. A real gain per bin applied between
// _stft and _istft moves nothing in time and returns exactly as many samples
// as went in, which keeps improved copies in sync with the timeline.
#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "audio/audio_tools/comprobar.h"
#include "audio/audio_tools/frames.h"

namespace audio_tools {

// The channel matrix of x: an in-memory buffer is already frames x channels,
// so it is handed on as a view without copying; a frame-range view (disk-backed
// input) is handed on unread.
inline BufferFrames _canales(const Buffer& x) { return BufferFrames(x); }
inline const FrameSource& _canales(const FrameSource& x) { return x; }

// Square root of the periodic Hann window of n points (w[0] = 0).
std::vector<float> ventana_raiz_hann(std::size_t n);

// Spectrum matrix: `frames` rows (time order) of `bins` = n/2 + 1 complex
// values, row-major, plus the window and padding that _istft needs back.
struct Espectro {
  std::vector<std::complex<float>> S;
  std::size_t frames = 0;
  std::size_t bins = 0;
  std::vector<float> w;
  std::size_t pad = 0;
  std::complex<float>* row(std::size_t i) { return S.data() + i * bins; }
  const std::complex<float>* row(std::size_t i) const { return S.data() + i * bins; }
};

// Frame count of _stft for a signal of `length` samples.
inline std::size_t stft_frames(std::size_t length, std::size_t n, std::size_t hop) {
  return (length + n + hop) / hop + 1;
}

// STFT of one channel: the signal is padded with n zeros in front and n + hop
// behind; frame i covers input samples i*hop - n ... i*hop - 1. n must be even
// and hop > 0 (std::invalid_argument otherwise). comprobar is called between
// frames now and then.
Espectro _stft(std::span<const float> x, std::size_t n, std::size_t hop, const Comprobar& comprobar = {});

// Inverse of _stft by weighted overlap-add; returns exactly `length` samples.
// S holds whole rows of n/2 + 1 bins.
std::vector<float> _istft(std::span<const std::complex<float>> S, std::span<const float> w,
                          std::size_t n, std::size_t hop, std::size_t pad, std::size_t length);

// A per-channel operation: must return exactly as many samples as it gets.
using FuncionCanal = std::function<std::vector<float>(std::span<const float>)>;

// Runs fn over one channel in blocks of int(bloque_s * sr) samples, each seen
// with int(2 * sr) samples of context on both sides (cut at the ends), keeping
// only the block's own samples. A channel of at most 1.5 blocks goes to fn
// whole. Throws std::logic_error when fn changes the length of a block.
std::vector<float> _por_bloques(std::span<const float> x, const FuncionCanal& fn, double sr,
                                double bloque_s = 60.0);

// Runs fn through _por_bloques on every channel of x in order and stacks the
// results in x's shape (a one-dimensional input stays one-dimensional).
Buffer _por_canales(const Buffer& x, const FuncionCanal& fn, double sr);

}  // namespace audio_tools
