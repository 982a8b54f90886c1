#pragma once
// Whole-file noise profile from a bounded number of short chunks spread over
// the recording, so hours of sound give a profile after reading a few minutes.
#include <cstdint>
#include <vector>

#include "audio/audio_tools/frames.h"
#include "core/cancel.h"

namespace mejoras {

// Mean power spectrum (nfft/2 + 1 bins, 64-bit) of about the quietest 12 % of
// the analysed frames, each chunk contributing at most its quietest quarter;
// every bin is at least 1e-12. nfft is 2048 up to 50 kHz and 4096 above,
// matching the noise reducer. Polls `cancel` before each chunk.
std::vector<double> _perfil_por_trozos(const audio_tools::FrameSource& X, double sr,
                                       const core::CancelToken* cancel = nullptr,
                                       double trozo_s = 10.0, int max_trozos = 36);

}  // namespace mejoras
