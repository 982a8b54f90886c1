#include "audio/mejoras/biblioteca.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "audio/audio_tools/musica.h"
#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/mono22_archivo.h"
#include "core/atomic_file.h"
#include "core/numeric.h"
#include "core/paths.h"

namespace mejoras {
namespace {

// A file name as Python sees it: UTF-8 code points, each byte that is not
// part of a valid sequence taken as U+DC80..U+DCFF (surrogateescape).
std::u32string puntos(std::string_view s) {
  std::u32string r;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) { r.push_back(c); ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (d & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      r.push_back(cp);
      i += static_cast<std::size_t>(len);
    } else {
      r.push_back(0xDC00 + c);
      ++i;
    }
  }
  return r;
}

bool es_carpeta(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool es_enlace(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Top down, depth first; true when the walk must stop.
bool recorrer(const std::string& dir, const std::string& rel,
              std::vector<std::pair<std::string, std::string>>& lista) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;  // a folder that cannot be listed is passed over
  std::vector<std::string> archivos, carpetas;
  while (const dirent* e = ::readdir(d)) {
    const std::string nombre = e->d_name;
    if (nombre == "." || nombre == "..") continue;
    const std::string ruta = core::join(dir, nombre);
    if (es_carpeta(ruta)) {
      if (nombre[0] != '.' && !es_enlace(ruta)) carpetas.push_back(nombre);
    } else {
      archivos.push_back(nombre);
    }
  }
  ::closedir(d);
  std::vector<std::pair<std::u32string, std::string>> orden;
  for (auto& a : archivos) orden.emplace_back(puntos(a), std::move(a));
  std::sort(orden.begin(), orden.end());
  for (const auto& [clave, nombre] : orden)
    if (es_cancion(nombre)) lista.emplace_back(core::join(dir, nombre), rel + nombre);
  if (lista.size() > MAX_CANCIONES) return true;
  for (const auto& c : carpetas)
    if (recorrer(core::join(dir, c), rel + c + "/", lista)) return true;
  return false;
}

// "%s|%d|%d": absolute path, size, mtime in whole seconds cut toward zero
// (from the floating-point time, as Python's st_mtime is made); the key of
// the file's entries of every analysis version.
std::string clave_archivo(const std::string& path, const struct stat& st) {
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  return core::abspath(path) + "|" + std::to_string(static_cast<long long>(st.st_size)) + "|" +
         std::to_string(core::py_int(mtime));
}

std::string con_version(const std::string& archivo) {
  return archivo + "|v" + std::to_string(audio_tools::VERSION_ANALISIS_MUSICA);
}

// The file's entry of another analysis version, or of the keys before there
// were versions: where the new analysis goes.
std::string entrada_anterior(const core::json& cache, const std::string& archivo) {
  if (cache.contains(archivo)) return archivo;
  const std::string prefijo = archivo + "|v";
  for (auto it = cache.begin(); it != cache.end(); ++it)
    if (it.key().size() > prefijo.size() && it.key().compare(0, prefijo.size(), prefijo) == 0 &&
        it.key().find('|', prefijo.size()) == std::string::npos)
      return it.key();
  return {};
}

// The cache with each new entry in the place of the entry it replaces
// (`sitio`: the old key of each new one), the old entries gone.
core::json en_su_sitio(core::json& cache, const std::map<std::string, std::string>& sitio) {
  std::set<std::string> nuevas;
  for (const auto& [antes, clave] : sitio) nuevas.insert(clave);
  core::json r = core::json::object();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    const auto s = sitio.find(it.key());
    if (s != sitio.end()) r[s->second] = std::move(cache[s->second]);
    else if (!nuevas.count(it.key())) r[it.key()] = std::move(it.value());
  }
  return r;
}

// Replaces the values that stand for NaN and infinities; false when one of
// them turns up where JSON allows no number (an object key).
bool restaurar(core::json& v, const std::string& m_nan, const std::string& m_inf, const std::string& m_minf) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == m_nan) v = std::numeric_limits<double>::quiet_NaN();
    else if (s == m_inf) v = std::numeric_limits<double>::infinity();
    else if (s == m_minf) v = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (v.is_array()) {
    for (auto& e : v)
      if (!restaurar(e, m_nan, m_inf, m_minf)) return false;
    return true;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == m_nan || it.key() == m_inf || it.key() == m_minf) return false;
      if (!restaurar(it.value(), m_nan, m_inf, m_minf)) return false;
    }
  }
  return true;
}

}  // namespace

bool es_cancion(std::string_view nombre) {
  if (nombre.empty() || nombre[0] == '.') return false;
  const auto punto = nombre.rfind('.');
  if (punto == std::string_view::npos) return false;
  const std::string ext = core::lower_ascii(std::string(nombre.substr(punto)));
  return std::find(AUDIO_LIB_EXT.begin(), AUDIO_LIB_EXT.end(), ext) != AUDIO_LIB_EXT.end();
}

std::string _ruta_cache(const std::function<std::string()>& dir_datos) {
  std::string dir;
  if (dir_datos) {
    try {
      dir = dir_datos();
    } catch (...) {
      dir.clear();
    }
  }
  if (dir.empty()) dir = core::home_dir();
  return core::join(dir, CACHE_BIBLIOTECA);
}

std::vector<std::pair<std::string, std::string>> _listar_canciones(const std::string& carpeta) {
  std::vector<std::pair<std::string, std::string>> lista;
  if (es_carpeta(carpeta)) recorrer(carpeta, "", lista);
  return lista;
}

core::json _leer_cache(const std::string& path) {
  std::string t;
  try {
    t = core::read_file(path);
  } catch (...) {
    return core::json::object();
  }
  // Python's reader refuses a byte-order mark; nlohmann would skip it.
  if (t.rfind("\xEF\xBB\xBF", 0) == 0) return core::json::object();

  // The bare NaN / Infinity / -Infinity tokens become strings under a
  // random tag that the text does not hold, and numbers again after parsing.
  std::random_device rd;
  std::string tag;
  do {
    char b[40];
    std::snprintf(b, sizeof b, "kh%08x%08x%08x", rd(), rd(), rd());
    tag = b;
  } while (t.find(tag) != std::string::npos);
  const std::string m_nan = tag + "N", m_inf = tag + "I", m_minf = tag + "M";

  std::string u;
  u.reserve(t.size() + 64);
  bool en_texto = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (en_texto) {
      u.push_back(c);
      if (c == '\\' && i + 1 < t.size()) u.push_back(t[++i]);
      else if (c == '"') en_texto = false;
      continue;
    }
    if (c == '"') {
      en_texto = true;
      u.push_back(c);
    } else if (t.compare(i, 3, "NaN") == 0) {
      u += "\"" + m_nan + "\"";
      i += 2;
    } else if (t.compare(i, 8, "Infinity") == 0) {
      u += "\"" + m_inf + "\"";
      i += 7;
    } else if (t.compare(i, 9, "-Infinity") == 0) {
      u += "\"" + m_minf + "\"";
      i += 8;
    } else {
      u.push_back(c);
    }
  }
  core::json v = core::json::parse(u, nullptr, false);
  if (v.is_discarded() || !v.is_object() || !restaurar(v, m_nan, m_inf, m_minf)) return core::json::object();
  return v;
}

Biblioteca analizar_biblioteca(const std::string& carpeta, const std::string& tmp, const Progreso& progreso,
                               const core::CancelToken* cancel, const std::string& cache_path,
                               const std::function<std::string()>& dir_datos) {
  const Progreso p = _progreso_o_nada(progreso);
  const std::string ruta = cache_path.empty() ? _ruta_cache(dir_datos) : cache_path;
  core::json cache = _leer_cache(ruta);

  const auto archivos = _listar_canciones(carpeta);
  const std::size_t N = archivos.size();
  Biblioteca r;
  bool cambiado = false;
  std::map<std::string, std::string> sitio;
  for (std::size_t i = 0; i < N; ++i) {
    const auto& [path, rel] = archivos[i];
    const std::string nombre = core::basename(path);
    _chk(cancel);
    p(static_cast<double>(i) / static_cast<double>(N),
      "Analizando tu música (" + std::to_string(i + 1) + "/" + std::to_string(N) + "): " + nombre);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::string archivo = clave_archivo(path, st);
    const std::string clave = con_version(archivo);

    const auto it = cache.find(clave);
    if (it == cache.end() || it->is_null()) {
      if (static_cast<long long>(st.st_size) < MIN_BYTES_CANCION) {
        r.ilegibles.push_back(nombre);
        continue;
      }
      try {
        const Mono22EnDisco x(path, core::join(tmp, "b" + std::to_string(i)), cancel);
        const double sr = x.rate();
        const int64_t n = x.size();
        if (static_cast<double>(n) < MIN_SEGUNDOS_CANCION * sr) throw std::runtime_error("muy corta");
        core::json a = audio_tools::a_json(_analizar_tramo(x.vista(), 0, n, sr));
        a.erase("golpes_s");
        a["tonalidad"].erase("croma");
        a["duracion"] = core::round_to(static_cast<double>(n) / sr, 1);
        const std::string antes = entrada_anterior(cache, archivo);
        if (!antes.empty()) sitio[antes] = clave;
        cache[clave] = std::move(a);
        cambiado = true;
      } catch (const Cancelado&) {
        throw;
      } catch (const std::exception&) {
        r.ilegibles.push_back(nombre);
        continue;
      }
    }
    r.canciones.push_back({rel, cache[clave]});
  }

  if (cambiado) {
    if (!sitio.empty()) cache = en_su_sitio(cache, sitio);
    try {
      core::DumpOptions o;
      o.ensure_ascii = false;
      core::write_file_atomic(ruta, core::py_json_dumps(cache, o), ".tmp");
    } catch (...) {
      // The previous cache stays as it was; the analyses are made again next time.
    }
  }
  p(1.0, "Hecho");
  return r;
}

}  // namespace mejoras
