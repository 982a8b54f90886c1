#pragma once
// The music of a synchronised wedding: every clip with sound is searched for
// music regions, the regions are placed on the common timeline, those that
// sound at the same time on several devices become one group, and the best
// recording of each group is analysed (tempo, beats on the timeline, key,
// loudness, energy).
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "core/cancel.h"
#include "core/pytext.h"

namespace mejoras {

// What the music search reads of a clip record.
struct ClipMusica {
  int id = 0;
  std::string path;
  std::string name;
  bool audio = false;  // the clip has sound
};

// A finished synchronisation, or a light job over loose files: the clips in
// the job's order and each clip's start on the timeline in seconds.
struct TrabajoMusica {
  std::vector<ClipMusica> clips;
  std::map<int, double> positions;
};

// The view of a sync result that the music search reads: any result whose
// clips carry an id, path, name and optional sound, with the clips' starts by
// id, as the synchronisation's result does (the search never knows the job).
template <class Resultado>
TrabajoMusica trabajo_musica(const Resultado& r) {
  TrabajoMusica t;
  t.clips.reserve(r.clips.size());
  for (const auto& c : r.clips) t.clips.push_back({c.id, c.path, c.name, c.audio.has_value()});
  t.positions = r.positions;
  return t;
}

inline constexpr double MIN_MUSICA_S = 20.0;
inline constexpr double SOLAPE_GRUPO_S = 5.0;
inline constexpr std::size_t MAX_GOLPES = 2000;

// WeddingMusicSections in rising "ini": "ini", "fin" (2 decimals), "clip",
// "golpes_tl" (3 decimals, at most 2000), then the music analysis without
// "golpes_s" and without the key's "croma". tmp: an existing folder of the
// caller's for the work files ("m<id>.m22", "a<id>.m22"). A clip whose search
// fails and a group whose analysis fails are passed over; the names of the
// clips that could not be read (no sound decoded from them) go to
// `ilegibles` when given. Cancelado and errors of the job's records or of the
// progress function propagate.
std::vector<core::json> musica_de_la_boda(const TrabajoMusica& job, const std::string& tmp,
                                          const Progreso& progreso = {},
                                          const core::CancelToken* cancel = nullptr,
                                          double min_s = MIN_MUSICA_S,
                                          std::vector<std::string>* ilegibles = nullptr);

// One music region of one clip: timeline start and end, the clip (index in
// the job's clips), the region in the clip's own file and its probability.
struct CandidatoMusica {
  double ini = 0.0;
  double fin = 0.0;
  std::size_t clip = 0;
  double t0 = 0.0;
  double t1 = 0.0;
  double pr = 0.0;
};

struct GrupoMusica {
  double ini = 0.0;
  double fin = 0.0;
  std::vector<CandidatoMusica> fuentes;  // in the order they joined
};

// Candidates sorted by timeline start (a stable sort), then grouped: one that
// starts more than 5 s before the last group's end joins it (its end may grow,
// its start never changes); any other opens a new group.
std::vector<GrupoMusica> _agrupar_musica(std::vector<CandidatoMusica> candidatos);

// The source with the largest (t1 - t0) * (0.5 + pr); the first among equals.
const CandidatoMusica& _mejor_fuente(const GrupoMusica& g);

}  // namespace mejoras
