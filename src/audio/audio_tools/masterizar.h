#pragma once
// Preset mastering: measure, apply the gain that reaches a loudness target,
// limit, and correct the loudness in up to three further passes.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "audio/audio_tools/frames.h"
#include "audio/audio_tools/sonoridad.h"

namespace audio_tools {

// Loudness targets in LUFS by preset name.
inline constexpr std::array<std::pair<std::string_view, double>, 4> OBJETIVOS{{
    {"redes", -14.0},
    {"web", -16.0},
    {"tv", -23.0},
    {"cine", -27.0},
}};

// The target of a preset name (-14.0 for a name not in OBJETIVOS), or the
// number itself.
double objetivo_lufs(const std::variant<std::string, double>& objetivo);

struct InformeMaster {
  LoudnessResult antes;
  LoudnessResult despues;
  double ganancia_db = 0.0;  // the first gain, clamped to -30 ... +30 dB
  double objetivo = -14.0;   // the target used, LUFS
};

std::pair<Buffer, InformeMaster> masterizar(const Buffer& x, double sr,
                                            const std::variant<std::string, double>& objetivo = std::string("redes"),
                                            double techo_db = -1.0);

}  // namespace audio_tools
