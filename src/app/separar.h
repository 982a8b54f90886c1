#pragma once
// Voice separation as the tool runners see it: the separation runner, the
// background rating of files and the availability check.
//
// The separation itself (splitting a file into a voice stem and a music stem,
// rating whether that will help) needs the AI runtime, which only the
// installed AI module brings here. The runners reach it through one
// injectable entry, `Separador`, whose default asks whether it is available
// and hands the work to the AI code (separacion); without the module the
// answer is false and the page never offers the tool.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "core/cancel.h"
#include "core/pytext.h"

namespace korrelhaven {

using json = core::json;

inline constexpr const char* SIN_SEPARACION =
    "La separación de voces necesita el módulo de IA, que no está instalado en esta versión.";

struct Separador {
  // Whether voices can be separated on this computer.
  std::function<bool()> disponible;
  // separar(src, carpeta, originales, progreso, cancel, solo_habla): writes the
  // voice and the music stem (24-bit WAV) into carpeta, never under a name of
  // originales, and returns the separation report ({origen, voces, musica,
  // nombre_voces, nombre_musica, segundos, tiempo_s, rate, canales,
  // dispositivo}). Raises mejoras::Cancelado when cancel is set.
  std::function<json(const std::string& src, const std::string& carpeta, const std::set<std::string>& originales,
                     const mejoras::Progreso& progreso, const core::CancelToken* cancel, bool solo_habla)>
      separar;
  // valorar(src): the assessment {nota, avisos, trozos, musica_pct?, voz_pct?};
  // only reads the file; raises when the rating fails.
  std::function<json(const std::string& src)> valorar;
};
// The entry of this build: availability, separation and rating through the
// AI code (separacion::separacion_disponible, separacion::separar_voces with
// 60-s chunks and 2 s of overlap, separacion::valorar_separacion).
Separador separador_por_defecto();
// The entry in use (a copy); tests replace it, none restores the default.
Separador separador();
void usar_separador(std::optional<Separador> s);

// Splits each chosen file into voices and music. Clips of the synchronised
// wedding go to "<name> - voces y música Velmorante" beside the main timeline,
// loose files to "Velmorante - voces y música" in their own results folder;
// with `secuencia` each recorder clip (no picture) becomes two clips on tracks
// "<group> · voces" and "<group> · música" in the variant "voces y música".
// Result: {"separados": [report...]} plus the variant's keys when one was written.
json run_separar(const core::CancelToken& cancel, const json& items, bool secuencia, bool solo_habla = true);

// The file signature "<absolute path>|<size>|<whole-second mtime>", none when
// the file's status cannot be read.
std::optional<std::string> _firma(const std::string& path);

// For each path with a signature: the stored rating, or {"nota": "pendiente"}
// while one worker thread (started here when needed) rates the queued files in
// turn. Never waits for a rating.
json valorar(const std::vector<std::string>& paths);

// SEPARACION <- whether the entry can separate voices here.
void _comprobar_separacion();

}  // namespace korrelhaven
