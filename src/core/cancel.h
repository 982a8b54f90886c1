#pragma once
// Cooperative cancellation: a shared flag that long work polls between items.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace core {

class CancelToken {
 public:
  CancelToken() : s_(std::make_shared<State>()) {}
  void cancel() const {
    {
      std::lock_guard<std::mutex> g(s_->m);
      s_->flag.store(true);
    }
    s_->cv.notify_all();
  }
  bool cancelled() const { return s_->flag.load(std::memory_order_relaxed); }
  // Sleeps up to d; returns true when cancelled meanwhile.
  template <class Rep, class Per>
  bool wait_for(std::chrono::duration<Rep, Per> d) const {
    std::unique_lock<std::mutex> l(s_->m);
    return s_->cv.wait_for(l, d, [&] { return s_->flag.load(); });
  }

 private:
  struct State {
    std::atomic<bool> flag{false};
    std::mutex m;
    std::condition_variable cv;
  };
  std::shared_ptr<State> s_;
};

// Work given up because its job was cancelled. Each tool's own cancellation
// derives from it, so the tool slot knows any of them by this one type. Its
// text is empty: the slot words the message ("Cancelado."), not the tool.
class Cancelacion : public std::runtime_error {
 public:
  Cancelacion() : std::runtime_error("") {}
};

}  // namespace core
