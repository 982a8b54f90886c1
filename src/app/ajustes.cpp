#include "app/ajustes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "app/llavero.h"
#include "app/texto.h"
#include "core/paths.h"

namespace korrelhaven {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- data folder
namespace {

std::string carpeta_personal() { return core::home_dir(); }

std::string xdg(const char* var, const char* def_rel) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return core::normpath(v);
  return core::join(carpeta_personal(), def_rel);
}

}  // namespace

std::string _dir_datos() {
  std::string base = xdg("XDG_DATA_HOME", ".local/share");
  std::string dir = core::join(base, "Korrelhaven");
  fs::create_directories(base);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    std::error_code ec;
    if (!(e == EEXIST && fs::is_directory(dir, ec)))
      throw fs::filesystem_error("no se pudo crear la carpeta de datos", dir,
                                 std::error_code(e == EEXIST ? ENOTDIR : e, std::generic_category()));
  }
  return dir;
}

// ---------------------------------------------------------------- tables
const json& AJUSTES_DEFECTO() {
  static const json d = [] {
    json o = json::object();
    o["idioma"] = "";
    o["carpeta_modo"] = "junto";
    o["carpeta_fija"] = "";
    o["evitar_tarjetas"] = true;
    o["reutilizar_copias"] = true;
    o["fps_defecto"] = "auto";
    o["reloj_defecto"] = true;
    o["crear_fcpxml"] = true;
    o["abrir_al_terminar"] = false;
    o["canciones_modo"] = "normal";
    o["audd_limite"] = 250;
    return o;
  }();
  return d;
}

const json& AJUSTES_VALORES() {
  static const json v = [] {
    json o = json::object();
    o["idioma"] = json::array({"", "es", "en", "fr", "it", "pt", "de"});
    o["carpeta_modo"] = json::array({"junto", "fija"});
    o["fps_defecto"] = json::array({"auto", "23.976", "24", "25", "29.97", "30", "50", "59.94", "60"});
    o["canciones_modo"] = json::array({"normal", "fondo"});
    return o;
  }();
  return v;
}

const std::vector<std::string>& SECRETOS() {
  static const std::vector<std::string> s = {"audd_clave", "youtube_clave", "spotify_refresh"};
  return s;
}

bool es_secreto(const std::string& k) {
  for (const auto& s : SECRETOS())
    if (s == k) return true;
  return false;
}

// ---------------------------------------------------------------- file
json leer_archivo_ajustes(const std::string& ruta) {
  try {
    std::ifstream f(ruta, std::ios::binary);
    if (!f) return json::object();
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return json::object();
    std::string s = ss.str();
    // Python's json.loads refuses a leading byte-order mark; text that is not
    // UTF-8 cannot even be read.
    if (s.rfind("\xEF\xBB\xBF", 0) == 0 || !texto::utf8_valid(s)) return json::object();
    json v = json::parse(s, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded() || !v.is_object()) return json::object();
    return v;
  } catch (...) {
    return json::object();
  }
}

std::string texto_ajustes(const json& record) {
  core::DumpOptions o;
  o.ensure_ascii = false;
  return core::py_json_dumps(record, o);
}

namespace {

// The one writer of "ajustes.json": a fresh temporary beside it (mode 0600,
// synced) renamed over it. False when it could not be written (the old file is
// then left as it was, and no temporary stays behind).
bool escribir(const std::string& ruta, const std::string& texto) {
  try {
    core::write_file_atomic(ruta, texto, ".tmp", 0600);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::mutex g_mutex;  // one read-merge-write at a time, across every store

bool es_llavero(const json& v) { return v.is_string() && v.get_ref<const std::string&>() == LLAVERO; }

}  // namespace

// ---------------------------------------------------------------- keychain seam
Llavero Llavero::sistema() {
  Llavero l;
  l.disponible = [] { return llavero::disponible(); };
  l.guardar = [](const std::string& k, const std::string& v) { return llavero::guardar(k, v); };
  l.leer = [](const std::string& k) { return llavero::leer(k); };
  l.borrar = [](const std::string& k) { llavero::borrar(k); };
  return l;
}

// ---------------------------------------------------------------- store
AlmacenAjustes::AlmacenAjustes(std::function<std::string()> dir_datos, Llavero llavero)
    : dir_(std::move(dir_datos)), ll_(std::move(llavero)) {}

std::string AlmacenAjustes::ruta() const { return core::join(dir_(), AJUSTES_ARCHIVO); }

namespace {

// Secret keys holding a value in clear (an earlier version wrote them so).
std::vector<std::string> en_claro(const json& rec) {
  std::vector<std::string> out;
  for (const auto& k : SECRETOS()) {
    auto it = rec.find(k);
    if (it != rec.end() && core::truthy(*it) && !es_llavero(*it)) out.push_back(k);
  }
  return out;
}

// The secret step of every write: `rec` is the record to store, `orig` what the
// file held, `copia` the file copy of `rec` that is about to be written. A value
// in clear goes to the keychain and the copy holds the placeholder; when the
// keychain does not take it, the copy holds what the file held for that key (the
// placeholder, the empty value, the earlier version's value in clear, or
// nothing), so a new secret is never written in clear and a stored one is never
// lost. Returns the keys the keychain did not take.
std::vector<std::string> secretos_al_llavero(const json& orig, const json& rec, json& copia, const Llavero& ll,
                                             bool borrar_vacios) {
  std::vector<std::string> no_guardados;
  for (const auto& k : SECRETOS()) {
    auto it = rec.find(k);
    if (it == rec.end()) continue;
    const json& v = *it;
    if (core::truthy(v) && !es_llavero(v)) {
      bool ok = false;
      try {
        ok = v.is_string() && ll.guardar && ll.guardar(k, v.get<std::string>());
      } catch (...) {
        ok = false;
      }
      if (ok) {
        copia[k] = LLAVERO;
      } else {
        no_guardados.push_back(k);
        auto prev = orig.find(k);
        if (prev != orig.end())
          copia[k] = *prev;
        else
          copia.erase(k);
      }
    } else if (!core::truthy(v) && borrar_vacios) {
      try {
        if (ll.borrar) ll.borrar(k);
      } catch (...) {
      }
    }
  }
  return no_guardados;
}

// Replaces each placeholder among `claves` by what the keychain holds ("" when
// nothing).
void leer_del_llavero(json& rec, const Llavero& ll, const std::vector<std::string>& claves) {
  for (const auto& k : claves) {
    auto it = rec.find(k);
    if (it != rec.end() && es_llavero(*it)) {
      std::optional<std::string> v;
      try {
        if (ll.leer) v = ll.leer(k);
      } catch (...) {
        v.reset();
      }
      *it = v.value_or(std::string());
    }
  }
}

// The store steps (with the safety rules noted in the header) and
// the read-back of the placeholders of `leer_de` (all secrets, or one).
ResultadoAjustes procesar(const std::string& ruta, const Llavero& ll, const json& update,
                          const std::vector<std::string>& leer_de) {
  ResultadoAjustes r;
  json rec;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    const json orig = leer_archivo_ajustes(ruta);
    rec = orig;
    const std::vector<std::string> claro = en_claro(orig);
    bool cambios = update.is_object() && !update.empty();
    bool guardar = cambios || (!claro.empty() && ll.disponible && ll.disponible());
    if (guardar) {
      if (cambios)
        for (auto it = update.begin(); it != update.end(); ++it) rec[it.key()] = it.value();
      json copia = rec;
      r.no_guardados = secretos_al_llavero(orig, rec, copia, ll, /*borrar_vacios=*/true);
      // A change that cannot be written is an error (a full disk must not look
      // like a saved setting); a plain read that could not tidy the file is not.
      if ((cambios || copia != orig) && !escribir(ruta, texto_ajustes(copia)) && cambios)
        throw std::runtime_error("No se han podido guardar los ajustes.");
    } else {
      // Without a keychain a read leaves them where they are.
      r.no_guardados = claro;
    }
  }
  leer_del_llavero(rec, ll, leer_de);
  r.ajustes = std::move(rec);
  return r;
}

}  // namespace

ResultadoAjustes AlmacenAjustes::ajustes(const json& update) {
  return procesar(ruta(), ll_, update, SECRETOS());
}

ResultadoAjustes AlmacenAjustes::restablecer() {
  const std::string r = ruta();
  ResultadoAjustes out;
  std::lock_guard<std::mutex> g(g_mutex);
  const json orig = leer_archivo_ajustes(r);
  const json& def = AJUSTES_DEFECTO();
  json rec = json::object();
  for (auto it = orig.begin(); it != orig.end(); ++it)
    if (!def.contains(it.key())) rec[it.key()] = it.value();
  json copia = rec;
  // Keychain items stay as they are: nothing is deleted here.
  out.no_guardados = secretos_al_llavero(orig, rec, copia, ll_, /*borrar_vacios=*/false);
  if (!escribir(r, texto_ajustes(copia))) throw std::runtime_error("No se han podido guardar los ajustes.");
  out.ajustes = std::move(rec);
  return out;
}

json AlmacenAjustes::ajuste(const std::string& k) {
  json rec;
  if (es_secreto(k)) {
    rec = procesar(ruta(), ll_, nullptr, {k}).ajustes;
  } else {
    std::string r = ruta();
    std::lock_guard<std::mutex> g(g_mutex);
    rec = leer_archivo_ajustes(r);
  }
  auto it = rec.find(k);
  if (it != rec.end() && !it->is_null()) return *it;
  const json& d = AJUSTES_DEFECTO();
  auto di = d.find(k);
  return di != d.end() ? *di : json(nullptr);
}

namespace {
std::mutex g_almacen_mutex;
std::optional<AlmacenAjustes> g_override;
}  // namespace

AlmacenAjustes& almacen() {
  static AlmacenAjustes real([] { return _dir_datos(); }, Llavero::sistema());
  std::lock_guard<std::mutex> g(g_almacen_mutex);
  return g_override ? *g_override : real;
}

void usar_almacen(std::optional<AlmacenAjustes> a) {
  std::lock_guard<std::mutex> g(g_almacen_mutex);
  g_override = std::move(a);
}

void ajustes_si_se_puede(const json& cambios) {
  try {
    almacen().ajustes(cambios);
  } catch (const std::exception& e) {
    std::string claves;
    for (auto it = cambios.begin(); it != cambios.end(); ++it) claves += (claves.empty() ? "" : ", ") + it.key();
    std::cerr << "ajustes sin guardar (" << claves << "): " << e.what() << std::endl;
  }
}

}  // namespace korrelhaven
