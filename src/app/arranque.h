#pragma once
// Start-up: command-line modes, the open-file limit, the server's port, the
// window or the browser, and the idle watchdog of browser mode.
#include <functional>
#include <string>
#include <vector>

#include "app/http/server.h"
#include "diagnostics/autoprueba.h"

namespace korrelhaven {

void raise_file_limit();

// Binds the server: in window mode any free port; otherwise PORT .. PORT+19,
// then any free port; the reserved callback port is never used. False when
// nothing could be bound.
bool bind_server(http::Server& srv, bool window_mode, int port, int reserved);

// Whether the idle watchdog ends the process now: no job runs and more than
// `idle` seconds have passed since `last_ping`.
bool ocioso(double now, double last_ping, bool sync_running, double idle = 300.0);

// The idle watchdog of browser and server-only modes, one look at a time. A
// running synchronisation or tool job keeps the process alive: losing a long
// job because its tab was closed would be lost work. The idle time counts from
// the later of the last ping and the end of the last job seen running; with
// `esperar_entrada` (server-only mode on a terminal) it counts only once the
// entry link has been used, so a link nobody has opened yet still works.
class Vigilante {
 public:
  Vigilante(double idle, bool esperar_entrada) : idle_(idle), armado_(!esperar_entrada) {}
  // True when the process should end now.
  bool revisar(double now, double last_ping, bool ocupado, bool entrada_usada);

 private:
  double idle_;
  bool armado_;
  bool ocupado_ = false;
  double desde_ = 0.0;
};

// What the watchdog says, on the terminal and in the log, when it ends the
// process: after the page was used, or when nobody ever came in.
extern const char* const MENSAJE_CIERRE;
extern const char* const MENSAJE_CIERRE_SIN_NADIE;
extern const char* const MENSAJE_CIERRE_SIN_ENTRADA;
// Said at start in server-only mode without a terminal: the entry link is not
// shown, and the idle exit counts from the start.
extern const char* const AVISO_SIN_TERMINAL;

// The watchdog's idle time: IDLE_EXIT, or the positive number of seconds in
// `valor` (KORRELHAVEN_INACTIVIDAD, a seam for tests).
double segundos_inactividad(const char* valor);

// Opens the window on `url` and runs it until closed (true), or answers false
// when no window can be had. With `autoprueba` the window self-test runs.
bool _run_window(const std::string& url, bool navegador, bool autoprueba);

// The self-test's folder: the argument after "--autoprueba", else
// "Velmorante autoprueba" in the home folder.
std::string carpeta_autoprueba(const std::vector<std::string>& args);

// The keychain and certificate trust of this program, as the self-test uses them.
autoprueba::Servicios servicios_autoprueba();

// The usage text of every mode, in Spanish.
extern const char* const USO;

// "--help" or "-h": the usage text on standard output, 0. Any other argument
// that starts with "-" and is not a mode of the interactive start: the usage
// text on standard error, 2. Otherwise -1: go on starting.
int revisar_opciones(const std::vector<std::string>& args);

// Removes from `carpeta` (the data folder) the partial files and forwarding
// pages that a killed process of ours left there (held by no one).
void quitar_restos(const std::string& carpeta);

// Writes the page that forwards the browser to `link` into `carpeta`, private
// (0600) and whole, as "entrar-<pid>.html", held by this process until it
// ends (quitar_restos first); its path. Throws when it cannot.
std::string escribir_pagina_entrada(const std::string& carpeta, const std::string& link);

// Cancels the running jobs and waits for them (terminar_trabajos, at most
// `espera_s` seconds), removes the forwarding page (if any), flushes both
// streams and ends the process with `code`. SIGTERM, SIGINT and SIGHUP end the
// program this way too, with a short wait; a second one ends it at once.
[[noreturn]] void salir(int code, double espera_s = 30.0);

int main_korrelhaven(const std::vector<std::string>& args);

}  // namespace korrelhaven
