#pragma once
// Beats and downbeats from the AI module's beat model, for the tempo tool.
//
// `tempo_ia` tracks a signal already in memory; `tempo_ia_ruta` does the whole
// job for a file path, which is what the module's helper process runs for the
// job kind "tempo" (it is given only paths). The model is built once per
// process, kept in `_MODELO` under "beat", and every call of it runs under
// `_IA_LOCK`, so it never runs beside a separation chunk.
#include <span>
#include <string>

#include "audio/separacion/paquete_ritmo.h"
#include "core/pytext.h"

namespace separacion {

// The package's checkpoint of the beat model.
inline constexpr const char* PUNTO_RITMO = "final0";
// The rate `tempo_ia_ruta` decodes the song to (mono).
inline constexpr int SR_RITMO = 22050;

// Loads the beat package in this process (the tempo tool's availability
// check); throws what the load raised.
void _cargar_ritmo();

// x: mono audio as 32-bit floats at `sr` Hz -> (beats, downbeats) in
// seconds, as the model gave them (possibly empty). The first call builds the
// model on the device of `dispositivo`, or on the processor when it cannot be
// built there; the processor then stays the beat model's device. Errors of
// loading, building and tracking propagate; `_IA_LOCK` is never left held.
Ritmo tempo_ia(std::span<const float> x, int sr);

// BeatResult {"beats": [...], "downbeats": [...]} of the file at `src`:
// decoded to mono at SR_RITMO through "<carpeta>/<pid>_tempo_ia.f32"
// (`carpeta` created when missing), tracked in one piece, and the temporary
// file removed on every way out. The decoder's and the model's errors
// propagate. No progress, no cancellation.
core::json tempo_ia_ruta(const std::string& src, const std::string& carpeta);

}  // namespace separacion
