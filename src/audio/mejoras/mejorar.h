#pragma once
// Improving the sound of one media file: stationary-noise reduction, voice
// presence and loudness to a delivery preset with a peak limiter, written as a
// 24-bit WAV of exactly the source's length, rate and channel count.
//
// Recordings of hours never sit in memory: the source is decoded once into a
// raw work file, cleaned block by block (30 s, 2-s margins) into a second one,
// and written in a last pass; loudness is measured through disk-backed views.
// With a preset a trial pass (into the first work file, whose decoded sound is
// no longer needed) checks the loudness the limiter leaves and raises the gain
// once, by at most 6 dB, before the WAV is written from the cleaned sound.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "core/cancel.h"
#include "core/pytext.h"
#include "media/output_names.h"

namespace mejoras {

// Noise reduction in dB of each cleaning level; any other word cleans nothing.
double limpieza_db(std::string_view limpieza);

inline constexpr const char* SUFIJO_MEJORADO = media::output_suffix::IMPROVED;
inline constexpr const char* CARPETA_TRABAJO = ".korrelhaven_tmp";

// What mejorar_archivo did; its JSON form has these thirteen keys in this
// order, then "avisos" when there are notices.
struct ImproveReport {
  std::string origen;   // src as passed
  std::string archivo;  // the written WAV
  std::string nombre;   // its file name
  double segundos = 0.0;
  int rate = 0;
  int canales = 0;
  double antes_lufs = 0.0;                 // 1 decimal
  std::optional<double> despues_lufs;      // 1 decimal; none without a preset
  std::optional<double> pico_db;           // 1 decimal; none without a preset
  std::string limpieza;
  bool realzar = false;
  std::string master;
  double tiempo_s = 0.0;                   // 1 decimal
  std::vector<std::string> avisos;         // notices for the user
  core::json to_json() const;
};

// src: any media file with sound (only read). carpeta: the output folder,
// created when missing. limpieza: "suave", "media", "fuerte" or "" (none).
// master: a preset of audio_tools::OBJETIVOS ("redes", "web", "tv", "cine";
// another word targets -14 LUFS) or "" for neither loudness nor limiter.
// originales: paths never to be written. tmp_dir: the work folder, "" for
// ".korrelhaven_tmp" in carpeta; removed at the end when empty.
//
// Throws std::invalid_argument "el audio dura menos de un segundo", "no hay
// espacio en el disco (hacen falta 2,6 GB libres)" (free space of carpeta's
// disk) and "el archivo WAV superaría el tamaño máximo de 4 GB" (refused while
// decoding, as soon as the sound decoded passes the limit), std::runtime_error
// "ruta de salida no válida", the decoder's errors and Cancelado. On any failure the partial
// WAV and the work files are removed; other files of the work folder stay.
ImproveReport mejorar_archivo(const std::string& src, const std::string& carpeta,
                              const std::string& limpieza = "media", bool realzar = false,
                              const std::string& master = "", const std::set<std::string>& originales = {},
                              const Progreso& progreso = {}, const core::CancelToken* cancel = nullptr,
                              const std::string& tmp_dir = "");

// The free-space test of the pipeline: n frames of ch channels need
// n * ch * 7 + 200,000,000 bytes on the disk of `carpeta` (the cleaned work
// file and the WAV; the decoded file already exists). Unknown space passes.
void _comprobar_espacio_mejora(const std::string& carpeta, int64_t n, int ch);

// The 24-bit writer's limit, tested as soon as the length is known: n frames
// of ch channels must fit in WavNuevo::MAX_DATOS bytes of samples, else
// std::invalid_argument "el archivo WAV superaría el tamaño máximo de 4 GB".
void _comprobar_tamano_wav(int64_t n, int ch);

// Test seam: the free bytes of the disk holding a path (none: the real
// figure, core::free_bytes).
void set_espacio_libre_for_tests(std::function<long long(const std::string&)> fn);

}  // namespace mejoras
