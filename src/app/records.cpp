#include "app/records.h"

#include <unistd.h>

#include <openssl/rand.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "app/certificados.h"
#include "core/numeric.h"
#include "core/paths.h"

namespace korrelhaven {

// Definitions in the initialisation order (one translation unit, so this
// order is also the order of their construction).
std::string HERE;
int PORT = PORT_DEFECTO;
int SP_PUERTO_RESERVADO = SP_PUERTO_DEFECTO;
std::string TOKEN;
Entrada ENTRADA;
Window WINDOW;
SyncState STATE;
std::mutex LOCK;
ToolState TOOL;
LastSync LAST;
thread_local DestLocal _DEST;
thread_local ReqLocal _REQ;
Separacion SEPARACION;
std::mutex VALORA_LOCK;
Valora VALORA;

StageSpan stage_span(const std::string& stage) {
  for (const auto& [k, v] : STAGES)
    if (k == stage) return v;
  return {0.0, 1.0};
}

std::optional<std::string> getenv_real(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {


std::string py_repr(const std::string& s) {
  // Close enough to Python's repr() of a text for an error message.
  std::string out = "'";
  for (unsigned char c : s) {
    if (c == '\'' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "'";
}

std::string base64url(const unsigned char* p, std::size_t n) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += A[(v >> 18) & 63]; out += A[(v >> 12) & 63]; out += A[(v >> 6) & 63]; out += A[v & 63];
  }
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += A[(v >> 18) & 63]; out += A[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += A[(v >> 18) & 63]; out += A[(v >> 12) & 63]; out += A[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::optional<int> parse_int(const std::string& s) {
  auto v = core::parse_py_int(s);
  if (!v || *v > INT_MAX || *v < INT_MIN) return std::nullopt;
  return static_cast<int>(*v);
}

std::string token_aleatorio() {
  unsigned char buf[18];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no hay fuente aleatoria segura");
  return base64url(buf, sizeof buf);
}

EntornoResultado leer_entorno(const GetEnv& env) {
  EntornoResultado r;
  try {
    Entorno e;
    auto puerto = [&](const char* name, int def, int& out) -> bool {
      auto v = env(name);
      if (!v) { out = def; return true; }
      auto n = parse_int(*v);
      if (!n) {
        r.error = std::string(name) + ": invalid literal for int() with base 10: " + py_repr(*v);
        return false;
      }
      out = *n;
      return true;
    };
    if (!puerto("KORRELHAVEN_PORT", PORT_DEFECTO, e.port)) return r;
    if (!puerto("KORRELHAVEN_SPOTIFY_PORT", SP_PUERTO_DEFECTO, e.sp_port)) return r;
    auto t = env("KORRELHAVEN_TOKEN");
    e.token = (t && !t->empty()) ? *t : token_aleatorio();
    e.entrada = token_aleatorio();
    r.valor = std::move(e);
  } catch (const std::exception& ex) {
    r.valor.reset();
    r.error = ex.what();
  }
  return r;
}

std::string carpeta_programa() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return core::dirname(std::string(buf, static_cast<std::size_t>(n)));
}

double ahora() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> inicializar(const GetEnv& env) {
  // 1. HERE.
  HERE = carpeta_programa();
  // 2. The program's parts: the HTTPS trust set-up runs before anything can
  //    open a connection. (`llavero` and `version` need no set-up.)
  certificados::inicializar();
  // 3-4. Ports, then TOKEN, then the entry code, each from its own draw.
  auto r = leer_entorno(env);
  if (!r.valor) return r.error;
  PORT = r.valor->port;
  SP_PUERTO_RESERVADO = r.valor->sp_port;
  TOKEN = r.valor->token;
  ENTRADA.c = r.valor->entrada;
  // 5. The records already hold their initial values; the idle time counts
  //    from here.
  STATE.last_ping.store(ahora());
  return std::nullopt;
}

void inicializar_o_salir() {
  auto err = inicializar();
  if (err) {
    std::fprintf(stderr, "%s\n", err->c_str());
    std::fflush(stderr);
    std::exit(1);
  }
}

bool iniciar_sync() {
  std::lock_guard<std::mutex> g(LOCK);
  if (STATE.running) return false;
  STATE.running = true;
  STATE.progress = 0.0;
  STATE.message = "Empezando…";
  STATE.error.reset();
  STATE.result = nullptr;
  return true;
}

namespace {
json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
}  // namespace

json estado_sync() {
  std::lock_guard<std::mutex> g(LOCK);
  json o = json::object();
  o["running"] = STATE.running;
  o["progress"] = STATE.progress;
  o["message"] = STATE.message;
  o["error"] = opt_text(STATE.error);
  o["result"] = STATE.result;
  if (STATE.cerrando) o["cerrando"] = true;
  return o;
}

json estado_tool() {
  std::lock_guard<std::mutex> g(LOCK);
  json o = json::object();
  o["running"] = TOOL.running;
  o["kind"] = TOOL.kind;
  o["progress"] = TOOL.progress;
  o["message"] = TOOL.message;
  o["error"] = opt_text(TOOL.error);
  o["result"] = TOOL.result;
  // So that a page opened again shows what the running job works on.
  if (!TOOL.archivos.empty()) o["archivos"] = TOOL.archivos;
  if (STATE.cerrando) o["cerrando"] = true;
  return o;
}

void ProducedFiles::insert(const std::string& p) {
  exact_.insert(p);
  norm_.insert(core::abspath(p));
}

void registrar_salidas(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> g(LOCK);
  for (const auto& p : paths) STATE.outputs.insert(p);
}

bool es_salida(const std::string& path) {
  std::lock_guard<std::mutex> g(LOCK);
  return STATE.outputs.count(path) > 0;
}

}  // namespace korrelhaven
