#pragma once
// Zero-latency peak limiter: the gain at every frame is computed from centred
// windows (it already knows the peaks that follow), smoothed by a centred
// moving mean and held under the nearby worst case, so no sample exceeds the
// ceiling and nothing moves in time. The peaks are true peaks, read on the
// signal oversampled 4 times, so the ceiling also holds between samples. One
// gain curve serves every channel.
#include "audio/audio_tools/frames.h"

namespace audio_tools {

// Attack half-width in samples: int(ataque_ms / 1000 * sr), made odd, at least 3.
std::size_t limitar_ataque(double sr, double ataque_ms = 5.0);
// Release length in samples: int(suelta_ms / 1000 * sr), at least 3.
std::size_t limitar_suelta(double sr, double suelta_ms = 80.0);

// Every sample ends within +-10^(techo_db / 20), and so, within the accuracy of
// the oversampling, does the signal between samples; a buffer whose true
// peaks stay at or below the ceiling comes back bit for bit. Returns x's shape.
Buffer limitar(const Buffer& x, double sr, double techo_db = -1.0, double ataque_ms = 5.0,
               double suelta_ms = 80.0);

}  // namespace audio_tools
