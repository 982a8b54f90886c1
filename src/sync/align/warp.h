#pragma once
// Re-timing analysis audio by a clock factor, in memory: y(t) = x(k·t) at the
// same sample rate, so a recording whose clock ran fast by k is read as if its
// clock had been right. The result has trunc(L / k) samples.
#include <span>
#include <vector>

namespace align {

// y[j] = x[i]·(1 − w) + x[i+1]·w with t = j·k, i = min(floor(t), L − 2) and
// w = t − i, the interpolation done in 32-bit floats. Past the last input
// sample (only when k < 1) the last two samples are extrapolated. A single
// input sample is repeated; an empty input gives an empty result.
// Throws std::invalid_argument when k is not a positive finite number, and
// std::length_error when the result would not fit in memory.
std::vector<float> warp_audio(std::span<const float> x, double k);

}  // namespace align
