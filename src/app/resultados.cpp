/*
 * Decides which folder a job's new files go to and turns free text into names that can be used
 * there. `dir_resultados` is the entry point: it takes the folder that the worker thread holds in
 * `_DEST.d`, then the settings, then the folder beside the source, and falls back to the reserve
 * folder. The source folder is turned down when it cannot be written to or, if the settings ask
 * for it, when `es_tarjeta` finds it on a memory card. The card test reads mounts and devices
 * through a process-wide environment that can be replaced, guarded by its own mutex and not by
 * `LOCK`.
 */
#include "app/resultados.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app/ajustes.h"
#include "app/records.h"
#include "app/texto.h"
#include "core/paths.h"

namespace korrelhaven {

namespace fs = std::filesystem;

namespace {

// Compared with names already folded by `upper_ascii`, so entries in both tables must be upper
// case or they would never match.
const char* const kCarpetasTarjeta[] = {"XDROOT", "MISC", "DCIM", "AVCHD", "CANONMSC", "CLIP", "PRIVATE", "M4ROOT"};
const char* const kPrefijosGrabadora[] = {"ZOOM", "TASCAM", "FOLDER0", "MULTI"};
constexpr std::size_t kMaxEntradas = 25;

// `stat` follows symbolic links, so a link to a folder counts as a folder.
bool es_carpeta(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Folds only a-z, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string carpeta_personal() { return core::home_dir(); }

// XDG_<NAME>_DIR from $XDG_CONFIG_HOME/user-dirs.dirs; none when not set there
// (or set to the home folder itself, which xdg-user-dirs uses to disable it).
std::optional<std::string> carpeta_xdg_usuario(const std::string& nombre) {
  const char* ch = std::getenv("XDG_CONFIG_HOME");
  std::string home = carpeta_personal();
  // A relative `XDG_CONFIG_HOME` is ignored, as if it were not set.
  std::string conf = (ch && ch[0] == '/') ? std::string(ch) : core::join(home, ".config");
  std::ifstream f(core::join(conf, "user-dirs.dirs"));
  if (!f) return std::nullopt;
  std::string line, key = "XDG_" + nombre + "_DIR=";
  std::optional<std::string> found;
  // The file is read to its end, so when a key is repeated the last usable line wins.
  while (std::getline(f, line)) {
    std::string t = texto::strip_ascii(line);
    if (t.rfind(key, 0) != 0) continue;
    std::string v = t.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::string out;
    // With home "/home/u", "$HOME/Clips" becomes "/home/u/Clips". A value that is neither under
    // $HOME nor absolute is skipped and leaves an earlier match in place.
    if (v.rfind("$HOME", 0) == 0) out = home + v.substr(5);
    else if (!v.empty() && v[0] == '/') out = v;
    else continue;
    // Undo the shell escapes xdg-user-dirs writes.
    std::string un;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Drops the backslash and keeps the character after it; a lone backslash at the very end
      // stays.
      if (out[i] == '\\' && i + 1 < out.size()) ++i;
      un += out[i];
    }
    found = core::normpath(un);
  }
  if (found && core::normpath(*found) == core::normpath(home)) return std::nullopt;
  return found;
}

bool prohibido(char32_t c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

// Gives a JSON value the text Python's str() would give a string or a boolean; other values become
// their JSON text.
std::string texto_de(const core::json& d) {
  if (d.is_string()) return d.get<std::string>();
  if (d.is_boolean()) return d.get<bool>() ? "True" : "False";
  if (d.is_number()) return core::py_json_dumps(d);
  return core::py_json_dumps(d);
}

std::mutex g_env_mutex;
std::optional<EntornoTarjetas> g_env_override;

}  // namespace

bool escribible(const std::string& path) { return !path.empty() && ::access(path.c_str(), W_OK) == 0; }

// ---------------------------------------------------------------- safe_name
std::string safe_name(const std::optional<std::string>& name) {
  const std::string s = name.value_or(std::string());
  // Code points; a byte that is not UTF-8 becomes a code point that is
  // forbidden (0xFFFFFFFF), so it turns into "-".
  std::vector<char32_t> cps;
  // A broken sequence advances by one byte only, so decoding picks up again at the next valid
  // character.
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t l = texto::utf8_next(s, i, cp);
    if (!l) { cps.push_back(0xFFFFFFFFu); ++i; continue; }
    cps.push_back(cp);
    i += l;
  }
  // 2. Unicode white space off both ends.
  std::size_t b = 0, e = cps.size();
  // The marker for a broken byte is not a code point, so it is kept away from `py_isspace`.
  auto ws = [](char32_t c) { return c != 0xFFFFFFFFu && texto::py_isspace(c); };
  while (b < e && ws(cps[b])) ++b;
  while (e > b && ws(cps[e - 1])) --e;
  // 3. Each run of forbidden characters (control characters and broken bytes
  //    included) becomes one "-".
  std::vector<char32_t> t;
  for (std::size_t i = b; i < e; ++i) {
    bool bad = cps[i] == 0xFFFFFFFFu || prohibido(cps[i]);
    if (bad) {
      // A run is marked with a value no input character can have, not with "-" itself, so that
      // dashes typed by the user are not merged into it: "a/:b" gives "a-b", but "a-/b" gives
      // "a--b".
      if (t.empty() || t.back() != 0xFFFFFFFEu) t.push_back(0xFFFFFFFEu);
    } else {
      t.push_back(cps[i]);
    }
  }
  for (auto& c : t)
    if (c == 0xFFFFFFFEu) c = U'-';
  // 4. Blanks and dots off both ends.
  std::size_t b2 = 0, e2 = t.size();
  while (b2 < e2 && (t[b2] == U' ' || t[b2] == U'.')) ++b2;
  while (e2 > b2 && (t[e2 - 1] == U' ' || t[e2 - 1] == U'.')) --e2;
  // 5. At most 80 characters, then at most SAFE_NAME_MAX_BYTES bytes.
  if (e2 - b2 > SAFE_NAME_MAX_CHARS) e2 = b2 + SAFE_NAME_MAX_CHARS;
  std::string out;
  for (std::size_t i = b2; i < e2; ++i) {
    std::string one;
    texto::utf8_append(one, t[i]);
    // Stops before the character that would pass the limit, so none is split: 80 characters of 3
    // bytes each end as 50 characters, 150 bytes.
    if (out.size() + one.size() > SAFE_NAME_MAX_BYTES) break;
    out += one;
  }
  // Only blanks and dots, or no text, lead here; a name of "/" alone gives "-".
  return out.empty() ? "Boda" : out;
}

// ---------------------------------------------------------------- card test
EntornoTarjetas EntornoTarjetas::sistema() {
  return EntornoTarjetas{std::make_shared<platform::SystemMountTable>(),
                         std::make_shared<platform::SysfsBlockDevices>(), ""};
}

void usar_entorno_tarjetas(std::optional<EntornoTarjetas> e) {
  std::lock_guard<std::mutex> g(g_env_mutex);
  g_env_override = std::move(e);
}

// Returns a copy, so the mutex is not held during the slow card test that uses it. The real
// environment is built once, on the first call that finds no override.
EntornoTarjetas entorno_tarjetas() {
  std::lock_guard<std::mutex> g(g_env_mutex);
  if (g_env_override) return *g_env_override;
  static const EntornoTarjetas real = EntornoTarjetas::sistema();
  return real;
}

bool es_tarjeta(const std::string& path) { return es_tarjeta(path, entorno_tarjetas()); }

// Any failure, from a missing table to an exception, answers false: a folder that cannot be
// examined is not refused as a card.
bool es_tarjeta(const std::string& path, const EntornoTarjetas& env) {
  try {
    if (!env.tabla) return false;
    std::string p = core::abspath(path);
    auto vol = platform::volume_of(p, env.tabla->entries(), env.raiz);
    if (!vol) return false;
    // Every entry of the volume root, hidden ones included, in upper case.
    std::set<std::string> nombres;
    DIR* d = ::opendir(vol->mount_point.c_str());
    if (!d) return false;
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n == "." || n == "..") continue;
      nombres.insert(upper_ascii(n));
    }
    ::closedir(d);
    // Names are counted after folding, so two that differ only in case count once. A match here
    // answers without asking the device.
    if (nombres.size() < kMaxEntradas) {
      for (const char* c : kCarpetasTarjeta)
        if (nombres.count(c)) return true;
      for (const auto& n : nombres)
        for (const char* pre : kPrefijosGrabadora)
          if (n.rfind(pre, 0) == 0) return true;
    }
    return platform::is_card_within(env.dispositivos, *vol, TARJETA_LIMITE_S);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------- folders
std::string carpeta_por_defecto() {
  std::string home = carpeta_personal();
  std::string videos = carpeta_xdg_usuario("VIDEOS").value_or(core::join(home, "Videos"));
  std::string base;
  // A configured videos folder that does not exist leads on to the desktop folder; ~/Videos is
  // tried only when none is configured.
  if (es_carpeta(videos)) {
    base = videos;
  } else {
    std::string escritorio = carpeta_xdg_usuario("DESKTOP").value_or(core::join(home, "Desktop"));
    base = es_carpeta(escritorio) ? escritorio : home;
  }
  return core::join(core::abspath(base), "Velmorante");
}

std::string _destino_valido(const std::string& d) {
  try {
    if (d.empty()) return "";
    // "~" has to be expanded first: `abspath` would take it for a relative name under the current
    // folder.
    std::string p = core::abspath(core::expanduser(d));
    if (es_carpeta(p) && escribible(p)) return p;
  } catch (...) {
  }
  return "";
}

std::string _destino_valido(const core::json& d) {
  try {
    if (!core::truthy(d)) return "";
    return _destino_valido(texto_de(d));
  } catch (...) {
    return "";
  }
}

std::string dir_resultados(const std::string& junto_a, const std::optional<std::string>& nombre) {
  // 1. The folder chosen in the page for this task, as it is.
  std::string elegido = _destino_valido(_DEST.d);
  // Validated again at each call, so a chosen folder that has since gone falls through to the
  // settings. `nombre` adds no subfolder here.
  if (!elegido.empty()) return elegido;

  auto& st = almacen();
  json modo = st.ajuste("carpeta_modo");
  json fija_j = st.ajuste("carpeta_fija");
  std::string fija = fija_j.is_string() ? fija_j.get<std::string>() : "";
  // A fixed folder that is missing, such as one on an unplugged disk, sends the "fija" mode on to
  // the rule for the source folder.
  bool fija_valida = !fija.empty() && es_carpeta(fija);
  bool con_nombre = nombre && !nombre->empty();

  std::string out;
  if (modo.is_string() && modo.get<std::string>() == "fija" && fija_valida) {
    // 2. The fixed folder, without the writability and card tests.
    out = con_nombre ? core::join(fija, safe_name(*nombre)) : fija;
  } else {
    // 3. Beside the source, unless refused.
    bool rechazado = junto_a == "/" || junto_a.empty() || !escribible(junto_a) ||
                     (core::truthy(st.ajuste("evitar_tarjetas")) && es_tarjeta(junto_a));
    // The card test comes last in the condition above because it may take seconds; an unwritable
    // source or a disabled setting skips it.
    if (rechazado) {
      // 4. The fixed folder when valid, else the reserve folder.
      std::string base = fija_valida ? fija : carpeta_por_defecto();
      // With base "/srv/x" and name "Ana/Luis" the result is "/srv/x/Ana-Luis".
      out = con_nombre ? core::join(base, safe_name(*nombre)) : base;
    } else {
      // Files beside the source get no subfolder, even when a name is given.
      out = junto_a;
    }
  }
  // 5. Created with any missing parent.
  fs::create_directories(core::normpath(out));
  // Returned as it was put together; only the creation step uses the normalised form, so a
  // trailing slash in `junto_a` is kept.
  return out;
}

}  // namespace korrelhaven
