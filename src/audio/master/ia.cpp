#include "audio/master/ia.h"

#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/pelicula.h"

namespace master {

namespace {

std::optional<std::string> ruta(const core::json& r, const char* clave) {
  const auto it = r.find(clave);
  if (it == r.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

FilmSpeechAnalysis _analisis_de_json(const core::json& r) {
  FilmSpeechAnalysis a;
  a.voces = ruta(r, "voces");
  a.musica = ruta(r, "musica");
  if (const auto it = r.find("habla"); it != r.end() && it->is_array())
    for (const core::json& v : *it) a.habla.push_back(v.is_number() ? v.get<double>() : 0.0);
  if (const auto it = r.find("sin_dialogos"); it != r.end() && it->is_boolean()) a.sin_dialogos = it->get<bool>();
  return a;
}

AnalizadorIA analizador_por_defecto() {
  AnalizadorIA a;
  a.disponible = [] { return separacion::separacion_disponible(); };
  a.analizar = [](const std::string& src, const std::string& carpeta, const mejoras::Progreso& progreso,
                  const core::CancelToken* cancel) {
    return _analisis_de_json(separacion::analizar_pelicula_ia(src, carpeta, progreso, cancel));
  };
  return a;
}

}  // namespace master
