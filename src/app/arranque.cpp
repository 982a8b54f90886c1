#include "app/arranque.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/ajustes.h"
#include "app/http/handler.h"
#include "app/log.h"
#include "app/records.h"
#include "app/rutas.h"
#include "core/paths.h"
#include "diagnostics/pruebas.h"
#include "platform/programs.h"
#include "platform/window.h"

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

// Whether AI separation can run here. The downloadable AI module does not
// exist on this system, so the answer is always no.
void _comprobar_separacion() { SEPARACION.set(false); }

}  // namespace

[[noreturn]] void salir(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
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

bool _run_window(const std::string& url, bool navegador, bool autoprueba) {
  if (navegador) return false;
  std::string why;
  if (!platform::WebWindow::load(&why)) {
    std::cerr << "No se puede abrir la ventana: " << why << std::endl;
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
      bool listo = false;
      for (int i = 0; i < 40 && !listo; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto t = platform::WebWindow::eval(
            "(function(){var e=document.getElementById('estado');return e?(e.innerText||''):'';})()", 5);
        listo = t && !t->empty() && t->find(kComprobando) == std::string::npos;
      }
      std::printf("VENTANA: %s\n", listo ? "OK" : "FALLO");
      salir(listo ? 0 : 3);
    };
  }
  platform::WebWindow::run(p, al_abrir);
  return true;
}

int main_korrelhaven(const std::vector<std::string>& args) {
  if (has(args, "--actualizar-prueba")) {
    std::cerr << "La prueba de actualización aún no está disponible en esta versión." << std::endl;
    return 1;
  }
  if (has(args, "--pruebas")) {
    try {
      return pruebas::main(args);
    } catch (const std::exception& e) {
      std::cerr << "Error en la batería de pruebas: " << e.what() << std::endl;
      return 1;
    }
  }
  if (has(args, "--autoprueba")) {
    std::cerr << "La autoprueba aún no está disponible en esta versión." << std::endl;
    return 1;
  }
  bool autoprueba_ventana = has(args, "--autoprueba-ventana");
  bool navegador = has(args, "--navegador");
  bool no_browser = has(args, "--no-browser");
  inicializar_o_salir();
  if (!autoprueba_ventana) setup_log();
  std::thread([] { _safe(_comprobar_separacion); }).detach();
  raise_file_limit();
  bool window_mode = !navegador && !no_browser;

  static http::Handler* handler = new http::Handler(entorno_http());
  static http::Server* server = new http::Server([](const http::Request& r, http::Responder& o) { handler->handle(r, o); });
  server->on_error = [](const std::string& m) { std::cerr << m << std::endl; };
  if (!bind_server(*server, window_mode, PORT, SP_PUERTO_RESERVADO)) {
    std::cerr << "No se pudo abrir ningún puerto en 127.0.0.1" << std::endl;
    return 1;
  }
  int port = server->port();
  std::string link = "http://127.0.0.1:" + std::to_string(port) + "/entrar?c=" + ENTRADA.c;
  server->start();
  std::printf("Velmorante en http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);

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
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(15));
      bool running;
      {
        std::lock_guard<std::mutex> g(LOCK);
        running = STATE.running;
      }
      if (ocioso(ahora(), STATE.last_ping.load(), running, IDLE_EXIT)) salir(0);
    }
  }).detach();
  if (!no_browser) platform::open_in_browser(link);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace korrelhaven
