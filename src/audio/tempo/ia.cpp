#include "audio/tempo/ia.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "audio/mejoras/cancelado.h"
#include "audio/separacion/ayudante.h"
#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/tempo_ia.h"
#include "audio/tempo/leer_mono.h"

namespace tempo {
namespace {

bool hay_local(const IATempo& ia) { return ia.torch_local && ia.torch_local(); }

std::optional<ModuloIA> externa(const IATempo& ia) {
  if (!ia.ia_externa) return std::nullopt;
  return ia.ia_externa();
}

std::vector<double> segundos(const core::json& r, const char* clave) {
  if (!r.is_object() || !r.contains(clave)) throw std::out_of_range(std::string("falta '") + clave + "'");
  const core::json& lista = r.at(clave);
  if (!lista.is_array()) throw std::invalid_argument(std::string("'") + clave + "' no es una lista");
  std::vector<double> v;
  for (const auto& e : lista) v.push_back(e.get<double>());
  return v;
}

// The chunk settings in the helper's arguments keep the tool's form: the
// tempo job sends whole zeros.
core::json numero(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return core::json(static_cast<int64_t>(v));
  return core::json(v);
}

}  // namespace

core::json ArgsAyudante::to_json() const {
  std::vector<std::string> o = originales;
  std::sort(o.begin(), o.end());
  core::json j = core::json::object();
  j["_fn"] = fn;
  j["src"] = src;
  j["carpeta"] = carpeta;
  j["originales"] = o;
  j["trozo_s"] = trozo_s;
  j["solape_s"] = solape_s;
  return j;
}

IATempo ia_por_defecto() {
  IATempo ia;
  ia.torch_local = [] { return separacion::_torch_local(); };
  ia.cargar_local = [] { separacion::_cargar_ritmo(); };
  ia.tempo_local = [](std::span<const float> x, int sr) {
    auto [beats, downbeats] = separacion::tempo_ia(x, sr);
    return RitmoIA{std::move(beats), std::move(downbeats)};
  };
  ia.ia_externa = []() -> std::optional<ModuloIA> {
    auto e = separacion::_ia_externa();
    if (!e) return std::nullopt;
    return ModuloIA{e->interprete, e->codigo};
  };
  ia.separacion_disponible = [] { return separacion::separacion_disponible(); };
  ia.ayudante = [](const ArgsAyudante& a, const core::CancelToken* cancel) {
    return separacion::_separar_externo(a.src, a.carpeta, a.originales, nullptr, cancel, numero(a.trozo_s),
                                        numero(a.solape_s), a.fn);
  };
  return ia;
}

bool ia_tempo_disponible(const IATempo& ia) {
  try {
    if (hay_local(ia)) {
      if (!ia.cargar_local || !ia.tempo_local) return false;
      ia.cargar_local();
      return true;
    }
  } catch (const std::exception&) {
    return false;
  }
  if (!externa(ia)) return false;
  return ia.separacion_disponible && ia.separacion_disponible();
}

RitmoIA detectar_ia(const std::string& ruta, const std::string& tmp, const core::CancelToken* cancel,
                    const IATempo& ia) {
  if (!hay_local(ia) && externa(ia)) {
    if (!ia.ayudante) throw std::runtime_error("la separación ha fallado");
    ArgsAyudante a;
    a.fn = "tempo";
    a.src = ruta;
    a.carpeta = tmp;
    const core::json r = ia.ayudante(a, cancel);
    RitmoIA out;
    out.beats = segundos(r, "beats");
    out.downbeats = segundos(r, "downbeats");
    if (const auto it = r.find("segundos_no_numeros"); it != r.end() && it->is_number_integer())
      out.segundos_no_numeros = it->get<int64_t>();
    return out;
  }
  if (!ia.tempo_local) throw std::runtime_error("el modelo de ritmo de la IA no está disponible");
  const MonoLeido m = _leer_mono(ruta, SR_IA, tmp, cancel);
  mejoras::_chk(cancel);
  RitmoIA out = ia.tempo_local(m.x, m.sr);
  mejoras::_chk(cancel);
  out.segundos_no_numeros = m.segundos_no_numeros;
  return out;
}

}  // namespace tempo
