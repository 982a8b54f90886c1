#pragma once
// Work that may touch a disk that stopped answering (a network or FUSE share
// whose server went away). A thread caught there waits in the kernel where
// no cancel, signal or exit reaches it, so such work runs on a thread of its
// own that the caller waits for only so long: a thread that never comes back
// is left behind and holds nothing but itself.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/reasons.h"

namespace korrelhaven {

// What the user reads about a file that does not answer, naming it.
inline std::string motivo_sin_respuesta(const std::string& path) {
  return core::motivo_de_archivo(path, "El disco o la carpeta compartida donde está ha dejado de responder.");
}

// How long a look at a file the user chose (whether it exists) may take
// before the file counts as not answering.
inline constexpr double ESPERA_DISCO_S = 5.0;

// Runs `f` on a thread of its own and waits at most `limite_s` seconds for
// it: its value, or none when it did not end in time (the thread goes on
// alone and its outcome is dropped). What `f` throws is thrown here. `f`
// runs without the caller's thread-local state and must own what it uses.
template <class F>
std::optional<std::invoke_result_t<F>> a_tiempo(F f, double limite_s) {
  using R = std::invoke_result_t<F>;
  struct Estado {
    std::mutex m;
    std::condition_variable cv;
    bool hecho = false;
    std::optional<R> valor;
    std::exception_ptr error;
  };
  auto e = std::make_shared<Estado>();
  std::thread([e, f = std::move(f)]() mutable {
    std::optional<R> v;
    std::exception_ptr x;
    try {
      v.emplace(f());
    } catch (...) {
      x = std::current_exception();
    }
    std::lock_guard<std::mutex> g(e->m);
    e->valor = std::move(v);
    e->error = x;
    e->hecho = true;
    e->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(e->m);
  if (!e->cv.wait_for(l, std::chrono::duration<double>(limite_s), [&] { return e->hecho; })) return std::nullopt;
  if (e->error) std::rethrow_exception(e->error);
  return std::move(e->valor);
}

// The type of what `path` names (S_IFREG, S_IFDIR…; 0 when nothing is
// there, links followed), or none when its disk did not answer in time.
inline std::optional<mode_t> tipo_a_tiempo(const std::string& path, double limite_s = ESPERA_DISCO_S) {
  if (path.empty()) return mode_t{0};
  return a_tiempo(
      [path] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<mode_t>(st.st_mode & S_IFMT) : mode_t{0};
      },
      limite_s);
}

}  // namespace korrelhaven
