#include "app/herramientas.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "app/http/handler.h"
#include "app/records.h"
#include "app/resultados.h"
#include "app/runner.h"
#include "core/paths.h"
#include "media/media_files.h"
#include "sync/engine/syncjob.h"

namespace korrelhaven {

Boda boda_actual() {
  Boda b;
  std::shared_ptr<void> job;
  {
    std::lock_guard<std::mutex> g(LOCK);
    if (LAST.empty() || !LAST.job) return b;
    job = LAST.job;
    b.origen = job;
    b.fps = LAST.fps;
    b.name = LAST.name;
    b.xml = LAST.xml;
    b.dir = LAST.dir;
  }
  // The job is finished and only read from here on, so its result can be
  // copied without the lock.
  b.job = std::make_shared<const engine::SyncResult>(std::static_pointer_cast<engine::SyncJob>(job)->result());
  b.hay = true;
  return b;
}

namespace {

// A clip id as the page sent it: whole numbers only (0 included); a text, a
// fraction or anything else names no clip.
std::optional<int> id_de(const json& item) {
  auto it = item.find("id");
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer() || it->is_number_unsigned()) {
    auto v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int>(v);
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= INT32_MIN && d <= INT32_MAX)
      return static_cast<int>(d);
  }
  return std::nullopt;
}

bool es_archivo(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Seleccion _preparar(const json& items, const Boda& boda) {
  std::map<int, const engine::ClipRecord*> por_id;
  if (boda.hay)
    for (const auto& c : boda.job->clips) por_id.emplace(c.id, &c);
  Seleccion sel;
  std::set<std::string> vistos;
  if (items.is_array()) {
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      std::string raw;
      if (auto it = item.find("path"); it != item.end() && it->is_string()) raw = it->get<std::string>();
      if (raw.empty()) continue;
      std::string p = core::abspath(raw);
      if (vistos.count(p) || !es_archivo(p) || !media::_is_media(core::basename(p))) continue;
      vistos.insert(p);
      Elegido e{p, std::nullopt};
      if (auto id = id_de(item)) {
        auto f = por_id.find(*id);
        if (f != por_id.end() && core::abspath(f->second->path) == p) e.clip = *f->second;
      }
      sel.push_back(std::move(e));
    }
  }
  if (sel.empty()) throw http::ValueError("Añade al menos un archivo.");
  return sel;
}

Seleccion _preparar(const json& items) { return _preparar(items, boda_actual()); }

std::set<std::string> _originales(const Seleccion& sel, const Boda& boda) {
  std::set<std::string> o;
  for (const auto& e : sel) o.insert(e.path);
  if (boda.hay) {
    for (const auto& c : boda.job->clips) {
      o.insert(c.path);
      if (c.orig_path && !c.orig_path->empty()) o.insert(*c.orig_path);
    }
  }
  return o;
}

std::set<std::string> _originales(const Seleccion& sel) { return _originales(sel, boda_actual()); }

std::string _carpeta_salida(const std::string& path, const std::string& sufijo) {
  std::string r = dir_resultados(core::dirname(core::abspath(path)));
  return core::join(r, "Velmorante - " + sufijo);
}

bool _es_salida(const std::string& ruta) {
  std::string p = core::abspath(ruta);
  std::lock_guard<std::mutex> g(LOCK);
  return STATE.outputs.contains_normalised(p);
}

void fallo_en_archivo(const std::string& path, json hecho) {
  std::exception_ptr e = std::current_exception();
  if (!e || es_cancelacion(e)) throw;
  throw FalloEnArchivo(core::basename(path), e, std::move(hecho));
}

mejoras::Progreso progreso_de_archivo(std::size_t k, std::size_t n, const std::string& path) {
  std::string nombre = core::basename(path);
  double kk = static_cast<double>(k), nn = static_cast<double>(n);
  return [kk, nn, nombre](double f, const std::string& m) { _tool_progress((kk + f) / nn, nombre + " · " + m); };
}

}  // namespace korrelhaven
