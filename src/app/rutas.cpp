/*
 * Builds the table that ties each address the page can call to a handler, and holds the handlers
 * that need more than a line or two. A handler takes the JSON body and returns a status with a
 * JSON answer; long work is only launched here, on a detached thread or through the tool slot, and
 * followed later through the status callbacks. What the synchronisation leaves behind (result,
 * outputs, job) lives in STATE and is read under LOCK. The output folder travels apart from the
 * handler's argument: set_request_folder puts it in _REQ, so it has to run before the handler that
 * reads it.
 */
#include "app/rutas.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "app/actualizacion.h"
#include "app/ia.h"
#include "app/a_tiempo.h"
#include "app/ajustes.h"
#include "app/arranque.h"
#include "app/log.h"
#include "app/medios.h"
#include "app/records.h"
#include "app/resultados.h"
#include "app/runner.h"
#include "app/rutas_audio.h"
#include "app/rutas_color.h"
#include "app/rutas_musica.h"
#include "app/rutas_canciones.h"
#include "app/valores_cuerpo.h"
#include "core/paths.h"
#include "core/version.h"
#include "platform/window.h"

namespace korrelhaven {

using http::Answer;

namespace {

json ok() { return json{{"ok", true}}; }

// A settings answer names the secrets that are not in the keychain, so the page
// can tell the user where they are.
json con_llavero(json answer, const std::vector<std::string>& no_guardados) {
  // The key is left out when every secret was stored, so its mere presence tells the page there is
  // something to say.
  if (!no_guardados.empty()) answer["sin_llavero"] = no_guardados;
  return answer;
}

// A body value that must be a list of texts (None and falsy values: empty).
std::vector<std::string> lista_textos(const json& body, const char* key) {
  // A missing key, null, 0, "" or [] gives an empty list; any other value that is not a list
  // throws, and so does a single element that is not text, so a caller never gets half a list.
  std::vector<std::string> out;
  // The message takes the JSON type's name: a body of [1] gives "'array' object has no attribute
  // 'get'".
  if (!body.is_object()) throw std::runtime_error("'" + std::string(body.type_name()) + "' object has no attribute 'get'");
  auto it = body.find(key);
  if (it == body.end() || !core::truthy(*it)) return out;
  if (!it->is_array()) throw std::runtime_error(std::string(key) + " no es una lista");
  for (const auto& v : *it) {
    if (!v.is_string()) throw std::runtime_error("expected str, bytes or os.PathLike object");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The answer when the user closes a chooser without picking: a success with nothing in it, not an
// error.
json vacio() { return json{{"files", json::array()}, {"skipped", json::array()}}; }

// Shortens a stored secret for display. An empty one gives "", so the page can tell unset from
// set; a value that is not text shows a bare "…" when truthy.
std::string mascara(const json& v) {
  if (!v.is_string()) return core::truthy(v) ? "…" : "";
  std::string s = v.get<std::string>();
  if (s.empty()) return "";
  // the last four characters, counted as code points
  std::size_t cut = s.size();
  // Walks back from the end and counts only bytes that begin a UTF-8 character; continuation bytes
  // (10xxxxxx) move the cut without counting. "12niño" is 7 bytes: o, the two bytes of ñ, i and n
  // move cut from 7 to 2, and the result is "…niño". The cut therefore never splits a character.
  for (int n = 0; n < 4 && cut > 0;) {
    --cut;
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) ++n;
  }
  return "…" + s.substr(cut);
}

// Reads and checks the whole body first, then claims the synchronisation, then hands it to a
// thread and answers without waiting for it.
Answer start(const json& body) {
  const json& groups = valor_cuerpo(body, "groups");
  media::SourcesList sources;
  // Counts paths over all the groups, so two groups of one file pass the minimum and so does one
  // group of two.
  std::size_t n = 0;
  if (core::truthy(groups)) {
    if (!groups.is_array()) throw std::runtime_error("groups no es una lista");
    for (const auto& g : groups) {
      if (!g.is_object()) throw std::runtime_error("'" + std::string(g.type_name()) + "' object has no attribute 'get'");
      media::SourceGroup sg;
      auto nm = g.find("name");
      if (nm != g.end() && core::truthy(*nm)) sg.device = http::as_text(*nm);
      sg.paths = lista_textos(g, "paths");
      n += sg.paths.size();
      sources.push_back(std::move(sg));
    }
  }
  // Also the way out for a missing or empty "groups", where n is still 0.
  if (n < 2) return {400, json{{"error", "Añade al menos dos archivos para sincronizar."}}};
  bool drift = salvo_false(body, "drift");
  std::string fps = http::as_text(valor_cuerpo(body, "fps"));
  if (fps.empty()) fps = "auto";
  std::string name = http::as_text(valor_cuerpo(body, "name"));
  std::vector<std::string> no_leidos = lista_textos(body, "no_leidos");
  // Claims the run, so it comes after everything that can reject the body: an exception thrown by
  // lista_textos past this point would leave the run claimed with no thread to end it.
  if (!iniciar_sync()) return {409, json{{"error", "Ya hay una sincronización en marcha."}}};
  std::string destino = _REQ.destino;
  try {
    // The lambda captures by value because the thread is detached and goes on after this
    // function's locals are gone.
    std::thread([sources, fps, name, drift, destino, no_leidos] {
      run_job(sources, fps, name, drift, destino, no_leidos);
    }).detach();
  } catch (...) {
    // No thread came up, so no run_job will follow to end this run; the claim is given back here,
    // or later starts would keep getting the 409.
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = false;
    throw;
  }
  return {200, ok()};
}

// Tries the path the page asks for, then the XML of the last result. A requested path that is not
// one of the program's outputs, or is no longer there, is not an error in itself: it falls through
// to the XML.
Answer reveal_route(const json& body) {
  json result;
  {
    // Copied so that LOCK is free during the disk checks and the opening of the folder below.
    std::lock_guard<std::mutex> g(LOCK);
    result = STATE.result;
  }
  const json& ruta = valor_cuerpo(body, "ruta");
  // Whether the file is there; a disk that does not answer is said, not waited for.
  const auto esta = [](const std::string& p) {
    // No value means the disk did not answer in time, which leaves the route as an exception with
    // its reason; 0 means there is nothing at that path.
    auto t = tipo_a_tiempo(p);
    if (!t) throw http::ValueError(motivo_sin_respuesta(p));
    return *t != 0;
  };
  if (ruta.is_string() && !ruta.get<std::string>().empty()) {
    std::string r = ruta.get<std::string>();
    // es_salida goes first, so the disk is not touched for a path the program did not produce.
    if (es_salida(r) && esta(r)) {
      if (!reveal(r)) return {503, json{{"error", no_se_abre_carpeta(r)}}};
      return {200, ok()};
    }
  }
  // With no result yet, or one without an "xml" text, this is skipped and the answer is the 404.
  if (result.is_object() && result.contains("xml") && result["xml"].is_string()) {
    std::string x = result["xml"].get<std::string>();
    if (es_salida(x) && esta(x)) {
      if (!reveal(x)) return {503, json{{"error", no_se_abre_carpeta(x)}}};
      return {200, ok()};
    }
  }
  return {404, json{{"error", "No encuentro el XML."}}};
}

// Installs a newer version as a tool job, after a fresh check.
Answer instalar_actualizacion(const json&) {
  json info = _comprobar_actualizacion(true);
  // Compared with a JSON true instead of tested for truthiness: a missing key, null or 1 counts as
  // no newer version.
  if (!(info.contains("hay") && info["hay"] == json(true))) {
    // An error wins over a notice. The last branch is a temporary, so the whole expression yields
    // a copy, which the reference keeps alive to the end of the block.
    const json& e = info.contains("error") ? info["error"] : info.contains("aviso") ? info["aviso"] : json(nullptr);
    std::string texto = e.is_string() ? e.get<std::string>() : "";
    return {400, json{{"error", texto.empty() ? "Ya tienes la última versión." : texto}}};
  }
  if (!(info.contains("puede_instalar") && info["puede_instalar"] == json(true)))
    return {400, json{{"error", "Esta copia no se puede actualizar sola: descarga la versión nueva."}}};
  try {
    // A busy tool slot throws a ValueError, answered as a 409 with its own text; other exceptions
    // pass on to the caller.
    _start_tool("act", run_actualizar);
  } catch (const http::ValueError& e) {
    return {409, json{{"error", e.what()}}};
  }
  return {200, ok()};
}

}  // namespace

// Takes LOCK itself and the mutex is not recursive, so it must not be called with LOCK held.
bool es_salida_normalizada(const std::string& abs_path) {
  std::lock_guard<std::mutex> g(LOCK);
  return STATE.outputs.contains_normalised(abs_path);
}

// The settings as the page may see them: stored values laid over the defaults, with secrets
// masked, reduced to a yes or no, or removed. A new secret setting needs its own treatment here,
// since the loop copies every stored key.
json vista_ajustes() {
  json v = AJUSTES_DEFECTO();
  ResultadoAjustes leido = almacen().ajustes();
  const json& s = leido.ajustes;
  for (auto it = s.begin(); it != s.end(); ++it) v[it.key()] = it.value();
  // Set after the loop, so a stored value under the same key cannot replace it.
  v["carpeta_reserva"] = carpeta_por_defecto();
  // Copied before the erase; the page gets the masked key under "audd" and never sees
  // "audd_clave".
  json audd = v.contains("audd_clave") ? v["audd_clave"] : json("");
  v.erase("audd_clave");
  v["audd"] = mascara(audd);
  v["youtube_clave"] = mascara(v.contains("youtube_clave") ? v["youtube_clave"] : json(""));
  v["spotify_client_id"] = mascara(v.contains("spotify_client_id") ? v["spotify_client_id"] : json(""));
  // The token itself does not go out, only whether there is one.
  json refresh = v.contains("spotify_refresh") ? v["spotify_refresh"] : json("");
  v.erase("spotify_refresh");
  v["spotify_conectado"] = core::truthy(refresh);
  v.erase("spotify_refresh_cid");
  return con_llavero(std::move(v), leido.no_guardados);
}

// Keeps only the settings it recognises and drops the rest without an error, so an unknown key
// does not stop the others from being saved. Returns the secrets that did not reach the keychain.
std::vector<std::string> guardar_ajustes(const json& body) {
  json b = core::truthy(body) ? body : json::object();
  if (!b.is_object()) throw std::runtime_error("'" + std::string(b.type_name()) + "' object has no attribute 'items'");
  const json& def = AJUSTES_DEFECTO();
  const json& vals = AJUSTES_VALORES();
  json cambios = json::object();
  for (auto it = b.begin(); it != b.end(); ++it) {
    const std::string& k = it.key();
    // The contains test also guards def[k] below, since indexing a const JSON object with a
    // missing key is undefined. "carpeta_fija" is left to its own route, which checks that the
    // folder can be written.
    if (!def.contains(k) || k == "carpeta_fija") continue;
    // The default's type decides: a boolean setting accepts anything and stores its truthiness, so
    // 1 becomes true; a text setting must equal one of its listed values, and one without a list
    // is ignored.
    if (def[k].is_boolean()) {
      cambios[k] = core::truthy(it.value());
    } else if (vals.contains(k) && it.value().is_string()) {
      for (const auto& a : vals[k])
        if (a == it.value()) {
          cambios[k] = it.value();
          break;
        }
    }
  }
  // Nothing recognised means nothing is written.
  if (cambios.empty()) return {};
  return almacen().ajustes(cambios).no_guardados;
}

std::vector<std::string> restablecer_ajustes() { return almacen().restablecer().no_guardados; }

http::HandlerEnv entorno_http() {
  http::HandlerEnv env;
  env.token = TOKEN;
  env.entry_code = ENTRADA.c;
  env.cookie_name = COOKIE;
  env.here = HERE;
  env.sync_status = [] { return core::py_json_dumps(estado_sync()); };
  env.tool_status = [] { return core::py_json_dumps(estado_tool()); };
  env.hello = [] {
    // "separacion" goes out as null when there is no value, which the page can tell from a real
    // one.
    auto s = SEPARACION.ok();
    return json{{"app", "Velmorante"}, {"version", version::VERSION}, {"os", "linux"},
                {"separacion", s ? json(*s) : json(nullptr)}};
  };
  env.is_produced = es_salida_normalizada;
  // Written on both branches, so a request that names no folder does not inherit an earlier one's.
  env.set_request_folder = [](const json& body) {
    if (body.is_object()) {
      auto it = body.find("destino");
      _REQ.destino = it == body.end() ? "" : _destino_valido(*it);
    } else {
      _REQ.destino = "";
    }
  };
  env.on_ping = [] { STATE.last_ping.store(ahora()); };
  env.update_info = [] { return _comprobar_actualizacion(); };
  env.ai_status = [] { return _estado_ia(); };
  env.log_error = [](const std::string& m) { std::cerr << m << std::endl; };

  auto& r = env.routes;
  r.push_back({"/api/elegir_destino", "", [](const json&) -> Answer {
                 auto f = choose_folder("Elige dónde guardar lo que cree Velmorante");
                 // A closed chooser gives a 200 with an empty "carpeta"; only a folder that was
                 // picked and cannot be written is refused. Nothing is stored here.
                 if (f && _destino_valido(*f).empty())
                   return {400, json{{"error", "En esa carpeta no se puede escribir. Elige otra."}}};
                 return {200, json{{"carpeta", f.value_or("")}}};
               }});
  r.push_back({"/api/choose_files", "", [](const json&) -> Answer {
                 auto paths = choose_files();
                 if (paths.empty()) return {200, vacio()};
                 return {200, describe_files(paths)};
               }});
  r.push_back({"/api/choose_folder", "", [](const json&) -> Answer {
                 auto f = choose_folder();
                 if (!f) return {200, vacio()};
                 return {200, add_from_folder(*f)};
               }});
  r.push_back({"/api/describe", "",
               [](const json& body) -> Answer { return {200, describe_files(lista_textos(body, "paths"))}; }});
  r.push_back({"/api/start", "", start});
  r.push_back({"/api/separar/valorar", "", ruta_separar_valorar});
  r.push_back({"/api/tempo/start", "", ruta_tempo_start});
  r.push_back({"/api/mezcla/onda", "", ruta_mezcla_onda});
  r.push_back({"/api/mezcla/exportar", "", ruta_mezcla_exportar});
  r.push_back({"/api/color/elegir_ref", "", ruta_color_elegir_ref});
  r.push_back({"/api/color/crear", "", ruta_color_crear});
  r.push_back({"/api/color/looks", "", ruta_color_looks});
  r.push_back({"/api/master/start", "", ruta_master_start});
  r.push_back({"/api/audio/start", "", ruta_audio_start});
  r.push_back({"/api/audio/separar", "", ruta_audio_separar});
  r.push_back({"/api/musica/start", "", ruta_musica_start});
  r.push_back({"/api/musica/marcadores", "", ruta_musica_marcadores});
  r.push_back({"/api/musica/carpeta", "", ruta_musica_carpeta});
  r.push_back({"/api/canciones/estimar", "", ruta_canciones_estimar});
  r.push_back({"/api/canciones/start", "", ruta_canciones_start});
  r.push_back({"/api/canciones/marcadores", "", ruta_canciones_marcadores});
  r.push_back({"/api/canciones/probar_clave", "", ruta_canciones_probar_clave});
  r.push_back({"/api/ajustes/audd", "", ruta_ajustes_audd});
  r.push_back({"/api/ajustes/listas", "", ruta_ajustes_listas});
  r.push_back({"/api/listas/crear", "", ruta_listas_crear});
  r.push_back({"/api/listas/importar", "", ruta_listas_importar});
  r.push_back({"/api/abrir_enlace", "", ruta_abrir_enlace});
  r.push_back({"/api/ajustes/guardar", "", [](const json& body) -> Answer {
                 return {200, con_llavero(ok(), guardar_ajustes(body))};
               }});
  r.push_back({"/api/ajustes/carpeta", "", [](const json& body) -> Answer {
                 if (core::truthy(valor_cuerpo(body, "quitar"))) {
                   // Folder and mode change in one call, so the settings never keep a mode that
                   // expects the folder just removed. This r is the stored result and hides the
                   // route list of the same name.
                   auto r = almacen().ajustes(json{{"carpeta_fija", ""}, {"carpeta_modo", "junto"}});
                   return {200, con_llavero(json{{"carpeta", ""}}, r.no_guardados)};
                 }
                 auto f = choose_folder("Elige la carpeta donde Velmorante guardará lo que crea");
                 // Choosing nothing leaves the setting alone and answers with the folder in force.
                 if (!f) return {200, json{{"carpeta", ajuste("carpeta_fija")}}};
                 if (_destino_valido(*f).empty())
                   return {400, json{{"error", "En esa carpeta no se puede escribir. Elige otra."}}};
                 auto r = almacen().ajustes(json{{"carpeta_fija", *f}});
                 return {200, con_llavero(json{{"carpeta", *f}}, r.no_guardados)};
               }});
  r.push_back({"/api/ajustes/restablecer", "", [](const json&) -> Answer {
                 return {200, con_llavero(ok(), restablecer_ajustes())};
               }});
  r.push_back({"/api/ajustes", "", [](const json&) -> Answer { return {200, vista_ajustes()}; }});
  r.push_back({"/api/tool_cancel", "", [](const json&) -> Answer {
                 cancelar_herramienta();
                 return {200, ok()};
               }});
  r.push_back({"/api/cancel", "", [](const json&) -> Answer {
                 std::shared_ptr<CancellableJob> job;
                 {
                   std::lock_guard<std::mutex> g(LOCK);
                   // The shared pointer keeps the job alive if the run ends meanwhile, and cancel
                   // is called with LOCK released. With no job running the answer is still ok.
                   job = STATE.job;
                 }
                 if (job) job->cancel();
                 return {200, ok()};
               }});
  r.push_back({"/api/reveal", "", reveal_route});
  r.push_back({"/api/actualizacion/buscar", "",
               [](const json&) -> Answer { return {200, _comprobar_actualizacion(true)}; }});
  r.push_back({"/api/ia/instalar", "", [](const json&) -> Answer {
                 try {
                   _start_tool("ia", run_ia);
                 } catch (const http::ValueError& e) {
                   return {409, json{{"error", e.what()}}};
                 }
                 return {200, ok()};
               }});
  r.push_back({"/api/actualizacion/instalar", "", instalar_actualizacion});
  // The three "/api/abrir" entries share the address and differ in the second field; the one with
  // it empty answers 404.
  r.push_back({"/api/abrir", "descarga", [](const json&) -> Answer {
                 const std::string url = pagina_descarga();
                 if (!actualizacion_hooks().abrir(url)) return {503, json{{"error", no_se_abre_pagina(url)}}};
                 return {200, ok()};
               }});
  r.push_back({"/api/abrir", "manual", [](const json& body) -> Answer {
                 const std::string url = pagina_manual(valor_cuerpo(body, "seccion"));
                 if (!actualizacion_hooks().abrir(url)) return {503, json{{"error", no_se_abre_pagina(url)}}};
                 return {200, ok()};
               }});
  r.push_back({"/api/abrir", "", [](const json& body) -> Answer {
                 valor_cuerpo(body, "que");  // a body that is not an object is an unexpected error
                 return {404, json{{"error", "no existe"}}};
               }});
  r.push_back({"/api/quit", "", [](const json&) -> Answer {
                 // The answer goes out before the window closes and the process
                 // ends; the program's own exit removes the entry page.
                 return {200, ok(), [] {
                           // The close gets its own thread, so a window that is slow to close does
                           // not delay the exit timed below.
                           if (platform::WebWindow::open())
                             std::thread([] { _safe([] { platform::WebWindow::close(); }); }).detach();
                           std::thread([] {
                             // Leaves the window 300 ms to close before the process ends.
                             std::this_thread::sleep_for(std::chrono::milliseconds(300));
                             salir(0);
                           }).detach();
                         }};
               }});
  return env;
}

}  // namespace korrelhaven
