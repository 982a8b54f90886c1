#pragma once
// Mastering the sound of a finished film: the sound is read, the dialogue
// treated with the help of the AI analysis (voices levelled, music lowered
// where it covers them, clarity EQ), the tonal balance optionally moved
// towards a reference, the loudness brought to a target under a -1.3 dBFS
// ceiling, and the result written as a 24-bit WAV and, when the film has a
// picture, as a copy of the film with only the sound replaced.
//
// Films run for hours: the film, the voice and the mix live in raw work files
// inside the results folder's hidden work folder (core::RESULTS_WORK_DIR) and
// every pass reads them in 30-s blocks. The source is only read. On any failure or
// cancellation the work files go; the WAV stays only once it is complete
// (a failure in its final measurement or in the film copy keeps it).
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "audio/master/ia.h"
#include "audio/master/informe.h"
#include "audio/mejoras/progreso.h"
#include "core/cancel.h"
#include "core/work_dirs.h"

namespace master {

inline constexpr const char* CARPETA_TRABAJO = core::RESULTS_WORK_DIR;

// src: the film (or any media file with sound). carpeta: results folder,
// created when missing. objetivo: "redes", "web", "tv" (other words: -14
// LUFS). dialogos: treat the dialogue (needs the AI). referencia: a recording
// whose tonal balance to approach, or "". originales: paths never written
// (src and referencia always are). ia: whether voices can be separated here;
// none to ask the analyser once. analizador: the AI dialogue analysis.
//
// A file that cannot be read throws the media::AvError that says why.
// Throws std::invalid_argument "ese archivo no tiene sonido" (nothing is
// created), "el sonido dura menos de dos segundos", "no hay espacio en el
// disco (hacen falta 2,6 GB libres)", "el archivo WAV superaría el tamaño
// máximo de 4 GB"; the decoder's, the analysis's and the remux's errors; and
// mejoras::Cancelado.
MasterReport masterizar_pelicula(const std::string& src, const std::string& carpeta,
                                 const std::string& objetivo = "redes", bool dialogos = true,
                                 const std::string& referencia = "", const std::set<std::string>& originales = {},
                                 const mejoras::Progreso& progreso = {}, const core::CancelToken* cancel = nullptr,
                                 std::optional<bool> ia = std::nullopt,
                                 const AnalizadorIA& analizador = analizador_por_defecto());

// The free-space test after decoding: n stereo frames need 36 * n + 3e8
// bytes on the disk of carpeta (unknown space passes).
void _comprobar_espacio(const std::string& carpeta, int64_t n);

// Test seam: the free bytes of the disk holding a path (none: the real figure).
void set_espacio_libre_for_tests(std::function<long long(const std::string&)> fn);

}  // namespace master
