#pragma once
// Work that may wait on something that never answers (a disk or network
// share whose server went away holds a thread in the kernel where no cancel,
// signal or exit reaches it): it runs on a thread of its own that the caller
// waits for only so long. A thread that never comes back is left behind and
// holds nothing but itself.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace core {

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

}  // namespace core
