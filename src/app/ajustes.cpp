#include "app/ajustes.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// "ajustes.json.tmp" (mode 0600, flushed) renamed over "ajustes.json"; false
// when it could not be written (the old file is then left as it was).
bool escribir(const std::string& ruta, const std::string& texto) {
  std::string tmp = ruta + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  const char* p = texto.data();
  std::size_t left = texto.size();
  while (ok && left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), ruta.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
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
    bool legacy = false;
    for (const auto& k : SECRETOS()) {
      auto it = rec.find(k);
      if (it != rec.end() && core::truthy(*it) && !es_llavero(*it)) legacy = true;
    }
    bool cambios = update.is_object() && !update.empty();
    bool guardar = cambios || (legacy && ll.disponible && ll.disponible());
    if (guardar) {
      if (cambios)
        for (auto it = update.begin(); it != update.end(); ++it) rec[it.key()] = it.value();
      json copia = rec;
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
            r.no_guardados.push_back(k);
            // Never a secret in clear in the file: keep the placeholder or the
            // empty value the file held, else no value at all.
            auto prev = orig.find(k);
            if (prev != orig.end() && (es_llavero(*prev) || !core::truthy(*prev)))
              copia[k] = *prev;
            else
              copia.erase(k);
          }
        } else if (!core::truthy(v)) {
          try {
            if (ll.borrar) ll.borrar(k);
          } catch (...) {
          }
        }
      }
      // A plain read never drops a secret it could not move: it writes only when
      // every earlier-version secret reached the keychain.
      // A change that cannot be written is an error (a full disk must not look
      // like a saved setting); a plain read that could not tidy the file is not.
      if ((cambios || r.no_guardados.empty()) && !escribir(ruta, texto_ajustes(copia)) && cambios)
        throw std::runtime_error("No se han podido guardar los ajustes.");
    }
  }
  for (const auto& k : leer_de) {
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
  r.ajustes = std::move(rec);
  return r;
}

}  // namespace

ResultadoAjustes AlmacenAjustes::ajustes(const json& update) {
  return procesar(ruta(), ll_, update, SECRETOS());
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

}  // namespace korrelhaven
