#pragma once
// A writer killed mid-write, the way kill -9 or a power cut stops it: the
// real writer code runs in a child process, which tells the parent over a
// pipe once it reaches the chosen point (its files exist) and waits there to
// be killed with SIGKILL. Nothing depends on timing.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kh_test {

// The child's side of the pipe: it has reached its point, and stays there
// until it is killed.
[[noreturn]] inline void avisar_y_esperar(int w) {
  const char c = 'x';
  (void)::write(w, &c, 1);
  for (;;) ::pause();
}

// The parent's side: true when the child said it reached its point (false
// when it ended first). Closes the pipe's end.
inline bool llego(int r) {
  char c = 0;
  ssize_t n;
  do n = ::read(r, &c, 1);
  while (n < 0 && errno == EINTR);
  ::close(r);
  return n == 1 && c == 'x';
}

// Waits until no process holds the lock on `path` (a file or a folder) and
// says whether it got there. A killed holder's lock goes only when the kernel
// has closed the last descriptor that shares it, which on a loaded machine
// can be after its killer went on: a forked child that had not yet closed its
// copy, or one that is still dying. The lock is tried and let go at once,
// never kept.
inline bool esperar_cerrojo_libre(const std::string& path) {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool libre = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);  // lets go of the lock if it was taken
    if (libre) return true;
    if (std::chrono::steady_clock::now() > limite) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The lines a child wrote on a pipe before it died (what it made there, for
// the parent to look at), read to the end; closes the pipe's end `r`, whose
// other end the parent must have closed already.
inline std::vector<std::string> lineas_del_tubo(int r) {
  std::string texto;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(r, buf, sizeof buf)) > 0) texto.append(buf, static_cast<std::size_t>(n));
  ::close(r);
  std::vector<std::string> lineas;
  std::istringstream in(texto);
  for (std::string l; std::getline(in, l);) lineas.push_back(l);
  return lineas;
}

// Runs trabajo(aqui) in a child process; `aqui` is the point where the child
// dies. True when the child reached it and was killed there.
inline bool matar_a_mitad(const std::function<void(const std::function<void()>& aqui)>& trabajo) {
  int p[2];
  if (::pipe(p) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(p[0]);
    const int w = p[1];
    try {
      trabajo([w] { avisar_y_esperar(w); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "matar_a_mitad: %s\n", e.what());
    } catch (...) {
    }
    ::_exit(1);  // never reached the point: the parent reads no 'x'
  }
  ::close(p[1]);
  const bool alli = llego(p[0]);
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return alli && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}

// A child process that holds what `tomar` takes (a writer's open files and
// their locks) until the object goes: then it is killed.
struct ProcesoVivo {
  pid_t pid = -1;
  // True once the child has taken what it holds.
  bool listo = false;
  explicit ProcesoVivo(const std::function<void()>& tomar) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      try {
        tomar();
        avisar_y_esperar(p[1]);
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(p[1]);
    listo = llego(p[0]);
  }
  // Kills it now (what it held is then a dead process's).
  void matar() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ProcesoVivo() { matar(); }
  ProcesoVivo(const ProcesoVivo&) = delete;
  ProcesoVivo& operator=(const ProcesoVivo&) = delete;
};

}  // namespace kh_test
