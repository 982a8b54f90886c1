#pragma once
// Splitting a recording into a voice stem and a music stem (24-bit WAV at 44.1 kHz), chunk by chunk on disk.
//
// In this process when the AI back end loads here (`_torch_local`), else in
// the installed AI module's helper process ("separar" job), else here anyway
// (failing when the model is loaded). The two stems add up, frame by frame,
// to the source decoded at 44.1 kHz (within 24-bit rounding and clipping).
#include <functional>
#include <set>
#include <string>

#include "audio/mejoras/progreso.h"
#include "audio/separacion/modelo_habla.h"
#include "core/cancel.h"
#include "core/pytext.h"
#include "media/output_names.h"

namespace separacion {

using json = core::json;

inline constexpr const char* SUFIJO_VOCES = media::output_suffix::SEPARATED_VOICES;
inline constexpr const char* SUFIJO_MUSICA = media::output_suffix::SEPARATED_MUSIC;
// The hidden work folder inside the output folder.
inline constexpr const char* CARPETA_TRABAJO = ".korrelhaven_tmp";

// Writes "<stem> - voces Velmorante.wav" and "<stem> - música Velmorante.wav"
// (numbered when taken) into `carpeta` (created when missing), never under
// a path of `originales` nor over the source itself, and returns the
// SeparationResult {"origen", "voces", "musica", "nombre_voces",
// "nombre_musica", "segundos", "tiempo_s", "rate", "canales", "dispositivo"}.
//
// trozo_s: seconds kept of each chunk; solape_s: context on each side and the
// length of the cross-fade between chunks (0 joins them without blending).
// solo_habla: the voice stem keeps only speech, the rest goes to the music.
// `clasificador` scores the speech windows; empty: the process's own speech
// network (fetched on first use).
//
// Throws mejoras::Cancelado when `cancel` is set (no stem, partial file or
// work file is left), std::invalid_argument "no hay espacio en el disco
// (hacen falta 2,6 GB libres)", the decoder's and the model's errors.
json separar_voces(const std::string& src, const std::string& carpeta, const std::set<std::string>& originales = {},
                   const mejoras::Progreso& progreso = {}, const core::CancelToken* cancel = nullptr,
                   double trozo_s = 60.0, double solape_s = 2.0, bool solo_habla = true,
                   const Clasificador& clasificador = {});

// Test seam: the free bytes of the disk holding the output folder (none: the
// real figure, core::free_bytes).
void set_espacio_libre_for_tests(std::function<long long(const std::string&)> fn);

}  // namespace separacion
