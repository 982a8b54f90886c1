#pragma once
// The sync job runner and the single tool-job slot.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/pytext.h"
#include "media/media_files.h"

namespace engine {
class SyncJob;
}

namespace korrelhaven {

using json = core::json;

// Overall progress of a stage's fraction through STAGES, into STATE.
void set_progress(const std::string& stage, double frac, const std::string& msg);

// (xmeml timeline, sync report) for a wedding whose sources lie in `folder`.
std::pair<std::string, std::string> output_paths(const std::string& folder, const std::string& name);

// What run_job needs of the outside world; tests replace parts of it.
struct RunnerHooks {
  // Makes the job; the default builds an engine::SyncJob over the sources.
  std::function<std::shared_ptr<engine::SyncJob>(const media::SourcesList&, const std::string& fps)> make_job;
  // Runs the job (default: job.run(drift_dir)).
  std::function<void(engine::SyncJob&, const std::optional<std::string>& drift_dir)> run;
  std::function<void(const std::string&)> reveal;
};
RunnerHooks& runner_hooks();

// One synchronisation from start to end on the calling (worker) thread; every
// outcome is reported through STATE. `no_leidos` names the files the user
// added that could not even be listed, for the result to name them too.
void run_job(const media::SourcesList& sources, const std::string& fps, const std::string& name,
             bool drift = true, const std::string& destino = "",
             const std::vector<std::string>& no_leidos = {});

// The text of a failure for the page, in the user's words, chosen by the
// failure's type: the sentence of a failure that carries one, of an errno
// value or of a lack of memory; the program's own failures (runtime errors
// and refused values, which it words in Spanish) as they are; a general
// sentence for the library's own faults, whose text is for the log only.
std::string error_text(std::exception_ptr e);

// ---------------------------------------------------------------- tool slot
using ToolRunner = std::function<json(const core::CancelToken&)>;
// Refuses with "Espera a que termine lo que está en marcha." (a value error)
// while a tool job or a synchronisation runs; otherwise fills TOOL and runs the
// runner on a background thread with the task's results folder.
// `archivos`: the files the job works on, answered with its status.
void _start_tool(const std::string& kind, ToolRunner runner, std::vector<std::string> archivos = {});
// The paths of a list of chosen items ({"path": …}).
std::vector<std::string> rutas_de(const json& items);
void _tool_progress(double frac, const std::string& msg);
// Whether an exception is one of the tools' cancellation errors.
bool es_cancelacion(std::exception_ptr e);

// Cancels the running tool job (the page's cancel). A job that has not ended
// two seconds later is let go: the slot shows it cancelled (saying which of
// its files does not answer, when one does not) and takes the next job, and
// its thread, when it comes back, writes nothing more into the slot and
// removes what it half wrote, as on any cancel.
void cancelar_herramienta();

// Before the process ends: cancels the running synchronisation and tool job
// and waits until both have ended, so that their writers remove what they had
// half written; a tool job let go on a file that does not answer is not
// waited for. Gives up after `limite_s` seconds; true when nothing runs.
bool terminar_trabajos(double limite_s = 30.0);

// A job over several files that failed at one of them: the page shows the
// failure after the file's name, and what the files before it produced as the
// job's result, linked as on success (`hecho` null when nothing was produced).
class FalloEnArchivo : public std::exception {
 public:
  FalloEnArchivo(std::string archivo, std::exception_ptr causa, json hecho)
      : archivo(std::move(archivo)), causa(std::move(causa)), hecho(std::move(hecho)) {}
  const char* what() const noexcept override { return archivo.c_str(); }
  std::string archivo;       // the file's name, as the user knows it
  std::exception_ptr causa;  // never a cancellation
  json hecho;
};

}  // namespace korrelhaven
