#pragma once
// Constants of the synchronisation job: when two clips are one device, and
// which recorders are measured for clock drift.
#include "media/constants.h"

namespace engine {

inline constexpr double SAME_DEVICE_TOL = 1.0;
inline constexpr double DRIFT_MIN_PPM = 15.0;
inline constexpr double DRIFT_MIN_LEN = 300.0;

}  // namespace engine
