#pragma once
// Export of the mix editor's work: the voice stem and the music stem, each
// scaled by its gains (level, mute, solo, volume curve), written beside each
// other as new 24-bit WAV files: one limited mix, or the two adjusted stems.
//
// The stems are read in 30-s blocks straight from disk and every output block
// is written before the next is read. Each output goes to a partial file of
// its own and takes its final name only when complete; a failure or a cancel
// deletes every partial file, and the stems are only read.
#include <set>
#include <string>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "core/cancel.h"
#include "core/pytext.h"
#include "media/output_names.h"

namespace mezcla {

inline constexpr const char* MODO_MEZCLA = "mezcla";
inline constexpr const char* SUFIJO_MEZCLA = media::output_suffix::MIX;
inline constexpr const char* SUFIJO_VOCES = media::output_suffix::MIX_VOICES;
inline constexpr const char* SUFIJO_MUSICA = media::output_suffix::MIX_MUSIC;
inline constexpr double TECHO_DB = -0.3;

struct MixExportResult {
  std::vector<std::string> archivos;  // full paths, in writing order
  std::vector<std::string> nombres;   // their file names
  std::string modo;                   // as passed in
  double segundos = 0.0;              // frames written / rate
};
// {"archivos", "nombres", "modo", "segundos"}
core::json a_json(const MixExportResult& r);

// voces, musica: the stems (24-bit PCM WAV, same rate and channel count; the
// output is as long as the shorter). estado: the page's state, cleaned here.
// modo: "mezcla" writes one mix, anything else the two adjusted stems.
// carpeta: the output folder, created when missing. originales: paths no
// output may take (the stems never are). Progress after each block:
// "Guardando la mezcla… N %".
//
// Throws std::invalid_argument "las dos pistas no son compatibles" (rate or
// channels differ) and "la pista de voces no es un WAV de 24 bits" (or de
// música), before anything is created; the header reader's errors; the
// cleaning's (NoFinito, TipoIncorrecto); mejoras::Cancelado; and any read or
// write error, after every partial file has been deleted.
MixExportResult exportar(const std::string& voces, const std::string& musica, const core::json& estado,
                         const std::string& modo, const std::string& carpeta,
                         const std::vector<std::string>& originales = {},
                         const mejoras::Progreso& progreso = {}, const core::CancelToken* cancel = nullptr);

// The name stem of the outputs: the voice stem's file name without any
// " - " + the separation's voices ending (media::output_suffix::SEPARATED_VOICES)
// and without its extension (from the last dot).
std::string _stem(const std::string& voces);

// "<carpeta>/<stem> - <suf>.wav", then "... 2.wav", "... 3.wav", ...: the first
// that holds nothing on disk and whose absolute path is not in `protegidos`.
std::string _nombre(const std::string& carpeta, const std::string& stem, const std::string& suf,
                    const std::set<std::string>& protegidos);

}  // namespace mezcla
