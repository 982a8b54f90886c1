#include "app/herramientas_canciones.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "app/ajustes.h"
#include "app/http/handler.h"
#include "app/records.h"
#include "app/resultados.h"
#include "app/runner.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "media/media_info.h"
#include "media/tools.h"
#include "music/canciones/guardar_csv.h"
#include "music/canciones/hora_inicio.h"

namespace korrelhaven {

namespace {

constexpr int64_t kLimiteDefecto = 250;
constexpr int64_t kLimiteMax = 5000;

// A whole number of a text, the way the page and the settings file may carry
// it; a text too long for the machine's integers still spells a number, and
// only its sign matters once it is bounded.
std::optional<int64_t> entero_de_texto(const std::string& s) {
  if (auto v = core::parse_py_int(s)) return v;
  // Blanks around, a sign, digits with single underscores between them: a
  // scan of our own, since the text may be as long as the request.
  auto blanco = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); };
  auto digito = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t b = 0, e = s.size();
  while (b < e && blanco(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && blanco(static_cast<unsigned char>(s[e - 1]))) --e;
  const bool negativo = b < e && s[b] == '-';
  if (b < e && (s[b] == '+' || s[b] == '-')) ++b;
  if (b == e || !digito(s[b]) || !digito(s[e - 1])) return std::nullopt;
  for (std::size_t i = b; i < e; ++i)
    if (!digito(s[i]) && !(s[i] == '_' && digito(s[i - 1]) && digito(s[i + 1]))) return std::nullopt;
  return negativo ? -kLimiteMax - 1 : kLimiteMax + 1;
}

std::optional<int64_t> entero(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kLimiteMax) ? kLimiteMax + 1 : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Bounded before the cut so that no value overflows the integer.
    d = std::clamp(std::trunc(d), static_cast<double>(-kLimiteMax - 1), static_cast<double>(kLimiteMax + 1));
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) return entero_de_texto(v.get<std::string>());
  return std::nullopt;
}

bool ocupado(const std::string& p) {
  std::error_code ec;
  // A dangling link still holds the name: it is somebody else's entry.
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::string hoy() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%d-%m-%Y", &tm);
  return b;
}

}  // namespace

CancionesHooks& canciones_hooks() {
  static CancionesHooks h;
  return h;
}

int64_t _limite_audd(const json& v) {
  try {
    json x = v.is_null() ? ajuste("audd_limite") : v;
    std::optional<int64_t> n = entero(x);
    if (!n) return kLimiteDefecto;
    return std::clamp<int64_t>(*n, 1, kLimiteMax);
  } catch (...) {
    // An unreadable settings store leaves the default budget.
    return kLimiteDefecto;
  }
}

std::pair<std::vector<canciones::SongSource>, bool> _fuentes_canciones(const json& items, bool usar_boda,
                                                                       const Boda& boda) {
  std::vector<canciones::SongSource> fuentes;
  std::set<std::string> vistos;
  const bool con_boda = usar_boda && boda.hay;
  if (con_boda) {
    for (const auto& c : boda.job->clips) {
      std::string p = core::abspath(c.path);
      if (!c.audio || vistos.count(p)) continue;
      vistos.insert(p);
      canciones::SongSource f;
      f.path = c.path;
      f.duracion = c.duration;
      f.nombre = c.name;
      f.inicio = canciones::hora_inicio(c);
      if (auto it = boda.job->positions.find(c.id); it != boda.job->positions.end()) f.pos_tl = it->second;
      fuentes.push_back(std::move(f));
    }
  }
  if (core::truthy(items)) {
    Seleccion sel = _preparar(items, boda);
    const auto ffprobe = media::find_tool("ffprobe");
    for (const auto& e : sel) {
      if (vistos.count(e.path)) continue;
      auto info = media::probe(ffprobe, e.path);
      if (!info || !info->audio) continue;
      vistos.insert(e.path);
      canciones::SongSource f;
      f.path = e.path;
      f.duracion = info->duration;
      f.nombre = core::basename(e.path);
      f.inicio = canciones::hora_inicio(*info);
      fuentes.push_back(std::move(f));
    }
  }
  if (fuentes.empty()) throw http::ValueError("Añade archivos con sonido o usa la boda sincronizada.");
  return {std::move(fuentes), con_boda};
}

std::pair<std::vector<canciones::SongSource>, bool> _fuentes_canciones(const json& items, bool usar_boda) {
  return _fuentes_canciones(items, usar_boda, usar_boda || core::truthy(items) ? boda_actual() : Boda{});
}

std::string nombre_csv_canciones(const Boda& boda, bool con_boda, const std::vector<canciones::SongSource>& fuentes) {
  std::string primero = con_boda ? core::join(boda.dir, boda.name + " - canciones Velmorante.csv")
                                 : core::join(dir_resultados(core::dirname(core::abspath(fuentes.at(0).path))),
                                              "Velmorante - canciones.csv");
  const std::string base = primero.substr(0, primero.size() - 4);
  std::string p = primero;
  // A list this process wrote earlier (an earlier search) is replaced; any
  // other file is left alone.
  for (int n = 2; ocupado(p) && !_es_salida(p); ++n) p = base + " " + std::to_string(n) + ".csv";
  return p;
}

void ordenar_canciones(std::vector<canciones::SongRecord>& v) {
  std::stable_sort(v.begin(), v.end(), [](const canciones::SongRecord& a, const canciones::SongRecord& b) {
    const std::string& ha = a.hora.empty() ? std::string("~") : a.hora;
    const std::string& hb = b.hora.empty() ? std::string("~") : b.hora;
    if (ha != hb) return ha < hb;
    if (a.archivo != b.archivo) return a.archivo < b.archivo;
    return a.en_archivo_s < b.en_archivo_s;
  });
}

json run_canciones(const core::CancelToken& cancel, const json& items, bool usar_boda, const std::string& modo,
                   const json& limite) {
  json aj = _ajustes();
  std::string clave;
  if (auto it = aj.find("audd_clave"); it != aj.end() && it->is_string()) clave = core::py_strip(it->get<std::string>());

  const Boda boda = boda_actual();
  auto [fuentes, con_boda] = _fuentes_canciones(items, usar_boda, boda);
  auto [seguras, info] = canciones::reconocer(fuentes, clave, _tool_progress, &cancel, 4, modo, _limite_audd(limite),
                                              canciones_hooks().servicios);

  const std::string csv = nombre_csv_canciones(boda, con_boda, fuentes);
  std::vector<canciones::SongRecord> todas = seguras;
  todas.insert(todas.end(), info.dudosas.begin(), info.dudosas.end());
  ordenar_canciones(todas);
  canciones::guardar_csv(todas, csv);

  json lista = json::array();
  for (const auto& c : seguras) lista.push_back(c.to_json());
  const std::string nombre = con_boda && !boda.name.empty() ? "Boda " + boda.name
                                                            : "Canciones de la boda (" + hoy() + ")";
  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.outputs.insert(csv);
  }
  {
    std::lock_guard<std::mutex> g(LOCK);
    // The wedding's songs belong to the wedding that was heard: when a
    // synchronisation finished meanwhile, LAST holds another one.
    LAST.canciones = con_boda && LAST.job == boda.origen ? lista : json::array();
    LAST.lista_canciones = lista;
    LAST.lista_csv = csv;
    LAST.lista_nombre = nombre;
  }

  json r = json::object();
  r["canciones"] = std::move(lista);
  r["csv"] = csv;
  r["csv_name"] = core::basename(csv);
  r["boda"] = con_boda;
  json extra = info.to_json();
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

}  // namespace korrelhaven
