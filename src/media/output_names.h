#pragma once
// The endings the tools give the media files they write beside the sources:
// "<source> - <ending>" + extension, or "<source> - <ending> N" when that name
// was taken. Each is written here once, under the tool that writes it, and
// the tools name their outputs with these; a folder listing leaves out every
// ending of OWN_OUTPUT_FORMS, so a tool's copies are never offered back as
// sources. A new tool that writes media beside the sources adds its ending
// here and to the table below.
#include <array>
#include <string_view>

namespace media::output_suffix {

inline constexpr const char* IMPROVED = "mejorado Velmorante";                 // audio/mejoras
inline constexpr const char* MASTERED_SOUND = "audio masterizado Velmorante";  // audio/master
inline constexpr const char* MASTERED_FILM = "masterizada Velmorante";         // audio/master
inline constexpr const char* GRADED = "coloreado Velmorante";                  // color
inline constexpr const char* DRIFT_CORRECTED = "corregido Velmorante";         // sync (corrected copies)
inline constexpr const char* MIX = "mezcla Velmorante";                        // audio/mezcla
inline constexpr const char* MIX_VOICES = "voces ajustadas Velmorante";        // audio/mezcla
inline constexpr const char* MIX_MUSIC = "música ajustada Velmorante";         // audio/mezcla
inline constexpr const char* SEPARATED_VOICES = "voces Velmorante";            // audio/separacion
inline constexpr const char* SEPARATED_MUSIC = "música Velmorante";            // audio/separacion
inline constexpr const char* WITH_CLICK = "con claqueta Velmorante";           // audio/tempo

}  // namespace media::output_suffix

namespace media {

inline constexpr std::array<std::string_view, 11> OWN_OUTPUT_FORMS = {
    output_suffix::IMPROVED,         output_suffix::MASTERED_SOUND,   output_suffix::MASTERED_FILM,
    output_suffix::GRADED,           output_suffix::DRIFT_CORRECTED,  output_suffix::MIX,
    output_suffix::MIX_VOICES,       output_suffix::MIX_MUSIC,        output_suffix::SEPARATED_VOICES,
    output_suffix::SEPARATED_MUSIC,  output_suffix::WITH_CLICK,
};

}  // namespace media
