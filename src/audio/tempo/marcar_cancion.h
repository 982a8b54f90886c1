#pragma once
// The song markers job: one song in, the material a video editor needs out.
// Its beats and bars become markers of two timelines that hold the song as
// one clip (xmeml for Premiere and DaVinci, FCPXML for Final Cut), and a copy
// of the song that clicks on every beat lets the user check them by ear. The
// song is only read; every output takes a free name and appears complete or
// not at all.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "audio/tempo/ia.h"
#include "core/cancel.h"
#include "core/pytext.h"
#include "core/work_dirs.h"
#include "media/media_info.h"
#include "media/output_names.h"
#include "sync/exporter/sync_result_view.h"

namespace tempo {

inline constexpr const char* CARPETA_TRABAJO = core::RESULTS_WORK_DIR;
inline constexpr const char* SUFIJO_TEMPO = "tempo Velmorante";
inline constexpr const char* SUFIJO_CLAQUETA = media::output_suffix::WITH_CLICK;
inline constexpr const char* GRUPO_CANCION = "Canción";

// What the job returns to the page.
struct TempoReport {
  std::string origen;                          // the song, as given
  std::string nombre;                          // its file name
  std::string xml;                             // the xmeml timeline
  std::string nombre_xml;
  std::string fcpxml;                          // the FCPXML timeline
  std::string nombre_fcpxml;
  std::optional<std::string> claqueta;         // the click track; none without it
  std::optional<std::string> nombre_claqueta;
  double bpm = 0.0;                            // 1 decimal
  bool tempo_variable = false;                 // variation above 6 BPM
  double variacion_bpm = 0.0;                  // 1 decimal
  int64_t tiempos = 0;                         // beats
  int64_t compases = 0;                        // bar starts the tracker gave (0: none)
  int64_t marcadores = 0;                      // markers written
  std::string metodo;                          // "ia" or "basico"
  double segundos = 0.0;                       // probed duration, 0.0 when unknown
  double tiempo_s = 0.0;                       // wall-clock seconds of the call, 1 decimal
  std::vector<std::string> avisos;             // notices for the user

  // The keys in the order above; absent files are null; "avisos" only when
  // there are some.
  core::json to_json() const;
};

// ruta: the song (any media file with sound). carpeta: output folder,
// created when missing. cada: marker density ("tiempos", "compases",
// "compases2"). fps: frame-rate choice of both timelines ("auto": 25, the
// song having no picture). usar_ia: true tries the AI tracker first, false
// uses the classic one only, none asks ia_tempo_disponible.
//
// A file that cannot be read throws the media::AvError that says why.
// Throws std::invalid_argument "ese archivo no tiene sonido" and CANCION_LARGA
// for a song longer than MAX_CANCION_S (nothing is created), and "no he
// encontrado un ritmo claro en esta canción" (nothing is written); mejoras::Cancelado when cancelled (never the classic tracker's
// result after a cancelled AI run); the other failures of a step pass on.
// A failure of the AI tracker other than cancellation falls back to the
// classic tracker silently; an AI answer with fewer than 4 beats does not.
TempoReport marcar_cancion(const std::string& ruta, const std::string& carpeta, const std::string& cada = "tiempos",
                           const std::string& fps = "auto", bool con_claqueta = true,
                           const mejoras::Progreso& progreso = {}, const core::CancelToken* cancel = nullptr,
                           std::optional<bool> usar_ia = std::nullopt, const IATempo& ia = ia_por_defecto());

// The one-song light job the timeline writers are given: the song as clip 0
// at second 0 of the timeline, on the track "Canción", without picture.
exporter::SyncResultView _job_cancion(const std::string& ruta, const media::MediaInfo& info);

// "<carpeta>/<stem> - <suf><ext>", then "<stem> - <suf> 2<ext>", 3, ...: the
// first name that is neither on disk nor (absolute) among originales.
std::string _nombre(const std::string& carpeta, const std::string& stem, const std::string& suf,
                    const std::string& ext, const std::set<std::string>& originales);

struct CifrasTempo {
  double bpm = 0.0;        // the median of the bar tempi, not rounded
  double variacion = 0.0;  // p90 - p10 of the bar tempi; 0.0 up to 10 intervals
  bool variable = false;   // variacion > 6
};

// Tempo figures of the beats, taken in time order. A bar tempo is measured
// over four beats, 240 / (b[i + 4] - b[i]), on the beats with repeated times
// taken once; with fewer than 5 such beats it is each interval's 60 / interval
// and the tempo 60 / the median interval. Throws std::invalid_argument
// "no he encontrado un ritmo claro en esta canción" when the median interval
// is zero (half the beats repeat another's time): the tempo would be infinite.
CifrasTempo _cifras_tempo(std::span<const double> beats);

}  // namespace tempo
