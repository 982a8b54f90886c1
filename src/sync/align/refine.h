#pragma once
// Fine offset on the analysis audio itself: phase-transform cross-correlation
// within ±60 ms of a coarse offset, accepted only for a clear peak within 50 ms.
#include <optional>
#include <utility>

#include "media/audio_reader.h"

namespace align {

// Returns (offset, confidence). The offset is `off` itself, unchanged, whenever
// the peak is not accepted; the confidence is 0.0 when nothing could be
// measured (window too short or outside a recording, silence). Only two
// windows of at most wmax (+0.12) seconds are read.
std::pair<double, double> refine(const media::AudioReader& a_raw, const media::AudioReader& b_raw, double off,
                                 std::optional<double> center = std::nullopt, double wmax = 24.0);

}  // namespace align
