#include "app/herramientas_color.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "app/records.h"
#include "app/resultados.h"
#include "app/runner.h"
#include "color/crear.h"
#include "color/pack_looks.h"
#include "color/youtube.h"
#include "core/paths.h"
#include "core/work_dirs.h"

namespace korrelhaven {

namespace {

namespace fs = std::filesystem;

bool es_archivo(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool es_enlace(const std::string& ref) { return !es_archivo(ref) && color::id_youtube(ref).has_value(); }

// The thumbnails live only as long as the job: whatever way it ends, their
// folder goes, and so does the shared hidden work folder when nothing else is
// left in it (other tools keep their own temporary work there).
class Miniaturas {
 public:
  explicit Miniaturas(std::string oculta) : oculta_(std::move(oculta)) {}
  ~Miniaturas() {
    if (!carpeta_.empty()) core::remove_tree(carpeta_);
    // rmdir: only an empty folder, never a file of that name.
    (void)::rmdir(oculta_.c_str());
  }
  Miniaturas(const Miniaturas&) = delete;
  Miniaturas& operator=(const Miniaturas&) = delete;
  // Made at the first link: a folder of this job's own, held while it runs,
  // so that one a killed job left goes with the next (make_work_dir).
  const std::string& carpeta() {
    if (carpeta_.empty()) {
      hecha_ = core::ResultFolder(oculta_);
      carpeta_ = core::make_work_dir("korrelhaven_", oculta_);
    }
    return carpeta_;
  }

 private:
  std::string carpeta_;
  std::string oculta_;
  core::ResultFolder hecha_;  // the hidden folder, when this job made it
};

void registrar_si(std::vector<std::string>& v, const json& valor) {
  if (valor.is_string() && !valor.get<std::string>().empty()) v.push_back(valor.get<std::string>());
}

}  // namespace

json run_color(const core::CancelToken& cancel, const std::string& pelicula, const std::string& modo,
               const std::vector<std::string>& refs, const std::string& look, double fuerza, bool piel,
               const std::string& salida, const std::string& calidad) {
  std::string base;
  if (!pelicula.empty()) {
    base = core::dirname(core::abspath(pelicula));
  } else {
    for (const auto& r : refs)
      if (es_archivo(r)) {
        base = core::dirname(core::abspath(r));
        break;
      }
    if (base.empty()) base = carpeta_por_defecto();
  }
  const std::string resultados = dir_resultados(base);
  const std::string oculta = core::join(resultados, core::RESULTS_WORK_DIR);
  json r;
  {
    Miniaturas mini(oculta);
    std::vector<std::string> referencias;
    std::optional<std::string> nombre_ref;
    if (modo == "ref") {
      for (const auto& ref : refs) {
        if (!es_enlace(ref)) {
          referencias.push_back(ref);
          continue;
        }
        _tool_progress(0.0, "Mirando el vídeo de YouTube…");
        auto [fotos, titulo] = color::miniaturas_youtube(ref, mini.carpeta());
        referencias.insert(referencias.end(), fotos.begin(), fotos.end());
        if (!nombre_ref) nombre_ref = titulo;
      }
    }
    r = color::crear(pelicula, resultados, modo, referencias, look, fuerza, piel, nombre_ref, salida, calidad,
                     _tool_progress, &cancel);
  }
  std::vector<std::string> hechos;
  hechos.push_back(r.at("cube").get<std::string>());
  registrar_si(hechos, r.value("vista", json()));
  registrar_si(hechos, r.value("video", json()));
  registrar_salidas(hechos);
  r["sin_video"] = pelicula.empty();
  return r;
}

json run_looks(const core::CancelToken& cancel, const std::string& pelicula) {
  const std::string resultados = dir_resultados(core::dirname(core::abspath(pelicula)));
  json r = color::crear_looks(pelicula, resultados, _tool_progress, &cancel);
  std::vector<std::string> hechos;
  for (const auto& l : r.at("looks")) {
    registrar_si(hechos, l.at("cube"));
    registrar_si(hechos, l.at("vista"));
  }
  registrar_si(hechos, r.value("original", json()));
  registrar_salidas(hechos);
  return r;
}

}  // namespace korrelhaven
