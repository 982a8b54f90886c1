#include "app/rutas_color.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/herramientas_color.h"
#include "app/medios.h"
#include "app/runner.h"
#include "app/valores_cuerpo.h"
#include "color/constantes.h"
#include "color/looks.h"
#include "color/youtube.h"
#include "core/paths.h"
#include "media/media_files.h"

namespace korrelhaven {

using http::Answer;

namespace {

json ok() { return json{{"ok", true}}; }
Answer error(const char* texto) { return {400, json{{"error", texto}}}; }

constexpr std::size_t MAX_REFERENCIAS = 20;

// The film check of both routes; `crear` tells the grade from the looks pack.
// Returns the film path handed on ("" in the without-film case).
std::string pelicula(const json& body, bool crear, std::optional<Answer>& rechazo) {
  std::string path = http::as_text(valor_cuerpo(body, "path"));
  bool video = false;
  if (crear) {
    const json& s = valor_cuerpo(body, "salida");
    video = s.is_string() && s.get<std::string>() == "video";
    if (!video && path.empty()) return "";
  }
  if (!archivo_existe(path))
    rechazo = error(video ? "Para aplicarlo directamente, elige primero tu vídeo (paso 1)."
                          : "Paso 1: elige primero tu vídeo.");
  return path;
}

// The strength as asked, within 0.2..1.0; 0.8 when it cannot be read.
double fuerza(const json& body) {
  const json& v = valor_cuerpo(body, "fuerza");
  double f = 0.8;
  if (body.contains("fuerza")) {
    try {
      f = a_float(v);
    } catch (const std::invalid_argument&) {
      return 0.8;
    }
  }
  // "nan" spells a number but no strength.
  if (std::isnan(f)) return 0.8;
  return std::max(0.2, std::min(1.0, f));
}

}  // namespace

HerramientasColor& herramientas_color() {
  static HerramientasColor h{run_color, run_looks, [] { return choose_files("ref"); }};
  return h;
}

Answer ruta_color_elegir_ref(const json&) {
  json files = json::array();
  for (const auto& p : herramientas_color().elegir_ref()) {
    if (!archivo_existe(p)) continue;
    bool imagen = color::es_imagen(p);
    std::string nombre = core::basename(p);
    if (!imagen && !media::_is_media(nombre)) continue;
    files.push_back(json{{"path", p}, {"name", nombre}, {"imagen", imagen}});
  }
  return {200, json{{"files", files}}};
}

Answer ruta_color_looks(const json& body) {
  std::optional<Answer> rechazo;
  std::string path = pelicula(body, false, rechazo);
  if (rechazo) return *rechazo;
  auto fn = herramientas_color().looks;
  _start_tool("looks", [=](const core::CancelToken& c) { return fn(c, path); }, {path});
  return {200, ok()};
}

Answer ruta_color_crear(const json& body) {
  std::optional<Answer> rechazo;
  std::string path = pelicula(body, true, rechazo);
  if (rechazo) return *rechazo;
  const json& m = valor_cuerpo(body, "modo");
  std::string modo = m.is_string() && m.get<std::string>() == "look" ? "look" : "ref";
  std::vector<std::string> refs;
  if (const json* l = lista_cuerpo(body, "referencias"))
    for (const auto& v : *l) {
      if (!v.is_string()) continue;
      const std::string& t = v.get_ref<const std::string&>();
      // A pasted link is kept as the user wrote it.
      if (archivo_existe(t) || color::id_youtube(t)) refs.push_back(t);
    }
  // The cap counts only references that can be used.
  if (refs.size() > MAX_REFERENCIAS) refs.resize(MAX_REFERENCIAS);
  if (modo == "ref" && refs.empty())
    return error("Paso 2: pega un enlace de YouTube o elige un vídeo o fotos de referencia.");
  const json& lk = valor_cuerpo(body, "look");
  std::string look = lk.is_string() && color::LOOK_FN.count(lk.get<std::string>()) ? lk.get<std::string>() : "natural";
  double f = fuerza(body);
  bool piel = salvo_false(body, "piel");
  const json& s = valor_cuerpo(body, "salida");
  std::string salida = s.is_string() && s.get<std::string>() == "video" ? "video" : "lut";
  const json& q = valor_cuerpo(body, "calidad");
  std::string calidad = q.is_string() && q.get<std::string>() == "prores" ? "prores" : "mp4";
  auto fn = herramientas_color().color;
  std::vector<std::string> archivos;
  if (!path.empty()) archivos.push_back(path);
  archivos.insert(archivos.end(), refs.begin(), refs.end());
  _start_tool("color",
              [=](const core::CancelToken& c) { return fn(c, path, modo, refs, look, f, piel, salida, calidad); },
              archivos);
  return {200, ok()};
}

}  // namespace korrelhaven
