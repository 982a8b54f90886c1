#include "app/runner.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <system_error>
#include <thread>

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
             const std::string& destino) {
  _DEST.d = destino;
  std::shared_ptr<engine::SyncJob> job;
  try {
    job = runner_hooks().make_job(sources, fps);
    job->reutilizar_copias = core::truthy(ajuste("reutilizar_copias"));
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
    exporter::ExportSummary info = exporter::write_premiere_xml(view, x, fps, seq);
    std::optional<std::string> f = core::splitext(x).first + ".fcpxml";
    try {
      if (core::truthy(ajuste("crear_fcpxml"))) exporter::write_fcpxml(view, *f, fps, seq);
      else f.reset();
    } catch (...) {
      log_failure("FCPXML", std::current_exception());
      f.reset();
      // The user asked for it: a timeline missing without a word would be
      // looked for in the folder.
      res.warnings.push_back("No se ha podido guardar el FCPXML (Final Cut Pro): " +
                             error_text(std::current_exception()) + ". El XML de Premiere sí se ha guardado.");
    }
    bool report_ok = true;
    try {
      exporter::write_report(view, c);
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
    out["xml"] = x;
    out["xml_name"] = core::basename(x);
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
    {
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
      if (core::truthy(ajuste("abrir_al_terminar"))) runner_hooks().reveal(x);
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
  }
  std::string destino = _REQ.destino;
  auto body = [ev, runner = std::move(runner), destino] {
    _DEST.d = destino;
    // Every probe and read the tool makes on this thread gives way to the
    // cancel, also those that take no token of their own.
    const media::AvStopScope alto([ev] { return ev.cancelled(); });
    // And so does every network request it makes on this thread.
    const core::https::AltoScope red([ev] { return ev.cancelled(); });
    try {
      json r = runner(ev);
      std::lock_guard<std::mutex> g(LOCK);
      TOOL.result = std::move(r);
      TOOL.progress = 1.0;
      TOOL.message = "Hecho.";
    } catch (FalloEnArchivo& f) {
      log_failure("tool (" + f.archivo + ")", f.causa);
      // Some failures name their file already ("A001.MP4: el archivo está vacío.").
      std::string texto = error_text(f.causa);
      if (texto.rfind(f.archivo + ": ", 0) != 0) texto = core::motivo_de_archivo(f.archivo, texto);
      std::lock_guard<std::mutex> g(LOCK);
      TOOL.error = std::move(texto);
      TOOL.message = "Algo ha fallado.";
      TOOL.result = std::move(f.hecho);
    } catch (...) {
      auto e = std::current_exception();
      if (es_cancelacion(e)) {
        std::lock_guard<std::mutex> g(LOCK);
        TOOL.message = "Cancelado.";
        TOOL.progress = 0.0;
      } else {
        log_failure("tool", e);
        std::lock_guard<std::mutex> g(LOCK);
        TOOL.error = error_text(e);
        TOOL.message = "Algo ha fallado.";
      }
    }
    std::lock_guard<std::mutex> g(LOCK);
    TOOL.running = false;
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    // A worker that never starts must not keep the slot busy for the life of the process.
    std::lock_guard<std::mutex> g(LOCK);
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
    std::optional<core::CancelToken> tool;
    {
      std::lock_guard<std::mutex> g(LOCK);
      if (!STATE.running && !TOOL.running) return true;
      if (STATE.running) sync = STATE.job;
      if (TOOL.running) tool = TOOL.cancel;
    }
    // Asked again on every look: a job that was still starting at the first
    // one has published its handle by now.
    if (sync) sync->cancel();
    if (tool) tool->cancel();
    if (std::chrono::steady_clock::now() >= hasta) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace korrelhaven
