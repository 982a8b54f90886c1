#pragma once
// Loudness after ITU-R BS.1770: K-weighting applied to the spectrum of every
// 0.4-s block (0.1-s hop), the absolute (-70 LUFS) and relative (-10 LU) gates,
// the sample peak, and a loudness range from 30-block short-term values. Input
// is read one channel at a time in groups of 300 blocks, so a disk-backed
// recording of hours is measured in bounded memory (about 40 MB).
#include "audio/audio_tools/frames.h"

namespace audio_tools {

struct LoudnessResult {
  double lufs = -70.0;     // integrated, gated loudness
  double pico_db = -120.0; // sample peak, dBFS
  double lra = 0.0;        // loudness range, LU
};

// Channels: with more than two, channels 3, 4, ... weigh 1.41; with six or more
// channel 3 (the LFE of 5.1 and 7.1 layouts) is left out, also from the peak.
// Fewer frames than one block: -70 / -120 / 0 without reading anything.
// Throws std::invalid_argument for a sample rate below 10 Hz.
LoudnessResult sonoridad(const FrameSource& x, double sr);
LoudnessResult sonoridad(const Buffer& x, double sr);

}  // namespace audio_tools
