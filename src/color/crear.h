#pragma once
// The colour job: from the user's film (optional) and either a ready-made
// look or references, a .cube LUT and a before/after preview sheet in the
// output folder and, when asked, a graded copy of the film.
#include <optional>
#include <string>
#include <vector>

#include "color/progreso.h"
#include "core/cancel.h"
#include "core/pytext.h"

namespace color {

// `modo` "look" applies LOOK_FN[look] ("natural" for an unknown key) at full
// strength; any other value grades toward `referencias`. `salida` "video"
// also makes the graded copy (std::invalid_argument "para aplicarlo
// directamente hay que elegir tu vídeo (paso 1)" without a film). Returns
// the ColourJobResult: cube, nombre_cube, vista, [fotogramas,
// fotogramas_ref,] como, filas, video, [nombre_video, [avisos,]] tiempo_s;
// avisos: Spanish warnings about the graded copy, only when there are some.
core::json crear(const std::string& pelicula, const std::string& carpeta, const std::string& modo = "ref",
                 const std::vector<std::string>& referencias = {}, const std::string& look = "natural",
                 double fuerza = 0.8, bool piel = true, const std::optional<std::string>& nombre_ref = std::nullopt,
                 const std::string& salida = "lut", const std::string& calidad = "mp4",
                 const Progreso& progreso = {}, const core::CancelToken* cancel = nullptr);

}  // namespace color
