#include "app/rutas_audio.h"

#include "app/herramientas_audio.h"
#include "app/records.h"
#include "app/runner.h"
#include "app/separar.h"
#include "app/valores_cuerpo.h"
#include "audio/master/constantes.h"

namespace korrelhaven {

using http::Answer;

namespace {

json ok() { return json{{"ok", true}}; }

bool separacion_disponible() {
  auto ok = SEPARACION.ok();
  return ok && *ok;
}

constexpr std::size_t MAX_VALORAR = 40;

}  // namespace

HerramientasAudio& herramientas_audio() {
  static HerramientasAudio h{run_audio,
                             [](const core::CancelToken& c, const json& items, bool secuencia, bool solo_habla) {
                               return run_separar(c, items, secuencia, solo_habla);
                             },
                             run_master, valorar};
  return h;
}

json lista_items(const json& body) {
  json out = json::array();
  if (const json* l = lista_cuerpo(body, "items"))
    for (const auto& v : *l)
      if (v.is_object()) out.push_back(v);
  return out;
}

Answer ruta_audio_start(const json& body) {
  json items = lista_items(body);
  std::string limpieza = http::as_text(valor_cuerpo(body, "limpieza"));
  if (!limpieza.empty() && limpieza != "suave" && limpieza != "media" && limpieza != "fuerte") limpieza = "media";
  std::string master = http::as_text(valor_cuerpo(body, "master"));
  if (master != "redes" && master != "web" && master != "tv") master.clear();
  bool realzar = core::truthy(valor_cuerpo(body, "realzar"));
  if (limpieza.empty() && !realzar && master.empty()) return {400, json{{"error", "Elige al menos una mejora."}}};
  if (items.empty()) return {400, json{{"error", "Añade al menos un archivo."}}};
  bool secuencia = salvo_false(body, "secuencia");
  auto fn = herramientas_audio().audio;
  _start_tool("audio", [=](const core::CancelToken& c) { return fn(c, items, limpieza, realzar, master, secuencia); },
              rutas_de(items));
  return {200, ok()};
}

Answer ruta_audio_separar(const json& body) {
  json items = lista_items(body);
  if (!separacion_disponible()) return {400, json{{"error", SIN_SEPARACION}}};
  if (items.empty()) return {400, json{{"error", "Añade al menos un archivo."}}};
  bool secuencia = salvo_false(body, "secuencia");
  bool solo_habla = salvo_false(body, "solo_habla");
  auto fn = herramientas_audio().separar;
  _start_tool("separar", [=](const core::CancelToken& c) { return fn(c, items, secuencia, solo_habla); },
              rutas_de(items));
  return {200, ok()};
}

Answer ruta_separar_valorar(const json& body) {
  if (!separacion_disponible()) return {200, json{{"valoracion", json::object()}}};
  std::vector<std::string> paths;
  if (const json* l = lista_cuerpo(body, "paths"))
    for (const auto& v : *l) {
      // The cap counts only files that exist.
      if (v.is_string() && archivo_existe(v.get<std::string>())) paths.push_back(v.get<std::string>());
      if (paths.size() == MAX_VALORAR) break;
    }
  return {200, json{{"valoracion", herramientas_audio().valorar(paths)}}};
}

Answer ruta_master_start(const json& body) {
  std::string path = http::as_text(valor_cuerpo(body, "path"));
  std::string ref = http::as_text(valor_cuerpo(body, "referencia"));
  if (!archivo_existe(path)) return {400, json{{"error", "Elige la película exportada."}}};
  // A reference that is gone is dropped: the film is mastered without one.
  if (!ref.empty() && !archivo_existe(ref)) ref.clear();
  std::string objetivo = "redes";
  const json& o = valor_cuerpo(body, "objetivo");
  if (o.is_string())
    for (const auto& [k, lufs] : master::OBJETIVOS)
      if (k == o.get<std::string>()) objetivo = std::string(k);
  bool dialogos = salvo_false(body, "dialogos");
  auto fn = herramientas_audio().master;
  std::vector<std::string> archivos{path};
  if (!ref.empty()) archivos.push_back(ref);
  _start_tool("master", [=](const core::CancelToken& c) { return fn(c, path, objetivo, dialogos, ref); }, archivos);
  return {200, ok()};
}

}  // namespace korrelhaven
