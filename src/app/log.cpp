#include "app/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include "core/paths.h"

namespace korrelhaven {

namespace {

std::string demangle(const char* n) {
  int st = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(n, nullptr, nullptr, &st), std::free);
  return (st == 0 && d) ? std::string(d.get()) : std::string(n);
}

std::string carpeta_estado() {
  const char* v = std::getenv("XDG_STATE_HOME");
  if (v && v[0] == '/') return core::normpath(v);
  const char* h = std::getenv("HOME");
  std::string home = (h && *h) ? h : "/";
  return core::join(home, ".local/state");
}

}  // namespace

std::string ruta_log() { return core::join(core::join(carpeta_estado(), "Korrelhaven"), "Korrelhaven.log"); }

namespace {

// The log file opened for appending, its folder made first; -1 when it can't be.
int abrir_log() {
  std::string ruta = ruta_log();
  std::error_code ec;
  std::filesystem::create_directories(core::dirname(ruta), ec);
  if (ec) return -1;
  return ::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

void setup_log() {
  try {
    // 1. A terminal keeps its output.
    if (::isatty(STDOUT_FILENO) == 1) return;
    // 2-4. Otherwise (missing, pipe, file) both streams go to the log file.
    int fd = abrir_log();
    if (fd < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
    if (!ok) return;
    // Line by line: each completed line reaches the file at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
  } catch (...) {
    // 5. Ignored: output stays where it was.
  }
}

void anotar_en_log(const std::string& linea) {
  try {
    int fd = abrir_log();
    if (fd < 0) return;
    std::string t = linea + "\n";
    // One write: with O_APPEND the line lands whole after whatever is there.
    ssize_t n = ::write(fd, t.data(), t.size());
    (void)n;
    ::close(fd);
  } catch (...) {
  }
}

std::string describir_excepcion(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return demangle(typeid(ex).name()) + ": " + ex.what();
  } catch (...) {
    std::type_info* t = abi::__cxa_current_exception_type();
    return t ? demangle(t->name()) : std::string("excepción desconocida");
  }
}

void _safe(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::string d = describir_excepcion(std::current_exception());
    std::fprintf(stderr, "Traceback (error en segundo plano):\n  %s\n", d.c_str());
    std::fflush(stderr);
  }
}

}  // namespace korrelhaven
