/*
 * Answers update checks from a pair shared under a mutex, runs the install, and builds two web
 * addresses from the configured site. Calls to the outside go through one table of replaceable
 * functions, so the caching and the order of install then exit can run without a network or a real
 * exit.
 */
#include "app/actualizacion.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "app/arranque.h"
#include "app/records.h"
#include "app/runner.h"
#include "platform/programs.h"
#include "update/actualizar.h"
#include "update/comprobar.h"
#include "update/configuracion.h"

namespace korrelhaven {

namespace {

constexpr double kVidaCache = 21600.0;

// `ACT`: the cached check and when it was made, read and replaced as a pair.
struct Act {
  std::mutex m;
  json info = nullptr;
  double cuando = 0.0;
} ACT;

const char* const kSecciones[] = {"",      "sincronizar", "mejorar", "separar", "canciones",
                                  "masterizar", "color", "tempo", "ajustes"};

}  // namespace

ActualizacionHooks& actualizacion_hooks() {
  static ActualizacionHooks h = [] {
    ActualizacionHooks d;
    d.comprobar = [] { return actualizar::comprobar(); };
    d.reloj = [] { return ahora(); };
    d.actualizar = [](const core::CancelToken& cancel) {
      return actualizar::actualizar(_tool_progress, &cancel, true);
    };
    d.terminar = [](double segundos) {
      // Detached, so the caller gets its result back at once while the countdown runs.
      std::thread([segundos] {
        std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
        salir(0);
      }).detach();
    };
    d.abrir = [](const std::string& url) { return platform::show_page(url); };
    return d;
  }();
  return h;
}

json _comprobar_actualizacion(bool forzar) {
  auto& h = actualizacion_hooks();
  if (!forzar) {
    std::lock_guard<std::mutex> g(ACT.m);
    // The clock is read under the lock, so a replacement must not call back into this cache. A
    // check stamped 1000 serves until just before 22600.
    if (!ACT.info.is_null() && h.reloj() - ACT.cuando < kVidaCache) return ACT.info;
  }
  // No lock while the check runs: two calls may both check, the last one stays.
  json info = h.comprobar();
  // Stamped after the check returns, so a slow one doesn't shorten its own life; if it throws, the
  // old pair stays.
  std::lock_guard<std::mutex> g(ACT.m);
  ACT.info = info;
  ACT.cuando = h.reloj();
  return ACT.info;
}

void _olvidar_actualizacion() {
  std::lock_guard<std::mutex> g(ACT.m);
  ACT.info = nullptr;
  ACT.cuando = 0.0;
}

json run_actualizar(const core::CancelToken& cancel) {
  auto& h = actualizacion_hooks();
  json r = h.actualizar(cancel);
  h.terminar(2.0);
  return r;
}

std::string pagina_descarga() { return actualizar::configuracion().sitio_web + "/descargar/velmorante"; }

std::string pagina_manual(const json& seccion) {
  std::string s = seccion.is_string() ? seccion.get<std::string>() : "";
  bool conocida = false;
  for (const char* k : kSecciones) conocida = conocida || s == k;
  // Unknown or non-text sections lose their anchor: "color" gives "#color", 7 gives the bare
  // manual address.
  if (!conocida) s = "";
  std::string url = actualizar::configuracion().sitio_web + "/velmorante/manual";
  return s.empty() ? url : url + "#" + s;
}

}  // namespace korrelhaven
