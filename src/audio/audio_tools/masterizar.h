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

// The largest gain, either way, that brings a sound to its target.
inline constexpr double MAX_GANANCIA_DB = 30.0;

// The target of a preset name (-14.0 for a name not in OBJETIVOS), or the
// number itself.
double objetivo_lufs(const std::variant<std::string, double>& objetivo);

struct InformeMaster {
  LoudnessResult antes;
  LoudnessResult despues;
  double ganancia_db = 0.0;  // the first gain, clamped to +-MAX_GANANCIA_DB
  double objetivo = -14.0;   // the target used, LUFS
};

std::pair<Buffer, InformeMaster> masterizar(const Buffer& x, double sr,
                                            const std::variant<std::string, double>& objetivo = std::string("redes"),
                                            double techo_db = -1.0);

// The user's notice when a finished sound at `lufs` is more than 1 LU from
// the loudness target `objetivo`, with the level reached and why: the gain
// the target asked for was beyond the tool's limit (`ganancia_al_limite`),
// or else the limiter held the peaks at the ceiling `techo_db`. The
// comparison uses the one-decimal figures a result shows. "" when within
// 1 LU, and for a sound with nothing above the -70 LUFS gate, which has no
// loudness to bring anywhere.
std::string aviso_objetivo(double lufs, double objetivo, bool ganancia_al_limite, double techo_db);

}  // namespace audio_tools
