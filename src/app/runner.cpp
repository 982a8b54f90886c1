#include "app/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <system_error>
#include <thread>

#include "app/a_tiempo.h"
#include "app/ajustes.h"
#include "app/http/handler.h"
#include "app/log.h"
#include "app/records.h"
#include "app/resultados.h"
#include "core/https.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/reasons.h"
#include "media/av_input.h"
#include "media/constants.h"
#include "music/canciones/errores.h"
#include "platform/programs.h"
#include "sync/engine/export_view.h"
#include "sync/engine/syncjob.h"
#include "sync/exporter/fcpxml.h"
#include "sync/exporter/layout.h"
#include "sync/exporter/report.h"
#include "sync/exporter/xmeml.h"

namespace korrelhaven {

namespace {

class JobHandle : public CancellableJob {
 public:
  explicit JobHandle(std::shared_ptr<engine::SyncJob> j) : job(std::move(j)) {}
  void cancel() override { job->cancel(); }
  std::shared_ptr<engine::SyncJob> job;
};

void log_failure(const std::string& where, std::exception_ptr e) {
  std::cerr << where << ": " << describir_excepcion(e) << std::endl;
}

// Logs a failed synchronisation and shows it to the page.
void sync_failed(std::exception_ptr e);

}  // namespace

namespace {
// The text the standard library's number conversions (std::stoi and its
// kin) give their failures: only their own name.
bool de_conversion(const std::string& w) {
  static const char* const nombres[] = {"stoi", "stol", "stoul", "stoll", "stoull", "stof", "stod", "stold"};
  for (const char* n : nombres)
    if (w == n) return true;
  return false;
}
}  // namespace

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::FalloConMotivo& x) {
    return x.motivo();
  } catch (const std::bad_alloc&) {
    return core::MOTIVO_MEMORIA;
  } catch (const std::system_error& x) {
    const auto& cat = x.code().category();
    if (cat == std::generic_category() || cat == std::system_category()) return core::motivo_errno(x.code().value());
    return core::MOTIVO_GENERAL;
  } catch (const std::regex_error&) {
    return core::MOTIVO_GENERAL;
  } catch (const std::range_error&) {
    return core::MOTIVO_GENERAL;  // a text conversion's
  } catch (const std::overflow_error&) {
    return core::MOTIVO_GENERAL;
  } catch (const std::underflow_error&) {
    return core::MOTIVO_GENERAL;
  } catch (const std::runtime_error& x) {
    // The program's own failures, which speak Spanish.
    const std::string w = x.what();
    return w.empty() ? core::MOTIVO_GENERAL : w;
  } catch (const std::invalid_argument& x) {
    // The program's own refusals of a value, and the library's number
    // conversions, which carry only their name.
    const std::string w = x.what();
    return w.empty() || de_conversion(w) ? core::MOTIVO_GENERAL : w;
  } catch (...) {
    // The library's own faults (an index out of range, a string past its
    // size, a JSON value of another type…): their text stays in the log.
    return core::MOTIVO_GENERAL;
  }
}

namespace {
void sync_failed(std::exception_ptr e) {
  log_failure("run_job", e);
  std::lock_guard<std::mutex> g(LOCK);
  STATE.error = error_text(e);
  STATE.message = "Algo ha fallado.";
}
}  // namespace

RunnerHooks& runner_hooks() {
  static RunnerHooks h = [] {
    RunnerHooks r;
    r.make_job = [](const media::SourcesList& src, const std::string& fps) {
      return std::make_shared<engine::SyncJob>(std::nullopt, fps, std::nullopt, set_progress, src);
    };
    r.run = [](engine::SyncJob& j, const std::optional<std::string>& d) { j.run(d); };
    // The end of a job waits on no opener: nobody reads this outcome.
    r.reveal = [](const std::string& p) { platform::reveal_in_file_manager(p, 0); };
    return r;
  }();
  return h;
}

void set_progress(const std::string& stage, double frac, const std::string& msg) {
  StageSpan s = stage_span(stage);
  std::lock_guard<std::mutex> g(LOCK);
  STATE.progress = s.a + (s.b - s.a) * frac;
  STATE.message = msg;
}

std::pair<std::string, std::string> output_paths(const std::string& folder, const std::string& name) {
  std::string stem = safe_name(name) + " - Velmorante";
  std::string r = dir_resultados(folder, name);
  return {core::join(r, stem + ".xml"), core::join(r, stem + " - informe.csv")};
}

void run_job(const media::SourcesList& sources, const std::string& fps, const std::string& name, bool drift,
             const std::string& destino, const std::vector<std::string>& no_leidos) {
  _DEST.d = destino;
  std::shared_ptr<engine::SyncJob> job;
  try {
    job = runner_hooks().make_job(sources, fps);
    job->reutilizar_copias = core::truthy(ajuste("reutilizar_copias"));
    job->no_leidos = no_leidos;
  } catch (...) {
    // Nothing ran yet; the slot must not stay taken.
    sync_failed(std::current_exception());
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = false;
    STATE.job.reset();
    return;
  }
  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.job = std::make_shared<JobHandle>(job);
  }
  try {
    std::string folder = job->folder;
    std::string base = folder;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string n = safe_name(name.empty() ? core::basename(base) : name);
    auto [x, c] = output_paths(folder, n);
    std::string r = core::dirname(x);
    std::optional<std::string> d;
    if (drift) d = core::join(r, n + " - audio corregido Velmorante");
    runner_hooks().run(*job, d);
    set_progress("drift", 1, "Montando la secuencia…");
    engine::SyncResult res = job->result();
    exporter::SyncResultView view = engine::view_of(res);
    std::string seq = n + " (Velmorante)";
    // With no clip placed, the clips laid end to end would be no
    // synchronisation: nothing is written, and the page is told why while
    // the table still shows every clip and the notices.
    const bool nada = res.synced.empty();
    exporter::ExportSummary info;
    if (nada) exporter::premiere_xml_text(view, fps, seq, {}, {}, &info);
    else info = exporter::write_premiere_xml(view, x, fps, seq);
    std::optional<std::string> f = core::splitext(x).first + ".fcpxml";
    try {
      if (!nada && core::truthy(ajuste("crear_fcpxml"))) exporter::write_fcpxml(view, *f, fps, seq);
      else f.reset();
    } catch (...) {
      log_failure("FCPXML", std::current_exception());
      f.reset();
      // The user asked for it: a timeline missing without a word would be
      // looked for in the folder.
      res.warnings.push_back("No se ha podido guardar el FCPXML (Final Cut Pro): " +
                             error_text(std::current_exception()) + ". El XML de Premiere sí se ha guardado.");
    }
    bool report_ok = !nada;
    try {
      if (!nada) exporter::write_report(view, c);
    } catch (...) {
      // The timeline is what matters; a missing report is only logged and
      // never offered as a produced file.
      log_failure("informe", std::current_exception());
      report_ok = false;
    }
    double real = exporter::_real_fps(info.fps).real;
    json clips = json::array();
    for (const auto& cl : res.clips) {
      exporter::ClipFrames fr;
      if (auto it = info.clip_frames.find(cl.id); it != info.clip_frames.end()) fr = it->second;
      double cf = 0;
      if (auto it = res.conf.find(cl.id); it != res.conf.end()) cf = it->second;
      json e = json::object();
      e["id"] = cl.id;
      e["name"] = cl.name;
      e["rel"] = cl.rel;
      e["start"] = static_cast<double>(fr.start_f) / real;
      e["video"] = cl.video.has_value();
      e["audio"] = cl.audio.has_value();
      e["group"] = cl.group;
      e["path"] = cl.path;
      e["corrected"] = cl.corrected;
      e["duration"] = static_cast<double>(fr.dur_f) / real;
      e["synced"] = res.synced.count(cl.id) > 0;
      e["approx"] = res.approx.count(cl.id) > 0;
      e["conf"] = static_cast<int64_t>(core::round_half_even(cf));
      clips.push_back(std::move(e));
    }
    json lanes = json::array();
    for (const auto& l : info.lanes) lanes.push_back(json::array({l.name, l.ids}));
    std::string label = info.fps_label;
    for (auto& ch : label)
      if (ch == '.') ch = ',';
    json out = json::object();
    out["folder"] = res.folder;
    out["xml"] = nada ? "" : x;
    out["xml_name"] = nada ? "" : core::basename(x);
    out["fcpxml_name"] = f ? core::basename(*f) : "";
    out["seq_name"] = seq;
    out["clips"] = std::move(clips);
    out["lanes"] = std::move(lanes);
    out["length"] = static_cast<double>(info.frames) / real;
    out["fps"] = label;
    out["video_tracks"] = info.video_tracks;
    out["audio_tracks"] = info.audio_tracks;
    out["warnings"] = res.warnings;
    out["drift"] = res.drift_info;
    out["unsynced_start"] = (!res.positions.empty() && !res.synced.empty() && res.unsynced_start)
                                ? json(*res.unsynced_start)
                                : json(nullptr);
    // The page links the report only when it was written.
    out["informe_name"] = report_ok ? core::basename(c) : "";
    if (nada) {
      std::lock_guard<std::mutex> g(LOCK);
      LAST.clear();
      STATE.result = std::move(out);
      STATE.progress = 1.0;
      STATE.message = "No se ha colocado ningún clip, así que no se ha guardado ninguna secuencia. " +
                      engine::motivo_sin_colocar(res);
    } else {
      std::lock_guard<std::mutex> g(LOCK);
      LAST.clear();
      LAST.filled = true;
      LAST.job = job;
      LAST.fps = fps;
      LAST.name = n;
      LAST.xml = x;
      LAST.fcp = f;
      LAST.dir = r;
      STATE.result = std::move(out);
      STATE.outputs.insert(x);
      if (report_ok) STATE.outputs.insert(c);
      if (f) STATE.outputs.insert(*f);
      for (const auto& di : res.drift_info) {
        if (di.is_object() && di.contains("file") && di["file"].is_string() && !di["file"].get<std::string>().empty())
          STATE.outputs.insert(di["file"].get<std::string>());
      }
      STATE.progress = 1.0;
      STATE.message = "Hecho. XML guardado en " + r;
    }
    try {
      if (!nada && core::truthy(ajuste("abrir_al_terminar"))) runner_hooks().reveal(x);
    } catch (...) {
    }
  } catch (const media::Cancelled&) {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.message = "Cancelado.";
    STATE.progress = 0;
  } catch (...) {
    sync_failed(std::current_exception());
  }
  std::lock_guard<std::mutex> g(LOCK);
  STATE.running = false;
  STATE.job.reset();
}

bool es_cancelacion(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::Cancelacion&) {
    // Any tool's, or a request given up on the way.
    return true;
  } catch (const media::Cancelled&) {
    // A read given up because the job was cancelled.
    return true;
  } catch (...) {
    return false;
  }
}

namespace {
// The tool job this thread runs (0: none): a job the slot let go writes no
// more progress into it.
thread_local std::uint64_t t_turno = 0;

// The threads of tool jobs that have not ended yet, by turn, each with
// whether it was let go on a file that does not answer: such a thread may
// wait in the kernel for ever, and the end of the process does not wait for
// it. Guarded by LOCK.
std::map<std::uint64_t, bool> g_hilos;
// The turn whose cancel is being watched (0: none). Guarded by LOCK.
std::uint64_t g_vigilado = 0;
// The last turn handed out: each is used once, whatever becomes of TOOL.
std::uint64_t g_turnos = 0;  // guarded by LOCK

// How long a cancelled tool job gets to end by itself before the slot lets
// it go: a thread inside a read of a share that stopped answering never
// sees the cancel, and the user must be able to go on.
constexpr double SOLTAR_TRAS_S = 2.0;

// Where a look at each of the job's files, one after the other, has got to:
// the one it stays at is the file that does not answer.
struct Sonda {
  std::mutex m;
  std::size_t en = 0;
  bool fin = false;
};

// After a cancel of the job of turn `turno`: lets the slot go when the job
// has not ended within SOLTAR_TRAS_S, as cancelled, saying which of its
// files does not answer when one does not.
void vigilar_cancelacion(std::uint64_t turno, std::vector<std::string> archivos) {
  auto sonda = std::make_shared<Sonda>();
  try {
    std::thread([sonda, archivos] {
      for (std::size_t k = 0; k < archivos.size(); ++k) {
        {
          std::lock_guard<std::mutex> g(sonda->m);
          sonda->en = k;
        }
        struct stat st {};
        (void)::stat(archivos[k].c_str(), &st);
      }
      std::lock_guard<std::mutex> g(sonda->m);
      sonda->fin = true;
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> g(sonda->m);
    sonda->en = archivos.size();  // nothing can be said about the files
  }
  const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(SOLTAR_TRAS_S);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(LOCK);
      if (TOOL.turno != turno || !TOOL.running) {
        if (g_vigilado == turno) g_vigilado = 0;
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= hasta) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::optional<std::string> sin_respuesta;
  {
    std::lock_guard<std::mutex> g(sonda->m);
    if (!sonda->fin && sonda->en < archivos.size()) sin_respuesta = archivos[sonda->en];
  }
  std::lock_guard<std::mutex> g(LOCK);
  if (g_vigilado == turno) g_vigilado = 0;
  if (TOOL.turno != turno || !TOOL.running) return;
  TOOL.turno = ++g_turnos;  // a turn no job holds: the one let go writes nothing more
  TOOL.running = false;
  TOOL.message = "Cancelado.";
  TOOL.progress = 0.0;
  if (sin_respuesta) {
    TOOL.error = motivo_sin_respuesta(*sin_respuesta);
    if (auto it = g_hilos.find(turno); it != g_hilos.end()) it->second = true;
  }
}
}  // namespace

void cancelar_herramienta() {
  std::optional<core::CancelToken> ev;
  std::uint64_t turno = 0;
  std::vector<std::string> archivos;
  {
    std::lock_guard<std::mutex> g(LOCK);
    ev = TOOL.cancel;
    if (TOOL.running && g_vigilado != TOOL.turno) {
      turno = g_vigilado = TOOL.turno;
      archivos = TOOL.archivos;
    }
  }
  if (ev) ev->cancel();
  if (turno == 0) return;
  try {
    std::thread(vigilar_cancelacion, turno, std::move(archivos)).detach();
  } catch (...) {
    std::lock_guard<std::mutex> g(LOCK);
    if (g_vigilado == turno) g_vigilado = 0;
  }
}

namespace {
// A tool tells the share of its current step at the end of its message
// ("Aplicando el color al vídeo… 2 %") while the bar shows the whole job's;
// the text takes the bar's figure, rounded as the page rounds the bar.
std::string con_cifra_de_la_barra(const std::string& msg, double f) {
  const std::size_t n = msg.size();
  if (n < 3 || msg.compare(n - 2, 2, " %") != 0) return msg;
  std::size_t i = n - 2;
  while (i > 0 && msg[i - 1] >= '0' && msg[i - 1] <= '9') --i;
  if (i == n - 2 || (i > 0 && msg[i - 1] != ' ')) return msg;
  return msg.substr(0, i) + std::to_string(std::lround(f * 100.0)) + " %";
}
}  // namespace

void _tool_progress(double frac, const std::string& msg) {
  // min first: a fraction that is not a number ends up as 1.0
  double f = std::max(0.0, std::isnan(frac) ? 1.0 : std::min(1.0, frac));
  std::string texto = con_cifra_de_la_barra(msg, f);
  std::lock_guard<std::mutex> g(LOCK);
  if (t_turno != 0 && TOOL.turno != t_turno) return;  // a job let go
  TOOL.progress = f;
  TOOL.message = std::move(texto);
}

std::vector<std::string> rutas_de(const json& items) {
  std::vector<std::string> v;
  if (items.is_array())
    for (const auto& x : items)
      if (x.is_object() && x.contains("path") && x["path"].is_string()) v.push_back(x["path"].get<std::string>());
  return v;
}

void _start_tool(const std::string& kind, ToolRunner runner, std::vector<std::string> archivos) {
  core::CancelToken ev;
  std::uint64_t mi = 0;
  {
    std::lock_guard<std::mutex> g(LOCK);
    if (TOOL.running || STATE.running) throw http::ValueError("Espera a que termine lo que está en marcha.");
    TOOL.running = true;
    TOOL.kind = kind;
    TOOL.progress = 0.0;
    TOOL.message = "Empezando…";
    TOOL.error.reset();
    TOOL.result = nullptr;
    TOOL.cancel = ev;
    TOOL.archivos = std::move(archivos);
    mi = TOOL.turno = ++g_turnos;
    g_hilos[mi] = false;
  }
  std::string destino = _REQ.destino;
  auto body = [ev, runner = std::move(runner), destino, mi] {
    _DEST.d = destino;
    t_turno = mi;
    // Every probe and read the tool makes on this thread gives way to the
    // cancel, also those that take no token of their own.
    const media::AvStopScope alto([ev] { return ev.cancelled(); });
    // And so does every network request it makes on this thread.
    const core::https::AltoScope red([ev] { return ev.cancelled(); });
    // The slot is written only while it still holds this job: one let go
    // after a cancel leaves it to the next.
    auto si_sigue = [mi](auto&& escribir) {
      std::lock_guard<std::mutex> g(LOCK);
      if (TOOL.turno == mi) escribir();
    };
    try {
      json r = runner(ev);
      si_sigue([&] {
        TOOL.result = std::move(r);
        TOOL.progress = 1.0;
        TOOL.message = "Hecho.";
      });
    } catch (FalloEnArchivo& f) {
      log_failure("tool (" + f.archivo + ")", f.causa);
      // Some failures name their file already ("A001.MP4: el archivo está vacío.").
      std::string texto = error_text(f.causa);
      if (texto.rfind(f.archivo + ": ", 0) != 0) texto = core::motivo_de_archivo(f.archivo, texto);
      si_sigue([&] {
        TOOL.error = std::move(texto);
        TOOL.message = "Algo ha fallado.";
        TOOL.result = std::move(f.hecho);
      });
    } catch (...) {
      auto e = std::current_exception();
      if (es_cancelacion(e)) {
        si_sigue([&] {
          TOOL.message = "Cancelado.";
          TOOL.progress = 0.0;
        });
      } else {
        log_failure("tool", e);
        si_sigue([&] {
          TOOL.error = error_text(e);
          TOOL.message = "Algo ha fallado.";
        });
      }
    }
    std::lock_guard<std::mutex> g(LOCK);
    g_hilos.erase(mi);
    if (TOOL.turno == mi) TOOL.running = false;
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    // A worker that never starts must not keep the slot busy for the life of the process.
    std::lock_guard<std::mutex> g(LOCK);
    g_hilos.erase(mi);
    TOOL.running = false;
    TOOL.message = "Algo ha fallado.";
    TOOL.error = "no se pudo empezar";
    throw;
  }
}

bool terminar_trabajos(double limite_s) {
  const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(limite_s);
  {
    // Said before any job is stopped: every status that shows a job stopped
    // by the end also says that the program is ending.
    std::lock_guard<std::mutex> g(LOCK);
    STATE.cerrando = true;
  }
  for (;;) {
    std::shared_ptr<CancellableJob> sync;
    {
      std::lock_guard<std::mutex> g(LOCK);
      // A tool job let go on a file that does not answer may never end; any
      // other, let go or not, still removes what it half wrote.
      const bool herramienta =
          TOOL.running || std::any_of(g_hilos.begin(), g_hilos.end(), [](const auto& h) { return !h.second; });
      if (!STATE.running && !herramienta) return true;
      if (STATE.running) sync = STATE.job;
    }
    // Asked again on every look: a job that was still starting at the first
    // one has published its handle by now.
    if (sync) sync->cancel();
    cancelar_herramienta();
    if (std::chrono::steady_clock::now() >= hasta) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace korrelhaven
