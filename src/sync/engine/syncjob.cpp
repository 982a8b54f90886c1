#include "sync/engine/syncjob.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "core/paths.h"
#include "core/pytext.h"
#include "media/av_input.h"
#include "media/media_files.h"
#include "media/tools.h"
#include "sync/engine/drift_correct.h"

namespace engine {

namespace {

std::string absolute_form(const std::string& p) { return core::abspath(core::expanduser(p)); }

std::vector<std::string> parts_of(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A regular file, or a link to one; folders and missing paths are not.
bool is_regular_file(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

// Something is there (a link is followed): false for a file that is gone,
// a link to one, or a path that cannot be reached.
bool reachable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Longest common folder, by whole components, of absolute folders.
std::string common_folder(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return "";
  std::vector<std::string> common = parts_of(dirs[0]);
  for (std::size_t k = 1; k < dirs.size(); ++k) {
    auto ps = parts_of(dirs[k]);
    std::size_t n = 0;
    while (n < common.size() && n < ps.size() && common[n] == ps[n]) ++n;
    common.resize(n);
  }
  std::string out;
  for (auto& c : common) out += "/" + c;
  return out.empty() ? "/" : out;
}

// The login name of the user running the program (the name the desktop
// mounts removable media under), else $USER or $LOGNAME; empty when unknown.
std::string current_user_name() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name &&
      res->pw_name[0])
    return res->pw_name;
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "";
}

std::string ext_lower(const std::string& path) {
  return core::lower_ascii(core::splitext(path).second);
}

}  // namespace

int _pool_size(std::optional<int> requested, unsigned cores) {
  if (requested && *requested < 0) throw std::invalid_argument("workers debe ser 0 o positivo");
  if (requested && *requested > 0) return *requested;
  int n = cores == 0 ? 4 : static_cast<int>(std::min(cores, 1024u));
  return std::max(2, std::min(6, n));
}

bool _carpeta_demasiado_general(const std::optional<std::string>& d_in) {
  if (!d_in || d_in->empty()) return true;
  std::string d = absolute_form(*d_in);
  std::string home = absolute_form("~");
  if (d == home) return true;
  std::string stripped = d;
  while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
  if (home.rfind(stripped + "/", 0) == 0) return true;
  if (core::dirname(d) == d) return true;
  auto ps = parts_of(d);
  if (ps.size() <= 1) return true;
  // Removable cards and disks are mounted per user below these roots on
  // Linux: the user's own mount folder says no more about a wedding than
  // "/Volumes" does. A card mounted straight below them ("/media/CARD") is a
  // card, not a mount root.
  if (ps.size() == 2 && ps[0] == "run" && ps[1] == "media") return true;
  const std::string user = current_user_name();
  if (!user.empty()) {
    if (ps.size() == 2 && ps[0] == "media" && ps[1] == user) return true;
    if (ps.size() == 3 && ps[0] == "run" && ps[1] == "media" && ps[2] == user) return true;
  }
  return false;
}

std::string _relpath(const std::string& path, const std::string& base) {
  auto p = parts_of(core::abspath(path));
  auto b = parts_of(core::abspath(base.empty() ? std::string(".") : base));
  std::size_t n = 0;
  while (n < p.size() && n < b.size() && p[n] == b[n]) ++n;
  std::vector<std::string> rel;
  for (std::size_t k = n; k < b.size(); ++k) rel.push_back("..");
  for (std::size_t k = n; k < p.size(); ++k) rel.push_back(p[k]);
  if (rel.empty()) return ".";
  std::string out = rel[0];
  for (std::size_t k = 1; k < rel.size(); ++k) out += "/" + rel[k];
  return out;
}

SyncJob::SyncJob(std::optional<std::string> folder_arg, std::string fps_choice_arg,
                 std::optional<int> workers_arg, ProgressFn progress,
                 std::optional<media::SourcesList> sources_arg) {
  // Sources and base folder.
  std::optional<std::string> chosen = folder_arg;
  if (sources_arg && !sources_arg->empty()) {
    std::unordered_set<std::string> seen, gone;
    media::SourcesList clean;
    std::vector<std::string> allp;
    for (const auto& g : *sources_arg) {
      media::SourceGroup out;
      for (const auto& p0 : g.paths) {
        std::string p = absolute_form(p0);
        if (seen.count(p)) continue;
        if (!is_regular_file(p)) {
          // A media file that is gone (a card pulled after the files were
          // chosen) must not vanish from the wedding without a word.
          if (!reachable(p) && media::_is_media(core::basename(p)) && gone.insert(p).second)
            missing.push_back(p);
          continue;
        }
        if (!media::_is_media(core::basename(p))) continue;
        seen.insert(p);
        out.paths.push_back(p);
      }
      if (out.paths.empty()) continue;
      if (g.device) {
        std::string t = core::py_strip(*g.device);
        if (!t.empty()) out.device = t;
      }
      allp.insert(allp.end(), out.paths.begin(), out.paths.end());
      clean.push_back(std::move(out));
    }
    sources = std::move(clean);
    if (allp.empty()) {
      chosen = "~";
    } else {
      std::vector<std::string> dirs;
      for (auto& p : allp) dirs.push_back(core::dirname(p));
      std::string f = common_folder(dirs);
      if (_carpeta_demasiado_general(f)) {
        std::string first = allp[0];
        for (auto& p : allp) {
          if (!media::EXT_AUDIO.count(ext_lower(p))) {
            first = p;
            break;
          }
        }
        f = core::dirname(first);
      }
      chosen = f;
    }
  } else if (!folder_arg) {
    throw std::invalid_argument("SyncJob necesita fuentes o una carpeta");
  }
  folder = absolute_form(*chosen);

  fps_choice = std::move(fps_choice_arg);
  workers = _pool_size(workers_arg, std::thread::hardware_concurrency());
  progress_cb = std::move(progress);
  ffmpeg = media::find_tool("ffmpeg");
  ffprobe = media::find_tool("ffprobe");
  tmp.reset();
  correct_drift = &engine::correct_drift;
}

void SyncJob::_p(const std::string& stage, double frac, const std::string& msg) const {
  std::string st = stage;
  auto it = _remap.find(stage);
  if (it != _remap.end()) st = it->second;
  if (st == "drift" && !_remap.empty()) frac = 0.85 + 0.15 * frac;
  if (!progress_cb) return;
  // NaN stays out of the 0..1 range test; report it as 0.
  double f = frac >= 0.0 ? std::min(1.0, frac) : 0.0;
  progress_cb(st, f, msg);
}

void SyncJob::_check() const {
  if (cancel_flag_.load()) throw media::Cancelled();
}

void SyncJob::cancel() { cancel_flag_.store(true); }

void SyncJob::cleanup() noexcept {
  if (clips) {
    for (auto& c : *clips) {
      c.raw.reset();
      c.fp.reset();
    }
  }
  if (tmp) {
    std::error_code ec;
    if (std::filesystem::is_directory(*tmp, ec)) core::remove_tree(*tmp);
  }
  tmp.reset();
}

namespace {
// «a», «b» y «c»
std::string entre_comillas(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k) out += k + 1 == v.size() ? " y " : ", ";
    out += "«" + v[k] + "»";
  }
  return out;
}
}  // namespace

std::string aviso_grupos_mezclados(const std::vector<std::string>& grupos) {
  const bool uno = grupos.size() == 1;
  return std::string(uno ? "En el grupo " : "En los grupos ") + entre_comillas(grupos) +
         " hay archivos que suenan a la vez, y una cámara o grabadora no graba dos cosas a la vez: " +
         (uno ? "ese grupo junta" : "cada uno junta") +
         " varios dispositivos, y sus archivos no se comparan entre sí. Pon los archivos de cada "
         "cámara o grabadora en su propio grupo (por ejemplo, elige con «Elegir carpeta…» la "
         "carpeta de cada una, o la de la boda entera).";
}

std::string motivo_sin_colocar(const SyncResult& r) {
  // The notice itself follows in the result; this only points to it.
  if (!r.grupos_mezclados.empty())
    return std::string(r.grupos_mezclados.size() == 1 ? "En el grupo " : "En los grupos ") +
           entre_comillas(r.grupos_mezclados) +
           " hay archivos que suenan a la vez, y no se comparan entre sí: el aviso de abajo dice qué hacer.";
  std::vector<std::string> con_sonido;
  std::set<std::string> dispositivos;
  for (const auto& c : r.clips) {
    dispositivos.insert(c.group);
    if (c.audio) con_sonido.push_back(c.name);
  }
  if (con_sonido.empty())
    return "Ninguno de los archivos tiene sonido, y la sincronización compara el sonido.";
  if (dispositivos.size() < 2)
    return "Todos los archivos son de un solo dispositivo («" + *dispositivos.begin() +
           "»), y hace falta comparar el sonido de al menos dos: añade también los de las otras "
           "cámaras o la grabadora, cada uno en su propio grupo.";
  return "Ningún archivo tiene sonido en común con el de otra cámara o grabadora. Comprueba que "
         "son de la misma boda y que grabaron a la vez.";
}

void SyncJob::run(const std::optional<std::string>& drift_dir) {
  struct Cleanup {
    SyncJob* j;
    ~Cleanup() { j->cleanup(); }
  } guard{this};
  // Every open and read of the media, on this thread and the stages' pools,
  // gives up as soon as the job is cancelled, also one that hangs.
  media::AvStopScope stop([this] { return cancelled(); });
  scan();
  _check();
  analyse();
  _check();
  match();
  _check();
  solve();
  if (drift_dir && !drift_dir->empty()) {
    _check();
    try {
      if (!correct_drift) throw std::runtime_error("corrección de deriva no disponible");
      correct_drift(*this, *drift_dir);
    } catch (const media::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // A read given up because of the cancel surfaces as a read error.
      _check();
      std::cerr << "Corrección de deriva fallida: " << e.what() << std::endl;
      warnings.push_back(std::string("No se pudo corregir el reloj de las grabadoras (") +
                         e.what() + "). La secuencia usa el audio original.");
    }
  }
  _check();
  grupos_mezclados = _grupos_mezclados();
  if (!grupos_mezclados.empty()) warnings.push_back(aviso_grupos_mezclados(grupos_mezclados));
}

SyncResult SyncJob::result() const {
  SyncResult r;
  if (clips) {
    r.clips = *clips;
    for (auto& c : r.clips) {
      c.raw.reset();
      c.fp.reset();
    }
  }
  r.positions = positions;
  r.synced = synced;
  r.approx = approx;
  r.conf = conf;
  r.warnings = warnings;
  r.n_unsynced = n_unsynced;
  r.unsynced_start = unsynced_start;
  if (edges) r.edges = *edges;
  if (duplicados) r.duplicados = *duplicados;
  if (drift_info) r.drift_info = *drift_info;
  r.folder = folder;
  r.fps_choice = fps_choice;
  r.grupos_mezclados = grupos_mezclados;
  return r;
}

}  // namespace engine
