#include "color/pack_looks.h"

#include <filesystem>

#include "color/cancelado.h"
#include "color/fotogramas.h"
#include "color/looks.h"
#include "color/lut.h"
#include "color/vista.h"
#include "core/paths.h"
#include "core/work_dirs.h"

namespace color {

core::json crear_looks(const std::string& pelicula, const std::string& carpeta, const Progreso& progreso,
                       const core::CancelToken* cancel) {
  const Progreso p = _progreso_o_nada(progreso);
  const std::string dir = core::join(carpeta, CARPETA_LOOKS);
  const core::ResultFolder hecha(dir);

  FrameList muestras;
  if (!pelicula.empty()) {
    const FrameList frames =
        fotogramas(pelicula, 24, 320, cancel, [&](double f) { p(0.4 * f, "Mirando tu película…"); });
    if (!frames.empty()) muestras = _elegir_muestras(frames, 3);
  }

  core::json looks = core::json::array();
  const std::size_t total = LOOKS.size();
  for (std::size_t i = 0; i < total; ++i) {
    const Look& l = LOOKS[i];
    _chk(cancel);
    std::string nombre = l.nombre;
    for (char& c : nombre)
      if (c == '&') c = 'y';
    const std::string cube = core::join(dir, "Velmorante - " + nombre + ".cube");
    escribir_cube(l.fn, cube, "Velmorante - " + l.nombre);
    core::json vista = nullptr;
    if (!muestras.empty()) {
      const std::string v = cube.substr(0, cube.size() - 5) + " - vista previa.jpg";
      _jpg(tira(muestras, l.fn, 180), v);
      vista = v;
    }
    core::json rec = core::json::object();
    rec["clave"] = l.clave;
    rec["nombre"] = l.nombre;
    rec["descripcion"] = l.descripcion;
    rec["cube"] = cube;
    rec["vista"] = vista;
    looks.push_back(std::move(rec));
    p(0.4 + 0.6 * static_cast<double>(i + 1) / static_cast<double>(total),
      "Creando looks… " + std::to_string(i + 1) + " de " + std::to_string(total));
  }

  core::json original = nullptr;
  if (!muestras.empty()) {
    const std::string o = core::join(dir, "Original - vista previa.jpg");
    _jpg(tira(muestras, {}, 180), o);
    original = o;
  }
  core::json r = core::json::object();
  r["carpeta"] = dir;
  r["looks"] = std::move(looks);
  r["original"] = original;
  return r;
}

}  // namespace color
