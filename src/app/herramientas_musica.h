#pragma once
// Tool runners of the music tools: beat and bar markers for songs, and the
// analysis of the wedding's music, of loose files and of the user's music
// library with song suggestions; and the wedding's music as sequence markers.
#include <cstddef>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/pytext.h"
#include "sync/exporter/markers.h"

namespace korrelhaven {

using json = core::json;

// Each song in turn with tempo::marcar_cancion (timelines with markers and a
// click track) straight into the results folder of that song's own folder.
// Per-file progress; each song's files are recorded before the next starts.
// Result: {"canciones": [TempoReport...]} in the order of `paths`.
json run_tempo(const core::CancelToken& cancel, const std::vector<std::string>& paths, const std::string& cada,
               const std::string& fps);

// How the music job's bar is shared: `fuentes` sources (the wedding, then each
// loose file) fill 0.6 of it in equal parts (all of it without a library),
// the library the rest.
struct RepartoMusica {
  std::size_t fuentes = 0;
  bool biblioteca = false;
  double peso() const { return biblioteca ? 0.6 : 1.0; }
  // Source k (from 0) at its own fraction f.
  double fuente(std::size_t k, double f) const;
  // The library at its own fraction f.
  double de_biblioteca(double f) const { return peso() + (1.0 - peso()) * f; }
};

// The music of the synchronised wedding (when `usar_boda` and there is one),
// of each chosen file on its own, and of the library folder `carpeta` ("" for
// none), with up to 6 library songs proposed for every section. The sources
// share 0.6 of the bar (all of it without a library) in equal parts, the
// library the rest. The wedding's sections are kept in LAST for the music
// markers as soon as they are found. Work files live in one temporary folder
// removed however the job ends. The chosen files that could not be read are
// named in `malos` (as the library's are); when nothing at all could be read
// (no wedding, no chosen file, no song of the library) the job fails naming
// them.
// Result: {tramos, boda, lista, malos, biblioteca: {carpeta, canciones, malos}}.
json run_musica(const core::CancelToken& cancel, const std::string& carpeta, const json& items, bool usar_boda);

// The wedding's analysed music as sequence markers: for each section one at
// its start ("Música · <bpm> BPM · <key>", comment "Camelot <code> ·
// <character>"), then one on every 4th beat from its first ("Compás 1", ...).
// Empty when the wedding's music was not analysed.
exporter::Markers marcadores_musica();

}  // namespace korrelhaven
