#pragma once
// Constants of the sound analysis (fingerprints) and of match acceptance.
#include "media/constants.h"

namespace align {

// Fingerprint frame step (10 ms) and frame length (32 ms) in samples.
inline constexpr int HOP = 80;
inline constexpr int WIN = 256;
// Fingerprint columns per second; a real number on purpose.
inline constexpr double ENV_RATE = static_cast<double>(media::SR) / HOP;
// Frequency bands of the fingerprint.
inline constexpr int NB = 12;

inline constexpr double MIN_OVERLAP_S = 8.0;
inline constexpr double Z_MIN = 12.0;
inline constexpr double RATIO_MIN = 1.18;
inline constexpr double Z_MIN_CLARO = 8.5;
inline constexpr double RATIO_CLARO = 1.8;

}  // namespace align
