#pragma once
// Process records, tables and constants of the application core.
//
// Every record is one object for the life of the process: its fields change, the
// record itself is never replaced, so a reference taken once stays valid.
//
// Lock discipline: `LOCK` (not re-entrant) guards every field of `STATE` except
// `last_ping`, every field of `TOOL`, every field of `LAST` and `STATE.outputs`.
// Every read, copy, update or membership test of these holds it, and it is held
// only for that short access: no job's work, file operation, dialog or wait runs
// under it. `STATE.last_ping`, `SEPARACION` and `ENTRADA.usada` are atomics read
// and written without `LOCK`. `TOKEN`, `COOKIE`, `PORT`, `SP_PUERTO_RESERVADO`,
// `IDLE_EXIT`, `HERE` and `ENTRADA.c` are fixed by `inicializar` before any other
// thread starts and read without a lock afterwards.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/pytext.h"

namespace korrelhaven {

using json = core::json;

// What POST "/api/cancel" needs of the running synchronisation job. The sync
// runner wraps its `engine::SyncJob` in one of these when it publishes the job.
class CancellableJob {
 public:
  virtual ~CancellableJob() = default;
  virtual void cancel() = 0;
};

// ---------------------------------------------------------------- produced files
// Every path the process produced, as recorded, and its absolute normalised
// form: the reveal route compares the exact text, the file stream the
// normalised one, each in one look-up.
class ProducedFiles {
 public:
  void insert(const std::string& p);
  std::size_t count(const std::string& exact) const { return exact_.count(exact); }
  bool contains_normalised(const std::string& abs_path) const { return norm_.count(abs_path) > 0; }
  bool empty() const { return exact_.empty(); }
  std::size_t size() const { return exact_.size(); }
  void clear() {
    exact_.clear();
    norm_.clear();
  }
  auto begin() const { return exact_.begin(); }
  auto end() const { return exact_.end(); }
  bool operator==(const std::set<std::string>& other) const { return exact_ == other; }

 private:
  std::set<std::string> exact_;
  std::set<std::string> norm_;
};

// ---------------------------------------------------------------- STATE
struct SyncState {
  // Guarded by LOCK.
  std::shared_ptr<CancellableJob> job;  // the running job, or none
  bool running = false;
  double progress = 0.0;
  std::string message;
  std::optional<std::string> error;
  json result = nullptr;                // SyncOutcome, or null for none
  ProducedFiles outputs;                // produced-files set: only grows
  // The process is ending: a job stopped from now on was stopped by that, and
  // both statuses say so, so that a page that gets no answer after it knows why.
  bool cerrando = false;

  // Not guarded: POST "/api/ping" writes it, the idle watchdog reads it.
  std::atomic<double> last_ping{0.0};
};

// ---------------------------------------------------------------- TOOL
struct ToolState {  // guarded by LOCK
  bool running = false;
  std::string kind;
  double progress = 0.0;
  std::string message;
  std::optional<std::string> error;
  json result = nullptr;                     // ToolResult, or null for none
  std::optional<core::CancelToken> cancel;   // event of the running or last job
  std::vector<std::string> archivos;         // the chosen files of the running or last job
  // Which job the slot holds; changes when a job starts and when a cancelled
  // job that does not end is let go, so that such a job writes nothing more.
  std::uint64_t turno = 0;
};

// ---------------------------------------------------------------- LAST
struct LastSync {  // guarded by LOCK; empty until the first successful sync
  bool filled = false;
  // The finished job (offers the sync-result attributes). Its type belongs to the
  // engine; readers cast it back (std::static_pointer_cast) to what the runner stored.
  std::shared_ptr<void> job;
  std::string fps;                  // "auto" or a rate text
  std::string name;                 // the safe wedding name
  std::string xml;                  // xmeml timeline path
  std::optional<std::string> fcp;   // FCPXML path, none when none was written
  std::string dir;                  // folder of the xmeml timeline
  // Added by the tool runners for the same wedding.
  std::optional<json> musica;
  std::optional<json> canciones;
  std::optional<json> lista_canciones;
  std::optional<std::string> lista_csv;
  std::optional<std::string> lista_nombre;

  bool empty() const { return !filled; }
  void clear() { *this = LastSync{}; }
};

// ---------------------------------------------------------------- SEPARACION
// `ok`: none until the start-up availability check answers, then true or false.
class Separacion {
 public:
  std::optional<bool> ok() const {
    int v = v_.load();
    if (v < 0) return std::nullopt;
    return v == 1;
  }
  void set(std::optional<bool> ok) { v_.store(!ok ? -1 : (*ok ? 1 : 0)); }
  // Anything but true counts as not available.
  bool disponible() const { return v_.load() == 1; }

 private:
  std::atomic<int> v_{-1};
};

// ---------------------------------------------------------------- ENTRADA
struct Entrada {
  std::string c;                    // the one-time entry code, fixed at start
  std::atomic<bool> usada{false};
  // Tests the code against `usada` and sets `usada` in one atomic step: true
  // exactly once per process.
  bool usar() { return !usada.exchange(true); }
};

// ---------------------------------------------------------------- WINDOW
// Written only by the web-view window on the main thread before the page loads.
// The handles are opaque here; the window module knows their types.
struct Window {
  std::atomic<void*> webview{nullptr};
  std::atomic<void*> win{nullptr};
};

// ---------------------------------------------------------------- VALORA
struct Valora {  // guarded by VALORA_LOCK
  std::map<std::string, json> res;                       // signature -> rating record
  std::deque<std::pair<std::string, std::string>> cola;  // (path, signature)
  bool hilo = false;                                     // a worker runs
};

// ---------------------------------------------------------------- tables
struct StageSpan { double a, b; };
// Progress span of each synchronisation stage; any other stage 0..1.
StageSpan stage_span(const std::string& stage);
inline const std::vector<std::pair<std::string, StageSpan>> STAGES = {
    {"scan", {0.0, 0.05}}, {"audio", {0.05, 0.70}}, {"match", {0.70, 0.88}}, {"drift", {0.88, 0.99}}};

inline constexpr const char* COOKIE = "khk";
inline constexpr double IDLE_EXIT = 300.0;
inline constexpr int PORT_DEFECTO = 47811;
inline constexpr int SP_PUERTO_DEFECTO = 47812;

// ---------------------------------------------------------------- the records
extern std::mutex LOCK;
extern SyncState STATE;
extern ToolState TOOL;
extern LastSync LAST;
extern Separacion SEPARACION;
extern Entrada ENTRADA;
extern Window WINDOW;
extern std::mutex VALORA_LOCK;
extern Valora VALORA;

extern std::string HERE;           // folder of the program (/proc/self/exe)
extern std::string TOKEN;          // never stored, printed or logged
extern int PORT;
extern int SP_PUERTO_RESERVADO;

// Per-thread results folder chosen in the page for the current task.
// `_REQ.destino` lives on an HTTP request thread, `_DEST.d` on a worker thread;
// a thread that never set one reads "".
struct ReqLocal { std::string destino; };
struct DestLocal { std::string d; };
extern thread_local ReqLocal _REQ;
extern thread_local DestLocal _DEST;

// ---------------------------------------------------------------- initialisation
// Values read from the environment (steps 3 and 4 of the initialisation order).
struct Entorno {
  int port = PORT_DEFECTO;
  int sp_port = SP_PUERTO_DEFECTO;
  std::string token;
  std::string entrada;
};

struct EntornoResultado {
  std::optional<Entorno> valor;
  std::string error;  // set when `valor` is none: the program must end with status 1
};

using GetEnv = std::function<std::optional<std::string>(const char*)>;
// The real environment (std::getenv).
std::optional<std::string> getenv_real(const char* name);

// Python's int() of a text: surrounding blanks allowed, optional sign, digits
// with single underscores between them. None for anything else (the empty text
// included) or a value outside the range of int.
std::optional<int> parse_int(const std::string& s);

// "KORRELHAVEN_PORT" / "KORRELHAVEN_SPOTIFY_PORT": absent gives the default,
// present but not a whole number (empty included) is an error. "KORRELHAVEN_TOKEN"
// when set and not empty, else 24 random URL-safe characters; the entry code is
// drawn independently. Never throws.
EntornoResultado leer_entorno(const GetEnv& env = getenv_real);

// 18 bytes from OpenSSL's RAND_bytes as base64url without padding (24 characters).
// Throws std::runtime_error when the random source fails.
std::string token_aleatorio();

// Process initialisation, once on the main thread before any other
// thread: HERE; the HTTPS trust set-up (certificados); ports; TOKEN, then the entry
// code; `STATE.last_ping` = now. (Initialising the engine and the other modules is
// the caller's, before this.) Returns the error text when the
// environment is bad; the caller prints it to standard error and exits with 1.
std::optional<std::string> inicializar(const GetEnv& env = getenv_real);
// inicializar(), and on error: message to standard error, std::exit(1).
void inicializar_o_salir();

// Folder of /proc/self/exe ("" when it cannot be read).
std::string carpeta_programa();

// Seconds since the Unix epoch (fractional), for `last_ping`.
double ahora();

// ---------------------------------------------------------------- small locked helpers
// Starting a synchronisation (POST "/api/start"): under LOCK, refuses (false) when
// one runs; else running = true, progress 0.0, "Empezando…", no error, no result.
bool iniciar_sync();
// GET "/api/status": {running, progress, message, error, result} copied under LOCK,
// plus `cerrando: true` once the process is ending.
json estado_sync();
// GET "/api/tool_status": the same plus `kind`, copied under LOCK.
json estado_tool();
// Adds produced paths to STATE.outputs under LOCK.
void registrar_salidas(const std::vector<std::string>& paths);
// Exact-text membership test of STATE.outputs under LOCK.
bool es_salida(const std::string& path);

}  // namespace korrelhaven
