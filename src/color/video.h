#pragma once
// The graded copy of a film: every frame through a .cube LUT, the sound
// copied unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "color/progreso.h"
#include "core/cancel.h"

namespace color {

// (encoder name, extension) for the quality choice: ("prores_ks", ".mov")
// for "prores" when that encoder exists, else the first of "libx264",
// "h264_videotoolbox", "h264_mf", "mpeg4" with ".mp4"; std::runtime_error
// "este ordenador no tiene un codificador de vídeo disponible" when none is.
std::pair<std::string, std::string> _codificador(const std::string& calidad);

// Bit rate asked of the encoders without a quality setting: 1.3 × the
// source's rate (the video stream's, else the container's, else 20 Mbit/s),
// never below 15 Mbit/s. Rates of 0 or less count as unknown.
int64_t _tasa_objetivo(int64_t tasa_video, int64_t tasa_contenedor);

// Writes the graded copy of `src` through `cube` to `dst` and returns dst.
// The copy is made under a fresh ".parcial" name beside dst and renamed
// onto dst (replacing a file of that name) only when complete; on any
// failure or on cancellation (`Cancelado`, looked at every 25 graded
// frames and by every read of the source) nothing stays behind. Progress:
// (f, "Aplicando el color al vídeo… N %") every 25 graded frames when the
// source's length is known, counted from the film's first timestamp. A MOV
// when dst ends in ".mov" (any case), else an MP4; the source's first audio
// stream is copied when the container can carry it, else encoded as AAC
// (SonidoAac); when neither can be done the copy has no sound and
// AVISO_SIN_SONIDO is added to `avisos` (when given); sound encoded as AAC
// whose samples were not all numbers adds media::aviso_no_numeros. A film whose
// timestamps start after 0 (MPEG-TS, AVCHD) is written from 0, its picture
// and sound keeping their places against each other; the source's display
// rotation stays on the picture.
std::string aplicar_a_video(const std::string& src, const std::string& cube, const std::string& dst,
                            const std::string& calidad = "mp4", const Progreso& progreso = {},
                            const core::CancelToken* cancel = nullptr, std::vector<std::string>* avisos = nullptr);

// The warning of a copy made without the film's sound.
inline constexpr const char* AVISO_SIN_SONIDO =
    "La copia corregida no tiene sonido: no se ha podido pasar a ella el sonido de tu vídeo.";

// Test seam.
namespace video_testing {
// Stands in for the libraries' list of available encoders, the video ones
// and "aac" (none: theirs).
void set_codificadores(std::optional<std::vector<std::string>> nombres);
}  // namespace video_testing

}  // namespace color
