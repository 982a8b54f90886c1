#include "color/referencia.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "color/cancelado.h"
#include "color/carta.h"
#include "color/distintos.h"
#include "color/fotogramas.h"
#include "color/lut.h"
#include "color/nombre.h"
#include "color/oklab.h"
#include "color/transformacion.h"
#include "color/vista.h"
#include "core/arrays.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/work_dirs.h"

namespace color {

const std::vector<double> _NEUTRO_L{
    0.0672, 0.1776, 0.1831, 0.1908, 0.1982, 0.2052, 0.2122, 0.2202,  //
    0.2288, 0.2386, 0.2473, 0.2558, 0.2661, 0.2761, 0.2854, 0.2954,  //
    0.3051, 0.3145, 0.3252, 0.3352, 0.3448, 0.3549, 0.3646, 0.3751,  //
    0.3851, 0.3949, 0.4055, 0.4153, 0.4256, 0.436,  0.4458, 0.4566,  //
    0.4677, 0.4786, 0.4898, 0.502,  0.5147, 0.5276, 0.5413, 0.5549,  //
    0.5703, 0.5861, 0.6026, 0.6201, 0.6381, 0.6554, 0.6736, 0.6928,  //
    0.7116, 0.7317, 0.7536, 0.7772, 0.8009, 0.8242, 0.8481, 0.8734,  //
    0.9028, 0.9325, 0.9574, 0.9762, 0.9906, 0.9986, 1.0,    1.0,    1.0};

ColourStats neutro() {
  std::vector<double> pos(_NEUTRO_L.size());
  for (std::size_t k = 0; k < pos.size(); ++k) pos[k] = static_cast<double>(k);
  ColourStats r;
  r.L = core::interp(core::linspace(0.0, 64.0, 4000), pos, _NEUTRO_L);
  r.tinte = {Tinte{0.0, 0.0}, Tinte{0.0, 0.0}, Tinte{0.0, 0.0}};
  r.sat = {0.0139, 0.0346, 0.0251};
  return r;
}

std::string _nombre_seguro(const std::string& nombre) {
  std::string out;
  for (std::size_t i = 0; i < nombre.size(); ++i) {
    if (nombre[i] != '/') {
      out.push_back(nombre[i]);
    } else if (i == 0 || nombre[i - 1] != '/') {
      out.push_back(' ');
    }
  }
  return out;
}

namespace {

std::string stem_de(const std::string& path) { return core::splitext(core::basename(path)).first; }

// The generic look of references without a film: the colour (tints and
// saturation) of the full-strength transform, the lightness of the
// half-strength one.
ColourTransform sin_pelicula(Transformacion f_l, Transformacion f_c) {
  return [f_l = std::move(f_l), f_c = std::move(f_c)](const Colors& rgb) {
    const Colors l = f_l(rgb);
    const Colors c = f_c(rgb);
    const Colors lab_l = a_oklab(std::span<const Color3>(l));
    const Colors lab_c = a_oklab(std::span<const Color3>(c));
    Colors lab(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) lab[i] = {lab_l[i][0], lab_c[i][1], lab_c[i][2]};
    return de_oklab(std::span<const Color3>(lab));
  };
}

}  // namespace

core::json lut_desde_referencia(const std::string& pelicula, const std::vector<std::string>& referencias,
                                const std::string& carpeta, double fuerza, bool piel, const Progreso& progreso,
                                const core::CancelToken* cancel, const std::optional<std::string>& nombre_ref) {
  const auto t0 = std::chrono::steady_clock::now();
  const Progreso p = _progreso_o_nada(progreso);
  const core::ResultFolder hecha(carpeta);

  FrameList film;
  const bool hay_pelicula = !pelicula.empty();
  if (hay_pelicula) {
    p(0.0, "Mirando tu película…");
    film = fotogramas(pelicula, 120, 320, cancel, [&](double f) { p(0.45 * f, "Mirando tu película…"); });
    if (film.empty()) throw std::invalid_argument("no he podido leer la imagen de tu película");
  }

  FrameList refs;
  const std::size_t N = referencias.size();
  const int por_ref = N == 0 ? 0 : std::max(12, static_cast<int>(120 / N));
  for (std::size_t i = 0; i < N; ++i) {
    FrameList r = fotogramas(referencias[i], por_ref, 320, cancel, [&](double f) {
      p(0.45 + 0.45 * (static_cast<double>(i) + f) / static_cast<double>(N), "Mirando la referencia…");
    });
    for (Frame& fr : r) refs.push_back(std::move(fr));
  }
  if (refs.empty()) throw std::invalid_argument("no he podido leer la imagen de la referencia");
  _chk(cancel);

  const ColourStats est_ref = analizar_fotogramas(refs);
  ColourTransform f;
  if (hay_pelicula) {
    f = transformacion(analizar_fotogramas(film), est_ref, fuerza, piel);
  } else {
    f = sin_pelicula(transformacion(neutro(), est_ref, fuerza * 0.5, piel),
                     transformacion(neutro(), est_ref, fuerza, piel));
  }

  const std::string rstem =
      _nombre_seguro(nombre_ref && !nombre_ref->empty() ? *nombre_ref : stem_de(referencias.front()));
  std::set<std::string> originales;
  for (const auto& r : referencias) originales.insert(core::abspath(r));
  if (hay_pelicula) originales.insert(core::abspath(pelicula));
  const std::string base =
      hay_pelicula ? stem_de(pelicula) + " - como " + rstem + " Velmorante" : "Como " + rstem + " Velmorante";
  const std::string cube = _nombre(carpeta, base, ".cube", originales);
  escribir_cube(f, cube, "Velmorante - como " + rstem);

  p(0.95, "Preparando la vista previa…");
  const FrameList mu = hay_pelicula ? _elegir_muestras(film, 3) : FrameList{carta()};
  std::vector<Frame> filas;
  filas.push_back(tira(mu));
  filas.push_back(tira(mu, f));
  filas.push_back(tira(_elegir_muestras(refs, 3)));
  const std::string vista = cube.substr(0, cube.size() - 5) + " - vista previa.jpg";
  _jpg(_hoja(filas), vista);
  p(1.0, "Hecho");

  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  core::json r = core::json::object();
  r["cube"] = cube;
  r["nombre_cube"] = core::basename(cube);
  r["vista"] = vista;
  r["fotogramas"] = hay_pelicula ? static_cast<int64_t>(distintos(film).size()) : int64_t{0};
  r["fotogramas_ref"] = static_cast<int64_t>(distintos(refs).size());
  r["tiempo_s"] = core::round_to(s, 1);
  return r;
}

core::json lut_desde_referencia(const std::string& pelicula, const std::string& referencia,
                                const std::string& carpeta, double fuerza, bool piel, const Progreso& progreso,
                                const core::CancelToken* cancel, const std::optional<std::string>& nombre_ref) {
  return lut_desde_referencia(pelicula, std::vector<std::string>{referencia}, carpeta, fuerza, piel, progreso,
                              cancel, nombre_ref);
}

}  // namespace color
