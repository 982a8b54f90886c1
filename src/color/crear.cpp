#include "color/crear.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "color/carta.h"
#include "color/fotogramas.h"
#include "color/looks.h"
#include "color/lut.h"
#include "color/nombre.h"
#include "color/referencia.h"
#include "color/video.h"
#include "color/vista.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/work_dirs.h"
#include "media/output_names.h"

namespace color {

namespace {

std::string sin_ampersand(std::string s) {
  for (std::size_t i = 0; (i = s.find('&', i)) != std::string::npos; ++i) s[i] = 'y';
  return s;
}

std::string quitar_todo(std::string s, const std::string& quita) {
  for (std::size_t i = 0; (i = s.find(quita, i)) != std::string::npos;) s.erase(i, quita.size());
  return s;
}

core::json rama_look(const std::string& pelicula, const std::string& carpeta, const std::string& look,
                     const std::string& stem, const std::set<std::string>& originales, double reparto,
                     const Progreso& p, const core::CancelToken* cancel) {
  auto it = LOOK_FN.find(look);
  if (it == LOOK_FN.end()) it = LOOK_FN.find("natural");
  const std::string& nombre = it->second.first;
  const ColourTransform& fn = it->second.second;

  FrameList film;
  if (!pelicula.empty()) {
    p(0.0, "Mirando tu película…");
    film = fotogramas(pelicula, 24, 320, cancel, [&](double f) { p(reparto * 0.8 * f, "Mirando tu película…"); });
  }
  const std::string base =
      !stem.empty() ? stem + " - " + sin_ampersand(nombre) + " Velmorante" : "Velmorante - " + sin_ampersand(nombre);
  const std::string cube = _nombre(carpeta, base, ".cube", originales);
  escribir_cube(fn, cube, "Velmorante - " + nombre);
  const std::string vista = cube.substr(0, cube.size() - 5) + " - vista previa.jpg";
  const FrameList mu = !film.empty() ? _elegir_muestras(film, 3) : FrameList{carta()};
  _jpg(_hoja({tira(mu), tira(mu, fn)}), vista);

  core::json r = core::json::object();
  r["cube"] = cube;
  r["nombre_cube"] = core::basename(cube);
  r["vista"] = vista;
  r["como"] = nombre;
  r["filas"] = 2;
  return r;
}

}  // namespace

core::json crear(const std::string& pelicula, const std::string& carpeta, const std::string& modo,
                 const std::vector<std::string>& referencias, const std::string& look, double fuerza, bool piel,
                 const std::optional<std::string>& nombre_ref, const std::string& salida,
                 const std::string& calidad, const Progreso& progreso, const core::CancelToken* cancel) {
  const auto t0 = std::chrono::steady_clock::now();
  const Progreso p = _progreso_o_nada(progreso);
  const core::ResultFolder hecha(carpeta);
  const bool video = salida == "video";
  if (video && pelicula.empty())
    throw std::invalid_argument("para aplicarlo directamente hay que elegir tu vídeo (paso 1)");

  const std::string stem = pelicula.empty() ? "" : core::splitext(core::basename(pelicula)).first;
  std::set<std::string> originales;
  for (const auto& r : referencias) originales.insert(core::abspath(r));
  if (!pelicula.empty()) originales.insert(core::abspath(pelicula));
  const double reparto = video ? 0.3 : 1.0;

  core::json r;
  if (modo == "look") {
    r = rama_look(pelicula, carpeta, look, stem, originales, reparto, p, cancel);
  } else {
    r = lut_desde_referencia(pelicula, referencias, carpeta, fuerza, piel,
                             [&](double f, const std::string& m) { p(reparto * f, m); }, cancel, nombre_ref);
    if (nombre_ref && !nombre_ref->empty())
      r["como"] = *nombre_ref;
    else
      r["como"] = referencias.empty() ? "" : core::splitext(core::basename(referencias.front())).first;
    r["filas"] = 3;
  }
  r["video"] = nullptr;

  if (video) {
    const auto [codificador, ext] = _codificador(calidad);
    (void)codificador;
    const std::string cube = r["cube"].get<std::string>();
    const std::string base =
        quitar_todo(core::splitext(core::basename(cube)).first, " Velmorante") + " - " + media::output_suffix::GRADED;
    const std::string copia = _nombre(carpeta, base, ext, originales);
    std::vector<std::string> avisos;
    aplicar_a_video(pelicula, cube, copia, calidad, [&](double f, const std::string& m) {
      p(reparto + (1.0 - reparto) * f, m);
    }, cancel, &avisos);
    r["video"] = copia;
    r["nombre_video"] = core::basename(copia);
    if (!avisos.empty()) r["avisos"] = avisos;
  }

  p(1.0, "Hecho");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r["tiempo_s"] = core::round_to(s, 1);
  return r;
}

}  // namespace color
