#pragma once
// The normal search's local listening: before any query is paid for, every
// planned piece is heard on this computer and rated by how music-like it
// sounds, so the budget goes first to the pieces most likely to hold a song.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "media/fragmento.h"
#include "music/canciones/tipos.h"

namespace canciones {

// Progress of a search: a fraction 0..1 and a Spanish message. Empty: nobody
// listens.
using Progreso = std::function<void(double, const std::string&)>;

// Hears [ss, ss + dur) of a file, handing the samples on in order; returns
// their rate. The real one is _escuchar at SR_ESCUCHA.
using Escuchar = std::function<int(const std::string& path, double ss, double dur, int sr, const media::Trozos& put,
                                   const core::CancelToken* cancel)>;

// Music-likeness 0..1: the mean cosine similarity of the magnitude spectra of
// consecutive 2048-sample frames (hop 512) between 80 and 4000 Hz. Sustained
// notes keep their spectrum and score high, speech and noise lower. Input
// shorter than 3 s, and a score that is not a number, give 0.0.
double _estabilidad(std::span<const float> x, int sr);

// RMS level in dB of full scale (1e-12 added before the logarithm).
double _nivel_db(std::span<const float> x);

// Every piece of planificar(fuentes) with its `musica`, in asking order:
// pieces of files up to LARGO_S first, then those of long recordings, each
// group from the most music-like down (ties keep the plan's order). Each
// source is heard once from its start for its length plus one second, in one
// pass, its pieces rated as the sound goes by, so a recording of hours is
// never held in memory. A source that cannot be read rates all its pieces
// 0.0; a silent piece of 4 s or more rates 0.0. Progress 0..0.25, one report
// per source. Cancelado when cancel is set (before each source, and while one
// is heard).
std::vector<ListeningPiece> plan_normal(const std::vector<SongSource>& fuentes, const Progreso& progreso = {},
                                        const core::CancelToken* cancel = nullptr, const Escuchar& escuchar = {});

}  // namespace canciones
