#pragma once
// A whole song as one mono signal in memory, for beat tracking. The decoder
// does the resampling and the down-mix; the samples pass through a raw file
// in the job's hidden folder that is gone again when the call returns.
#include <cstdint>
#include <string>
#include <vector>

#include "core/cancel.h"

namespace tempo {

// Rate of the mono signal that beat tracking is given (both trackers).
inline constexpr int SR_IA = 22050;

// The longest song the trackers are given, in seconds. They hold the whole
// song and its onset analysis in memory, about 2.7 GB for an hour; a song,
// even a long live medley, lasts well under that, and a recording of a whole
// day would exhaust the computer's memory.
inline constexpr double MAX_CANCION_S = 3600.0;
// What a song without a clear beat gives: a finding about the song.
inline constexpr const char* SIN_RITMO = "no he encontrado un ritmo claro en esta canción";
inline constexpr const char* CANCION_LARGA =
    "esta canción dura más de una hora, y una hora es lo más largo que puedo analizar";

struct MonoLeido {
  std::vector<float> x;  // one sample per frame
  int sr = 0;            // the rate the decoder reports (the one asked for)
  int64_t segundos_no_numeros = 0;  // seconds with samples read as silence (mejoras::Decodificado)
};

// The first audio track of ruta as mono 32-bit floats at sr Hz, decoded
// through "<tmp>/<pid>_tempo.f32", which is removed on every way out. The
// decoder's errors pass unchanged ("el archivo no tiene audio", ...);
// mejoras::Cancelado when cancel is set during or by the end of decoding;
// std::invalid_argument CANCION_LARGA, before the samples are read into
// memory, when they last more than MAX_CANCION_S.
MonoLeido _leer_mono(const std::string& ruta, int sr, const std::string& tmp,
                     const core::CancelToken* cancel = nullptr);

// Decodes with the decoder and settles a cancellation: a read given up or cut
// short because the token was set is the cancellation, never a short song.
void _decodificar(const std::string& ruta, const std::string& raw, int rate, int canales,
                  const core::CancelToken* cancel, int64_t* frames, int* rate_out,
                  int64_t* segundos_no_numeros = nullptr);

}  // namespace tempo
