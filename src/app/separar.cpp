#include "app/separar.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/herramientas.h"
#include "app/records.h"
#include "app/runner.h"
#include "app/variante.h"
#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/separar_voces.h"
#include "audio/separacion/valorar.h"
#include "core/paths.h"

namespace korrelhaven {

namespace {

std::mutex g_sep_lock;
std::optional<Separador> g_sep;

}  // namespace

Separador separador_por_defecto() {
  Separador s;
  s.disponible = [] { return separacion::separacion_disponible(); };
  s.separar = [](const std::string& src, const std::string& carpeta, const std::set<std::string>& originales,
                 const mejoras::Progreso& progreso, const core::CancelToken* cancel, bool solo_habla) -> json {
    return separacion::separar_voces(src, carpeta, originales, progreso, cancel, 60.0, 2.0, solo_habla);
  };
  s.valorar = [](const std::string& src) { return separacion::valorar_separacion(src); };
  return s;
}

Separador separador() {
  std::lock_guard<std::mutex> g(g_sep_lock);
  return g_sep ? *g_sep : separador_por_defecto();
}

void usar_separador(std::optional<Separador> s) {
  std::lock_guard<std::mutex> g(g_sep_lock);
  g_sep = std::move(s);
}

json run_separar(const core::CancelToken& cancel, const json& items, bool secuencia, bool solo_habla) {
  const Separador sep = separador();
  const Boda boda = boda_actual();
  Seleccion sel = _preparar(items, boda);
  std::set<std::string> originales = _originales(sel, boda);
  json hechos = json::array();
  Dividir dividir;
  const std::size_t n = sel.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Elegido& e = sel[k];
    std::string carpeta = e.clip ? core::join(boda.dir, boda.name + " - voces y música Velmorante")
                                 : _carpeta_salida(e.path, "voces y música");
    json rep;
    try {
      rep = sep.separar(e.path, carpeta, originales, progreso_de_archivo(k, n, e.path), &cancel, solo_habla);
    } catch (...) {
      fallo_en_archivo(e.path, hechos.empty() ? json() : json{{"separados", hechos}});
    }
    std::string voces = rep.at("voces").get<std::string>();
    std::string musica = rep.at("musica").get<std::string>();
    if (e.clip && !e.clip->video) {
      CamposAudio a{rep.at("rate").get<int64_t>(), rep.at("canales").get<int64_t>(), std::string("pcm_s24le")};
      dividir[e.clip->id] = {{voces, e.clip->group + " · voces", a}, {musica, e.clip->group + " · música", a}};
    }
    hechos.push_back(std::move(rep));
    std::lock_guard<std::mutex> g(LOCK);
    STATE.outputs.insert(voces);
    STATE.outputs.insert(musica);
  }
  json r = json::object();
  r["separados"] = std::move(hechos);
  if (secuencia && !dividir.empty()) {
    json v = _exportar_variante(boda, vista(_copia_job(*boda.job, {}, dividir)), "voces y música");
    for (auto it = v.begin(); it != v.end(); ++it) r[it.key()] = it.value();
  }
  return r;
}

std::optional<std::string> _firma(const std::string& path) {
  std::string p = core::abspath(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return p + "|" + std::to_string(static_cast<long long>(st.st_size)) + "|" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
}

namespace {

void _valorar_hilo() {
  const Separador sep = separador();
  for (;;) {
    std::pair<std::string, std::string> siguiente;
    {
      std::lock_guard<std::mutex> g(VALORA_LOCK);
      if (VALORA.cola.empty()) {
        VALORA.hilo = false;
        return;
      }
      siguiente = std::move(VALORA.cola.front());
      VALORA.cola.pop_front();
    }
    json r;
    try {
      r = sep.valorar(siguiente.first);
      if (r.is_object()) r.erase("trozos");
    } catch (...) {
      r = json::object();
      r["nota"] = "error";
      r["avisos"] = json::array();
      r["error"] = error_text(std::current_exception());
    }
    std::lock_guard<std::mutex> g(VALORA_LOCK);
    VALORA.res[siguiente.second] = std::move(r);
  }
}

}  // namespace

json valorar(const std::vector<std::string>& paths) {
  json out = json::object();
  std::lock_guard<std::mutex> g(VALORA_LOCK);
  for (const auto& p : paths) {
    auto f = _firma(p);
    if (!f) continue;
    if (auto it = VALORA.res.find(*f); it != VALORA.res.end()) {
      out[p] = it->second;
      continue;
    }
    out[p] = json{{"nota", "pendiente"}};
    bool en_cola = std::any_of(VALORA.cola.begin(), VALORA.cola.end(), [&](const auto& e) { return e.second == *f; });
    if (!en_cola) VALORA.cola.emplace_back(p, *f);
  }
  if (!VALORA.cola.empty() && !VALORA.hilo) {
    // The slot is taken only once the thread exists: a thread that could not be
    // made leaves it free for the next request. The worker waits for the lock
    // held here, so it cannot see the slot before it is set.
    std::thread t(_valorar_hilo);
    VALORA.hilo = true;
    t.detach();
  }
  return out;
}

void _comprobar_separacion() { SEPARACION.set(separador().disponible()); }

}  // namespace korrelhaven
