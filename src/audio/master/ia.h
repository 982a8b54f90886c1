#pragma once
// The AI dialogue analysis as the mastering job sees it: an injectable pair
// of functions, so the job runs (and is tested) whether or not the AI module
// can exist on this computer.
//
// The default analyser is the real one: voices can be separated when the AI
// runtime loads here or the installed AI module passes its import test (the
// first answer may take long; callers that already know pass it to the job),
// and the analysis then runs here or in the module's helper process.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "core/cancel.h"
#include "core/pytext.h"

namespace master {

// What the analysis of a film found.
struct FilmSpeechAnalysis {
  // The voice stem and the music stem (files the analysis wrote inside its
  // folder); none when no dialogue was found.
  std::optional<std::string> voces;
  std::optional<std::string> musica;
  // Speech probability 0..1 per second of the film: value k is the second
  // k .. k + 1.
  std::vector<double> habla;
  bool sin_dialogos = false;
};

struct AnalizadorIA {
  // Whether voices can be separated here. Asked once per job, only when the
  // caller does not know; may take long the first time.
  std::function<bool()> disponible;
  // analizar(src, carpeta, progreso, cancel): separates the film into stems
  // written inside carpeta (which it creates). Raises mejoras::Cancelado when
  // cancel is set; any other failure propagates.
  std::function<FilmSpeechAnalysis(const std::string& src, const std::string& carpeta,
                                   const mejoras::Progreso& progreso, const core::CancelToken* cancel)>
      analizar;

  // An analyser without an analysis counts as unavailable, whatever the
  // caller believes.
  bool puede_analizar() const { return static_cast<bool>(analizar); }
};

// The analyser of this build: separacion::separacion_disponible and
// separacion::analizar_pelicula_ia with its defaults.
AnalizadorIA analizador_por_defecto();

// The analysis's record as the job reads it: "voces" and "musica" (a path,
// or none when null or absent), "habla" (numbers; anything else counts as no
// speech) and "sin_dialogos".
FilmSpeechAnalysis _analisis_de_json(const core::json& r);

}  // namespace master
