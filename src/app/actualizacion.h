#pragma once
// The application's side of the self-update: the cached update check the page
// asks for, the update-install runner of the tool slot (kind "act"), and the
// two outside pages (download page, online manual).
#include <functional>
#include <string>

#include "core/cancel.h"
#include "core/pytext.h"

namespace korrelhaven {

using json = core::json;

// What the update side needs of the outside world; tests replace parts of it.
struct ActualizacionHooks {
  std::function<json()> comprobar;                               // actualizar::comprobar()
  std::function<double()> reloj;                                 // ahora()
  std::function<json(const core::CancelToken&)> actualizar;      // actualizar::actualizar(_tool_progress, …)
  std::function<void(double segundos)> terminar;                 // ends the process (0) after a delay
  std::function<bool(const std::string& url)> abrir;             // the default browser; false when it could not start
};
ActualizacionHooks& actualizacion_hooks();

// The update check, answered from the cache (`ACT`) while it is younger than
// 21600 s unless `forzar`; a failed check is cached like any other.
json _comprobar_actualizacion(bool forzar = false);
// Forgets the cached check (tests).
void _olvidar_actualizacion();

// Runner of tool kind "act": installs the update with the tool slot's
// progress and `cancel`, and once it returns ends the process 2.0 s later,
// which lets the relaunch open the new version. A failure leaves the process
// running and reaches the slot.
json run_actualizar(const core::CancelToken& cancel);

// The maker's download page, and the online manual at a section ("" or one
// of the manual's sections; anything else opens its start).
std::string pagina_descarga();
std::string pagina_manual(const json& seccion);

}  // namespace korrelhaven
