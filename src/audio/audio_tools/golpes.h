#pragma once
// Beat tracking by dynamic programming (Ellis, 2007): every frame takes the
// best-scoring predecessor between half a period and two periods back, with a
// penalty on the squared log deviation from the period, and the beats are
// read back from the best frame of the last period; the beats more than half
// a period before or after the stretch where the envelope sounds are left out.
#include <span>
#include <vector>

namespace audio_tools {

// env, fps: an onset envelope and its frame rate; bpm: the tempo to follow
// (normally _tempo's); tight: weight of the tempo-deviation penalty.
// Returns beat times in seconds, strictly ascending, each a frame index / fps.
// Sound is where the envelope rises above a tenth of its 99th percentile over
// its non-zero values; beats more than period / 2 frames before the first such
// frame or after the last are dropped. An all-zero envelope is kept whole, its
// earliest beat within the first round(period / 2) frames.
// Throws std::invalid_argument for an empty envelope, and for a tempo whose
// period is one frame or less (or not a positive number): a frame would then
// be its own predecessor and the beat chain would never end.
std::vector<double> _beats(std::span<const double> env, double fps, double bpm, double tight = 100.0);

}  // namespace audio_tools
