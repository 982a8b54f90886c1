#include "app/rutas_musica.h"

#include <stdexcept>

#include "app/a_tiempo.h"
#include "app/ajustes.h"
#include "app/herramientas.h"
#include "app/herramientas_mezcla.h"
#include "app/herramientas_musica.h"
#include "app/medios.h"
#include "app/records.h"
#include "app/runner.h"
#include "app/rutas_audio.h"
#include "app/valores_cuerpo.h"
#include "app/variante.h"
#include "audio/mezcla/errores.h"
#include "audio/mezcla/onda.h"
#include "sync/engine/export_view.h"

namespace korrelhaven {

using http::Answer;

namespace {

json ok() { return json{{"ok", true}}; }
Answer error(int code, const char* texto) { return {code, json{{"error", texto}}}; }

constexpr std::size_t MAX_CANCIONES = 30;
// The longest a waveform may take: the first look at a stem reads it whole
// (a long film's stem from a slow disk included); later windows come from
// the peaks kept in memory.
constexpr double ESPERA_ONDA_S = 60.0;
const char* const FPS[] = {"auto", "23.976", "24", "25", "29.97", "30", "50", "59.94", "60"};

// Whether LAST holds a synchronised wedding (one short hold of the lock).
bool hay_boda() {
  std::lock_guard<std::mutex> g(LOCK);
  return !LAST.empty() && LAST.job != nullptr;
}

}  // namespace

HerramientasMusica& herramientas_musica() {
  static HerramientasMusica h{run_tempo, run_mezcla, run_musica, marcadores_musica,
                              [](const std::string& titulo) { return choose_folder(titulo); }};
  return h;
}

Answer ruta_tempo_start(const json& body) {
  std::vector<std::string> paths;
  if (const json* l = lista_cuerpo(body, "paths"))
    for (const auto& v : *l)
      if (v.is_string() && archivo_existe(v.get<std::string>())) paths.push_back(v.get<std::string>());
  // The cap counts only songs that exist.
  if (paths.size() > MAX_CANCIONES) paths.resize(MAX_CANCIONES);
  if (paths.empty()) return error(400, "Añade al menos una canción.");
  std::string cada = http::as_text(valor_cuerpo(body, "cada"));
  if (cada != "tiempos" && cada != "compases" && cada != "compases2") cada = "tiempos";
  std::string fps = http::as_text(valor_cuerpo(body, "fps"));
  bool conocido = false;
  for (const char* f : FPS) conocido = conocido || fps == f;
  if (!conocido || fps == "auto") fps = "25";
  auto fn = herramientas_musica().tempo;
  _start_tool("tempo", [=](const core::CancelToken& c) { return fn(c, paths, cada, fps); }, paths);
  return {200, ok()};
}

Answer ruta_mezcla_onda(const json& body) {
  std::string ruta = http::as_text(valor_cuerpo(body, "ruta"));
  if (!_es_salida(ruta) || !archivo_existe(ruta)) return error(404, "no existe");
  auto leer = [&](const char* key, const json& defecto, bool entero) {
    const json& v = valor_cuerpo(body, key);
    const json& x = body.contains(key) ? v : defecto;
    return entero ? a_entero(x) : a_float(x);
  };
  try {
    double desde = leer("desde", json(0), false);
    double hasta = leer("hasta", json(1000000000.0), false);
    double n = leer("n", json(1000), true);
    // A stem on a share that stops answering mid-read holds a thread of its
    // own, never the request: the page hears why within the limit.
    auto picos = core::a_tiempo([ruta, desde, hasta, n] { return mezcla::onda(ruta, desde, hasta, n); }, ESPERA_ONDA_S);
    if (!picos) return {503, json{{"error", motivo_sin_respuesta(ruta)}}};
    return {200, mezcla::a_json(*picos)};
  } catch (const mezcla::TipoIncorrecto& e) {
    return {400, json{{"error", e.what()}}};
  } catch (const std::invalid_argument& e) {
    // Conversions, a non-finite window (mezcla::NoFinito) and the reader's
    // value errors are input the page can fix.
    return {400, json{{"error", e.what()}}};
  }
}

Answer ruta_mezcla_exportar(const json& body) {
  std::string voces = http::as_text(valor_cuerpo(body, "voces"));
  std::string musica = http::as_text(valor_cuerpo(body, "musica"));
  if (!_es_salida(voces) || !_es_salida(musica) || !archivo_existe(voces) || !archivo_existe(musica))
    return error(400, "No encuentro las pistas separadas. Vuelve a separar el archivo.");
  const json& m = valor_cuerpo(body, "modo");
  std::string modo = m.is_string() && m.get<std::string>() == "pistas" ? "pistas" : "mezcla";
  const json& e = valor_cuerpo(body, "estado");
  json estado = core::truthy(e) ? e : json::object();
  auto fn = herramientas_musica().mezcla;
  _start_tool("mezcla", [=](const core::CancelToken& c) { return fn(c, voces, musica, estado, modo); }, {voces, musica});
  return {200, ok()};
}

Answer ruta_musica_start(const json& body) {
  json items = lista_items(body);
  std::string carpeta = http::as_text(valor_cuerpo(body, "carpeta"));
  if (!carpeta.empty() && !carpeta_existe(carpeta)) return error(400, "No encuentro la carpeta de música.");
  bool usar_boda = core::truthy(valor_cuerpo(body, "boda")) && hay_boda();
  if (items.empty() && !usar_boda && carpeta.empty())
    return error(400, "Añade archivos, usa la boda sincronizada o elige tu carpeta de música.");
  // Remembered even when the tool slot then refuses the start.
  if (!carpeta.empty()) ajustes_si_se_puede(json{{"carpeta_musica", carpeta}});
  auto fn = herramientas_musica().musica;
  _start_tool("musica", [=](const core::CancelToken& c) { return fn(c, carpeta, items, usar_boda); }, rutas_de(items));
  return {200, ok()};
}

Answer ruta_musica_marcadores(const json& body) {
  lista_items(body);  // read like the other item routes: a list that cannot be walked fails alike
  if (!hay_boda()) return error(400, "Primero sincroniza una boda.");
  exporter::Markers marcadores = herramientas_musica().marcadores();
  if (marcadores.empty()) return error(400, "No hay música analizada todavía.");
  Boda boda = boda_actual();
  if (!boda.hay) return error(400, "Primero sincroniza una boda.");
  return {200, _exportar_variante(boda, engine::view_of(*boda.job), "marcadores de música", marcadores)};
}

Answer ruta_musica_carpeta(const json&) {
  auto c = herramientas_musica().elegir_carpeta("Elige la carpeta donde guardas tu música (Artlist, etc.)");
  return {200, json{{"carpeta", c ? *c : std::string()}}};
}

}  // namespace korrelhaven
