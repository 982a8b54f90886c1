#include "app/herramientas_audio.h"

#include <map>
#include <mutex>

#include "app/herramientas.h"
#include "app/records.h"
#include "app/resultados.h"
#include "app/runner.h"
#include "app/variante.h"
#include "audio/master/masterizar_pelicula.h"
#include "audio/mejoras/mejorar.h"
#include "core/paths.h"

namespace korrelhaven {

json run_audio(const core::CancelToken& cancel, const json& items, const std::string& limpieza, bool realzar,
               const std::string& master, bool secuencia) {
  const Boda boda = boda_actual();
  Seleccion sel = _preparar(items, boda);
  std::set<std::string> originales = _originales(sel, boda);
  json hechos = json::array();
  Cambios cambios;
  const std::size_t n = sel.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Elegido& e = sel[k];
    std::string carpeta = e.clip ? core::join(boda.dir, boda.name + " - audio mejorado Velmorante")
                                 : _carpeta_salida(e.path, "audio mejorado");
    mejoras::ImproveReport rep;
    try {
      rep = mejoras::mejorar_archivo(e.path, carpeta, limpieza, realzar, master, originales,
                                     progreso_de_archivo(k, n, e.path), &cancel);
    } catch (...) {
      fallo_en_archivo(e.path, hechos.empty() ? json() : json{{"archivos", hechos}});
    }
    hechos.push_back(rep.to_json());
    if (e.clip && !e.clip->video) cambios[e.clip->id] = rep.archivo;
    std::lock_guard<std::mutex> g(LOCK);
    STATE.outputs.insert(rep.archivo);
  }
  json r = json::object();
  r["archivos"] = std::move(hechos);
  if (secuencia && !cambios.empty()) {
    json v = _exportar_variante(boda, vista(_copia_job(*boda.job, cambios)), "audio mejorado");
    for (auto it = v.begin(); it != v.end(); ++it) r[it.key()] = it.value();
  }
  return r;
}

json run_master(const core::CancelToken& cancel, const std::string& src, const std::string& objetivo,
                bool dialogos, const std::string& referencia) {
  std::string carpeta = dir_resultados(core::dirname(core::abspath(src)));
  // Not answered yet counts as no: the mastering must not start a slow check of its own.
  bool ia = SEPARACION.disponible();
  master::MasterReport rep = master::masterizar_pelicula(src, carpeta, objetivo, dialogos, referencia, {},
                                                         _tool_progress, &cancel, ia);
  {
    std::lock_guard<std::mutex> g(LOCK);
    if (rep.video && !rep.video->empty()) STATE.outputs.insert(*rep.video);
    if (!rep.audio.empty()) STATE.outputs.insert(rep.audio);
  }
  return rep.to_json();
}

}  // namespace korrelhaven
