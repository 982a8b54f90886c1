#include "app/herramientas_listas.h"

#include <mutex>

#include "app/ajustes.h"
#include "app/records.h"
#include "app/runner.h"
#include "core/paths.h"
#include "music/listas/desde_json.h"
#include "music/listas/spotify.h"
#include "music/listas/youtube.h"
#include "platform/programs.h"

namespace korrelhaven {

json AjustesListas::leer() { return _ajustes(); }

void AjustesListas::guardar(const json& cambios) { ajustes_si_se_puede(cambios); }

ListasHooks& listas_hooks() {
  static ListasHooks h = [] {
    ListasHooks d;
    d.servicios = [] {
      listas::Servicios s;
      s.abrir = [](const std::string& url) { platform::open_in_browser(url); };
      return s;
    };
    return d;
  }();
  return h;
}

bool enlace_web(const std::string& url) {
  const std::string l = core::lower_ascii(url.substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

json run_lista(const core::CancelToken& cancel, const std::string& servicio) {
  json lista = json::array();
  std::string nombre;
  {
    std::lock_guard<std::mutex> g(LOCK);
    if (LAST.lista_canciones && LAST.lista_canciones->is_array()) lista = *LAST.lista_canciones;
    if (LAST.lista_nombre) nombre = *LAST.lista_nombre;
  }
  const auto canciones = listas::canciones_de_json(lista);
  const listas::Servicios s = listas_hooks().servicios();
  AjustesListas ajustes;
  json r;
  if (servicio == "spotify") {
    r = listas::lista_spotify(canciones, nombre.empty() ? "Canciones Velmorante" : nombre, ajustes, &cancel,
                              _tool_progress, s);
  } else {
    r = listas::lista_youtube(canciones, ajustes, core::join(_dir_datos(), listas::YT_CACHE), &cancel,
                              _tool_progress, s);
  }
  try {
    const json& url = r.at("url");
    if (url.is_string() && enlace_web(url.get<std::string>())) {
      if (s.abrir) s.abrir(url.get<std::string>());
      else platform::open_in_browser(url.get<std::string>());
    }
  } catch (...) {
    // The playlist is made; a browser that does not open is no failure of it.
  }
  return r;
}

}  // namespace korrelhaven
