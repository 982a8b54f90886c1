#include "audio/mezcla/estado.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "audio/mezcla/errores.h"
#include "media/rates.h"

namespace mezcla {
namespace {

// A value read as a number the way float() reads it: numbers (and the two
// truth values, which are numbers to the page's original Python reader) as
// they are, text holding a decimal number; anything else is not a number.
std::optional<double> como_numero(const core::json& x) {
  if (x.is_number()) return x.get<double>();
  if (x.is_boolean()) return x.get<bool>() ? 1.0 : 0.0;
  if (x.is_string()) return media::parse_decimal(core::py_strip(x.get_ref<const std::string&>()));
  return std::nullopt;
}

double recortar(double d) { return std::max(DB_MIN, std::min(DB_MAX, d)); }

// A map where one is expected: empty values (null, false, 0, "", [], {})
// count as an empty map; any other value that is not a map is refused.
const core::json* como_mapa(const core::json* x, const char* que) {
  if (x == nullptr || !core::truthy(*x)) return nullptr;
  if (!x->is_object()) throw TipoIncorrecto(std::string(que) + " de la mezcla no es un objeto");
  return x;
}

const core::json* clave(const core::json* m, const char* k) {
  if (m == nullptr) return nullptr;
  auto it = m->find(k);
  return it == m->end() ? nullptr : &*it;
}

std::vector<Punto> limpiar_curva(const core::json* pts) {
  std::vector<Punto> r;
  if (pts == nullptr || !core::truthy(*pts)) return r;
  // A text is a sequence of one-character items, none of them a point.
  if (pts->is_string()) return r;
  if (!pts->is_array()) throw TipoIncorrecto("la curva de volumen no es una lista");
  const std::size_t n = std::min(pts->size(), MAX_PUNTOS);
  r.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const core::json& p = (*pts)[i];
    if (!p.is_array() || p.size() < 2) continue;
    const auto t = como_numero(p[0]);
    const auto d = como_numero(p[1]);
    if (!t || !d) continue;
    // An infinite or undefined instant cannot be placed on the stem, and
    // ordering it would be meaningless: the whole state is refused.
    if (!std::isfinite(*t)) throw NoFinito("un punto de la curva de volumen tiene un tiempo que no es un número finito");
    if (std::isnan(*d)) continue;
    r.push_back({*t, recortar(*d)});
  }
  return r;
}

MixTrackState limpiar_pista(const core::json* ent) {
  MixTrackState s;
  s.pts = limpiar_curva(clave(ent, "pts"));
  if (const core::json* db = clave(ent, "db")) {
    const auto v = como_numero(*db);
    s.db = v && !std::isnan(*v) ? recortar(*v) : 0.0;
  }
  const core::json* mute = clave(ent, "mute");
  const core::json* solo = clave(ent, "solo");
  s.mute = mute != nullptr && core::truthy(*mute);
  s.solo = solo != nullptr && core::truthy(*solo);
  return s;
}

}  // namespace

MixState limpiar_estado(const core::json& e) {
  const core::json* est = como_mapa(&e, "el estado");
  MixState s;
  s.v = limpiar_pista(como_mapa(clave(est, "v"), "la pista de voces"));
  s.m = limpiar_pista(como_mapa(clave(est, "m"), "la pista de música"));
  return s;
}

core::json a_json(const MixTrackState& s) {
  core::json pts = core::json::array();
  for (const auto& p : s.pts) pts.push_back(core::json::array({p[0], p[1]}));
  core::json r = core::json::object();
  r["db"] = s.db;
  r["mute"] = s.mute;
  r["solo"] = s.solo;
  r["pts"] = std::move(pts);
  return r;
}

core::json a_json(const MixState& s) {
  core::json r = core::json::object();
  r["v"] = a_json(s.v);
  r["m"] = a_json(s.m);
  return r;
}

std::vector<double> _curva_db(std::span<const Punto> pts, std::span<const double> t) {
  std::vector<double> out(t.size(), 0.0);
  if (pts.empty()) return out;
  for (const auto& p : pts)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
      throw NoFinito("un punto de la curva de volumen no es un número finito");
  std::vector<Punto> P(pts.begin(), pts.end());
  std::sort(P.begin(), P.end());  // by time, equal times by level
  const std::ptrdiff_t N = static_cast<std::ptrdiff_t>(P.size());
  auto tras = [&](double x) {  // last index whose time is at or before x, -1 for none
    return std::upper_bound(P.begin(), P.end(), x, [](double v, const Punto& q) { return v < q[0]; }) -
           P.begin() - 1;
  };
  std::ptrdiff_t j = -1;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double x = t[i];
    if (i > 0 && x >= t[i - 1]) {
      while (j + 1 < N && P[static_cast<std::size_t>(j + 1)][0] <= x) ++j;
    } else {
      j = tras(x);
    }
    if (j < 0) {
      out[i] = P[0][1];
      continue;
    }
    const Punto& a = P[static_cast<std::size_t>(j)];
    if (j == N - 1 || a[0] == x) {
      out[i] = a[1];
      continue;
    }
    const Punto& b = P[static_cast<std::size_t>(j + 1)];
    out[i] = a[1] + (b[1] - a[1]) * (x - a[0]) / (b[0] - a[0]);
  }
  return out;
}

std::vector<double> _ganancia(const MixTrackState& pista, std::span<const double> t, bool alguno_solo) {
  if (pista.mute || (alguno_solo && !pista.solo)) return std::vector<double>(t.size(), 0.0);
  auto g = [](double L) {
    if (L <= DB_SILENCIO) return 0.0;
    return std::pow(10.0, std::max(-60.0, std::min(24.0, L)) / 20.0);
  };
  if (pista.pts.empty()) return std::vector<double>(t.size(), g(pista.db));
  std::vector<double> r = _curva_db(pista.pts, t);
  for (double& x : r) x = g(pista.db + x);
  return r;
}

}  // namespace mezcla
