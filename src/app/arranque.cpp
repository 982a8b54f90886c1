#include "app/arranque.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>

#include "app/actualizacion.h"
#include "app/ajustes.h"
#include "app/certificados.h"
#include "app/http/handler.h"
#include "app/ia.h"
#include "app/llavero.h"
#include "app/log.h"
#include "app/records.h"
#include "app/rutas.h"
#include "app/runner.h"
#include "app/separar.h"
#include "core/paths.h"
#include "core/reasons.h"
#include "core/work_dirs.h"
#include "diagnostics/autoprueba.h"
#include "diagnostics/pruebas.h"
#include "platform/descriptores.h"
#include "platform/programs.h"
#include "platform/window.h"
#include "update/actualizar.h"

namespace korrelhaven {

namespace {

bool has(const std::vector<std::string>& a, const std::string& f) {
  for (const auto& x : a)
    if (x == f) return true;
  return false;
}

// The page shows this word in its status element until it has talked to the
// program; the window self-test waits for it to go away.
const char* kComprobando = "Comprobando";
// What it shows when the program could not be reached.
const char* kSinConexion = "Sin conexión";

// Modes and options a user can give; anything else that looks like an option
// is a mistake, not a reason to start a server that never ends.
const char* const kOpciones[] = {"--autoprueba-ventana", "--navegador", "--no-browser"};

// The page handed to the browser in browser mode: a private file that forwards
// to the entry link, so the one-time code never shows on a command line. Its
// path lives in a fixed buffer so that a signal handler can remove it.
char g_pagina_entrada[4096];
std::atomic<bool> g_hay_pagina{false};
// Neither the window nor the browser could be opened (a machine without a
// screen): the entry link on the terminal is then the only way in.
std::atomic<bool> g_sin_navegador{false};

void quitar_pagina_entrada() {
  if (g_hay_pagina.exchange(false)) ::unlink(g_pagina_entrada);
}

// SIGTERM, SIGINT and SIGHUP (shutdown, logout, Ctrl+C) end the program the
// way its quit does, so that no job leaves its half-written files: the
// handler only passes the first one on through a pipe to a thread of its own,
// which cancels the jobs, waits a little for them and ends the process. The
// signals are handled rather than blocked for a waiting thread, because a
// blocked set would be inherited by every program we start (ffmpeg, the AI
// helper, the window's web processes), which could then never be stopped by
// them.
const int kSenales[] = {SIGTERM, SIGINT, SIGHUP};
// How long jobs get to end after such a signal: a desktop session ending
// waits only seconds before killing what is left.
constexpr double kEsperaTrasSenal = 5.0;
int g_tubo_senal = -1;
// The program's server, closed first thing on the way out; its listening
// socket also for a second signal, which ends the process at once.
std::atomic<http::Server*> g_servidor{nullptr};
std::atomic<int> g_escucha{-1};
pid_t g_pid_senales = 0;
std::atomic<int> g_senales_recibidas{0};

extern "C" void al_recibir_senal(int sig) {
  // Only async-signal-safe calls here.
  const int e = errno;
  if (::getpid() == g_pid_senales && g_senales_recibidas.fetch_add(1) == 0) {
    const unsigned char c = static_cast<unsigned char>(sig);
    if (::write(g_tubo_senal, &c, 1) == 1) {
      errno = e;
      return;
    }
  }
  // A second signal ends the process at once, by that signal; so does one
  // that reaches a child started by fork before it runs its program.
  if (::getpid() == g_pid_senales && g_hay_pagina.exchange(false)) ::unlink(g_pagina_entrada);
  if (const int fd = g_escucha.load(); ::getpid() == g_pid_senales && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = e;
}

void imprimir(const std::string& texto) {
  std::fputs(texto.c_str(), stdout);
  std::fflush(stdout);
}

// Why the program ends, in the one line the terminal (or the log) gets: a
// user who pressed Ctrl+C, or whose session ended, sees the job's fate too.
std::string linea_por_senal(int sig) {
  bool trabajo;
  {
    std::lock_guard<std::mutex> g(LOCK);
    trabajo = STATE.running || TOOL.running;
  }
  std::string l = sig == SIGINT    ? "Velmorante se cierra porque se ha pulsado Ctrl+C"
                  : sig == SIGHUP  ? "Velmorante se cierra porque se ha cerrado su terminal o la sesión"
                                   : "Velmorante se cierra porque el sistema ha pedido que termine";
  l += trabajo ? ": el trabajo en marcha se detiene y no se guarda nada a medias.\n" : ".\n";
  // The terminal has echoed "^C" without ending the line.
  if (sig == SIGINT && ::isatty(STDOUT_FILENO) == 1) l.insert(0, "\n");
  return l;
}

void atender_senales() {
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their usual effect
  g_tubo_senal = tubo[1];
  g_pid_senales = ::getpid();
  const int leer = tubo[0];
  ::fcntl(leer, F_SETFL, 0);  // the thread waits on it
  std::thread([leer] {
    unsigned char c = 0;
    ssize_t n;
    do n = ::read(leer, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return;
    imprimir(linea_por_senal(c));
    if (platform::WebWindow::open()) _safe([] { platform::WebWindow::close(); });
    salir(0, kEsperaTrasSenal);
  }).detach();
  struct sigaction sa{};
  sa.sa_handler = al_recibir_senal;
  sigemptyset(&sa.sa_mask);
  for (int s : kSenales) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  for (int s : kSenales) {
    struct sigaction antes{};
    // A signal ignored from the start (nohup) stays ignored.
    if (::sigaction(s, nullptr, &antes) == 0 && antes.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

}  // namespace

const char* const USO =
    "Uso: korrelhaven [opción]\n"
    "\n"
    "Sin opciones, Velmorante se abre en su propia ventana.\n"
    "\n"
    "  --navegador             abre Velmorante en el navegador en lugar de la ventana\n"
    "  --no-browser            solo el servidor: no abre ventana ni navegador; el enlace\n"
    "                          de entrada se muestra solo en una terminal\n"
    "  --autoprueba-ventana    comprueba que la página carga en la ventana\n"
    "                          (sale con 0 si carga, 3 si no, 4 sin ventana o sin tiempo)\n"
    "  --autoprueba [carpeta]  prueba completa con una boda sintética\n"
    "  --pruebas CASOS RESULTADOS [--larga]\n"
    "                          batería de pruebas sobre una carpeta de casos\n"
    "  --actualizar-prueba     prueba desatendida de la actualización\n"
    "  -h, --help              muestra esta ayuda\n"
    "\n"
    "Con --navegador o --no-browser, Velmorante se cierra solo cuando la página lleva\n"
    "5 minutos cerrada y no hay ningún trabajo en marcha (con --no-browser en una terminal,\n"
    "solo después de usar el enlace de entrada; sin terminal, también si nadie entra en\n"
    "5 minutos), y lo dice en la terminal y en el registro. Si no se puede abrir ni la ventana\n"
    "ni el navegador (un ordenador sin pantalla), en una terminal espera a que se use el\n"
    "enlace de entrada.\n";

std::string carpeta_autoprueba(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--autoprueba") {
      if (i + 1 < args.size()) return args[i + 1];
      break;
    }
  return core::join(core::home_dir(), "Velmorante autoprueba");
}

autoprueba::Servicios servicios_autoprueba() {
  autoprueba::Servicios s;
  s.llavero_disponible = [] { return llavero::disponible(); };
  s.llavero_guardar = [](const std::string& k, const std::string& v) { return llavero::guardar(k, v); };
  s.llavero_leer = [](const std::string& k) { return llavero::leer(k); };
  s.llavero_borrar = [](const std::string& k) { llavero::borrar(k); };
  s.certificados_comprobar = [] { return certificados::comprobar(); };
  return s;
}

int revisar_opciones(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      imprimir(USO);
      return 0;
    }
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-') continue;
    bool conocida = false;
    for (const char* o : kOpciones) conocida = conocida || a == o;
    if (!conocida) {
      std::fprintf(stderr, "Opción desconocida: %s\n\n%s", a.c_str(), USO);
      std::fflush(stderr);
      return 2;
    }
  }
  return -1;
}

namespace {

bool cifra(char c) { return c >= '0' && c <= '9'; }
bool letra_o_cifra(char c) { return cifra(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "entrar-<digits>.html", or its temporary "entrar-<digits>.html.XXXXXX".
bool nombre_de_pagina(const std::string& n) {
  const std::string_view v(n), antes = "entrar-", ext = ".html";
  if (!v.starts_with(antes)) return false;
  std::size_t i = antes.size();
  while (i < v.size() && cifra(v[i])) ++i;
  if (i == antes.size() || v.substr(i, ext.size()) != ext) return false;
  const std::string_view resto = v.substr(i + ext.size());
  return resto.empty() || (resto.size() == 7 && resto[0] == '.' &&
                           std::all_of(resto.begin() + 1, resto.end(), letra_o_cifra));
}

}  // namespace

void quitar_restos(const std::string& carpeta) {
  core::remove_stale_partials(carpeta);
  core::remove_stale_work_files(carpeta, nombre_de_pagina);
}

std::string escribir_pagina_entrada(const std::string& carpeta, const std::string& link) {
  std::string html =
      "<!doctype html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + link + "\">\n"
      "<title>Velmorante</title>\n"
      "<script>location.replace(\"" + link + "\");</script>\n"
      "</head><body style=\"background:#1d2430;color:#e8edf5;font-family:sans-serif\">\n"
      "<p>Abriendo Velmorante… Si no se abre, <a style=\"color:#e6a23c\" href=\"" + link +
      "\">entra desde aquí</a>.</p>\n</body></html>\n";
  quitar_restos(carpeta);
  std::string ruta = core::join(carpeta, "entrar-" + std::to_string(::getpid()) + ".html");
  // Created private and whole under a unique name, then renamed into place.
  std::string tmp = ruta + ".XXXXXX";
  std::vector<char> plantilla(tmp.begin(), tmp.end());
  plantilla.push_back('\0');
  int fd = ::mkostemp(plantilla.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(core::texto_del_sistema(errno, "no se pudo crear la página de entrada"));
  tmp.assign(plantilla.data());
  // Held for as long as this process lives, so that the next start can tell
  // a page left by a killed one from a running one's.
  core::hold_work_file(fd);
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t off = 0;
  while (ok && off < html.size()) {
    ssize_t n = ::write(fd, html.data() + off, html.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int e = errno;
  if (!ok || ::rename(tmp.c_str(), ruta.c_str()) != 0) {
    if (ok) e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::runtime_error(core::texto_del_sistema(e, "no se pudo escribir la página de entrada"));
  }
  // The descriptor stays open: it holds the page until the process ends.
  return ruta;
}

[[noreturn]] void salir(int code, double espera_s) {
  // Nobody is served from here on. The process may outlive its exit: a
  // thread waiting on a share that stopped answering keeps the descriptor
  // table, and so every socket and pipe left open, after exit_group.
  if (http::Server* s = g_servidor.exchange(nullptr)) {
    g_escucha.store(-1);
    s->stop();
  }
  // A job still running would leave its half-written files in the user's
  // folders: it is cancelled, and its writers remove them, before the end.
  terminar_trabajos(espera_s);
  quitar_pagina_entrada();
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  platform::cerrar_sockets_y_tuberias();
  _exit(code);
}

void raise_file_limit() {
  struct rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? 10240 : std::min<rlim_t>(rl.rlim_max, 10240);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

bool bind_server(http::Server& srv, bool window_mode, int port, int reserved) {
  std::vector<int> cands;
  if (!window_mode)
    for (int p = port; p < port + 20; ++p)
      if (p > 0 && p < 65536) cands.push_back(p);
  cands.push_back(0);
  for (int p : cands) {
    if (p == reserved) continue;
    if (p != 0) {
      if (srv.bind(static_cast<uint16_t>(p))) return true;
      continue;
    }
    // The system's choice must not be the reserved port either.
    // A new bind holds the old socket until it succeeds, so the system cannot
    // hand out the reserved port twice in a row.
    for (int tries = 0; tries < 16; ++tries) {
      if (!srv.bind(0)) return false;
      if (srv.port() != reserved) return true;
    }
    return false;
  }
  return false;
}

bool ocioso(double now, double last_ping, bool sync_running, double idle) {
  return !sync_running && now - last_ping > idle;
}

bool Vigilante::revisar(double now, double last_ping, bool ocupado, bool entrada_usada) {
  if (!armado_) {
    if (!entrada_usada) return false;
    armado_ = true;
    desde_ = now;
  }
  if (ocupado) {
    ocupado_ = true;
    return false;
  }
  // The first look after a job ended: the job ended no later than now.
  if (ocupado_) {
    ocupado_ = false;
    desde_ = std::max(desde_, now);
  }
  return ocioso(now, std::max(last_ping, desde_), false, idle_);
}

const char* const MENSAJE_CIERRE = "Velmorante se ha cerrado porque la página lleva 5 minutos cerrada.";
const char* const MENSAJE_CIERRE_SIN_NADIE = "Velmorante se ha cerrado porque nadie ha entrado en 5 minutos.";
const char* const AVISO_SIN_TERMINAL =
    "Sin terminal no se muestra el enlace de entrada: si nadie entra en 5 minutos, Velmorante se cerrará.";
const char* const MENSAJE_CIERRE_SIN_ENTRADA =
    "Velmorante se ha cerrado porque nadie ha entrado en 5 minutos (el enlace de entrada solo se muestra en una "
    "terminal).";

double segundos_inactividad(const char* valor) {
  if (valor == nullptr || *valor == '\0') return IDLE_EXIT;
  char* fin = nullptr;
  const double s = std::strtod(valor, &fin);
  if (fin == valor || *fin != '\0' || !std::isfinite(s) || s <= 0) return IDLE_EXIT;
  return s;
}

bool _run_window(const std::string& url, bool navegador, bool autoprueba) {
  if (navegador) return false;
  std::string why;
  if (!platform::WebWindow::load(&why)) {
    std::cerr << "No se puede abrir la ventana: " << why << std::endl;
    if (autoprueba) {
      // The self-test is about the window: without one it has failed, and
      // going on in the browser would leave it running for ever.
      std::printf("VENTANA: FALLO (no se puede abrir la ventana: %s)\n", why.c_str());
      salir(4);
    }
    return false;
  }
  platform::WindowParams p;
  p.url = url;
  try {
    p.storage_dir = core::join(_dir_datos(), "ventana");
  } catch (...) {
  }
  std::function<void()> al_abrir;
  if (autoprueba) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(45));
      std::printf("VENTANA: FALLO (tiempo agotado)\n");
      salir(4);
    }).detach();
    al_abrir = [] {
      // Ready only when the page talked to the program: its status element
      // has left its checking word without saying the connection failed, and
      // a request of the page with its access cookie gets through.
      const char* script =
          "(function(){var e=document.getElementById('estado');var t=e?(e.innerText||''):'';"
          "var s=0;try{var x=new XMLHttpRequest();x.open('GET','/api/status',false);x.send();s=x.status;}"
          "catch(err){}return s+'|'+t;})()";
      bool listo = false;
      for (int i = 0; i < 40 && !listo; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto r = platform::WebWindow::eval(script, 5);
        if (!r) continue;
        auto bar = r->find('|');
        std::string t = bar == std::string::npos ? "" : r->substr(bar + 1);
        listo = r->rfind("200|", 0) == 0 && !t.empty() && t.find(kComprobando) == std::string::npos &&
                t.find(kSinConexion) == std::string::npos;
      }
      if (const char* captura = std::getenv("KORRELHAVEN_CAPTURA_VENTANA"); captura && *captura)
        if (!platform::WebWindow::snapshot_png(captura, 10))
          std::fprintf(stderr, "No se pudo guardar la captura de la ventana en %s\n", captura);
      std::printf("VENTANA: %s\n", listo ? "OK" : "FALLO");
      salir(listo ? 0 : 3);
    };
  }
  platform::WebWindow::run(p, al_abrir);
  return true;
}

namespace {
// What this process writes where no mark can go is recorded in the data
// folder, and what a dead process recorded there goes (set before any job).
void anotar_en_datos() {
  try {
    core::set_work_record_dir(_dir_datos());
  } catch (const std::exception& e) {
    std::cerr << "No se pudo usar la carpeta de datos: " << e.what() << std::endl;
  }
}
}  // namespace

int main_korrelhaven(const std::vector<std::string>& args) {
  preparar_ia();
  if (has(args, "--actualizar-prueba")) {
    certificados::inicializar();
    return actualizar::prueba_cli(args);
  }
  if (has(args, "--pruebas")) {
    anotar_en_datos();
    try {
      return pruebas::main(args);
    } catch (const std::exception& e) {
      std::cerr << "Error en la batería de pruebas: " << e.what() << std::endl;
      return 1;
    }
  }
  if (has(args, "--autoprueba")) {
    anotar_en_datos();
    try {
      // The self-test reads the trust decision that the program makes at start-up.
      certificados::inicializar();
      return autoprueba::main(carpeta_autoprueba(args), servicios_autoprueba());
    } catch (const std::exception& e) {
      std::cerr << "Error en la autoprueba: " << e.what() << std::endl;
      return 1;
    }
  }
  if (int r = revisar_opciones(args); r >= 0) return r;
  atender_senales();
  bool autoprueba_ventana = has(args, "--autoprueba-ventana");
  bool navegador = has(args, "--navegador");
  bool no_browser = has(args, "--no-browser");
  inicializar_o_salir();
  if (!autoprueba_ventana) setup_log();
  // Only a terminal ever sees the entry link: the log never holds the code.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::thread([] { _safe(_comprobar_separacion); }).detach();
  raise_file_limit();
  // Work folders left by jobs of a process that crashed (held by no one:
  // those in the temporary folder, and those recorded wherever they are),
  // and what such a process was writing in the data folder.
  anotar_en_datos();
  core::remove_stale_work_dirs();
  quitar_restos(_dir_datos());
  bool window_mode = !navegador && !no_browser;

  static http::Handler* handler = new http::Handler(entorno_http());
  static http::Server* server = new http::Server([](const http::Request& r, http::Responder& o) { handler->handle(r, o); });
  server->on_error = [](const std::string& m) { std::cerr << m << std::endl; };
  if (!bind_server(*server, window_mode, PORT, SP_PUERTO_RESERVADO)) {
    std::cerr << "No se pudo abrir ningún puerto en 127.0.0.1" << std::endl;
    return 1;
  }
  int port = server->port();
  g_escucha.store(server->listen_fd());
  g_servidor.store(server);
  std::string link = "http://127.0.0.1:" + std::to_string(port) + "/entrar?c=" + ENTRADA.c;
  server->start();
  // The rest of the record may name disks that do not answer: looked at by a
  // short-lived process of its own, which nothing waits for.
  core::sweep_record_in_background();
  // On a terminal the entry link comes first: the bare address alone lets no
  // one in, so it follows only as information.
  const std::string direccion = "Velmorante en http://127.0.0.1:" + std::to_string(port) + "/";
  if (!terminal || window_mode) imprimir(direccion + "\n");

  if (window_mode) {
    bool shown = false;
    try {
      shown = _run_window(link, navegador, autoprueba_ventana);
    } catch (const std::exception& e) {
      std::cerr << "La ventana ha fallado: " << e.what() << std::endl;
      salir(1);
    }
    if (shown) salir(0);
  }
  if (terminal)
    imprimir("Para entrar, abre este enlace en el navegador (sirve una sola vez):\n    " + link + "\n" +
             (window_mode ? "" : direccion + " (esta dirección sola no deja entrar: usa el enlace de arriba)\n"));
  // Without a terminal the entry link is shown nowhere, so waiting for its
  // use would keep an unreachable server running for ever.
  const bool sin_enlace = no_browser && !terminal;
  if (sin_enlace) imprimir(std::string(AVISO_SIN_TERMINAL) + "\n");
  std::thread([esperar_entrada = no_browser && terminal, sin_enlace, terminal] {
    const double idle = segundos_inactividad(std::getenv("KORRELHAVEN_INACTIVIDAD"));
    const auto paso = std::chrono::duration<double>(std::clamp(idle / 10, 0.1, 15.0));
    Vigilante vigilante(idle, esperar_entrada);
    for (;;) {
      std::this_thread::sleep_for(paso);
      bool ocupado;
      {
        std::lock_guard<std::mutex> g(LOCK);
        ocupado = STATE.running || TOOL.running;
      }
      const bool entrada = handler->entry_used();
      // With no window or browser, a user on a terminal comes in through the
      // link printed there, as in server-only mode: whenever they do.
      if (terminal && !entrada && g_sin_navegador.load()) continue;
      if (vigilante.revisar(ahora(), STATE.last_ping.load(), ocupado, entrada)) {
        // Only a page that was ever open can have been closed.
        const char* por_que = entrada ? MENSAJE_CIERRE : terminal ? MENSAJE_CIERRE_SIN_NADIE : MENSAJE_CIERRE_SIN_ENTRADA;
        // Standard output is the terminal or, without one, the log.
        imprimir(std::string(por_que) + "\n");
        if (terminal) anotar_en_log(por_que);
        salir(0);
      }
    }
  }).detach();
  if (!no_browser) {
    std::thread([link, terminal] {
      std::string pagina;
      try {
        pagina = escribir_pagina_entrada(_dir_datos(), link);
      } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
      }
      if (!pagina.empty() && pagina.size() < sizeof g_pagina_entrada) {
        std::memcpy(g_pagina_entrada, pagina.c_str(), pagina.size() + 1);
        g_hay_pagina.store(true);
        // The page is only needed until the browser has come in through it.
        std::thread([] {
          while (g_hay_pagina.load() && !handler->entry_used())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          quitar_pagina_entrada();
        }).detach();
      }
      // xdg-open gives up within seconds when there is no browser; a browser
      // it keeps running in the foreground counts as opened.
      bool abierto = g_hay_pagina.load() && platform::open_in_browser(pagina, 10);
      if (!abierto) {
        g_sin_navegador.store(true);
        if (terminal)
          imprimir("No se ha podido abrir el navegador. Abre este enlace en él (sirve una sola vez):\n    " + link +
                   "\n");
        else
          imprimir("No se ha podido abrir el navegador.\n");
      }
    }).detach();
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace korrelhaven
