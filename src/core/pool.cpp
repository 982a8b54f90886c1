/*
 * Spreads the indices over threads through a shared atomic counter: each thread takes the next one
 * when it is free, so uneven items balance out.
 */
#include "core/pool.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

void parallel_for(std::size_t n, unsigned workers, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (workers < 1) workers = 1;
  if (workers > n) workers = static_cast<unsigned>(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex m;
  auto work = [&] {
    for (;;) {
      if (failed.load()) return;
      std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> g(m);
        if (!first) first = std::current_exception();
        // Checked before an index is taken, so calls already running on other threads still
        // finish.
        failed.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> ts;
  // Starts at 1 because the calling thread is itself a worker, which also means one worker starts
  // no thread.
  for (unsigned w = 1; w < workers; ++w) ts.emplace_back(work);
  work();
  for (auto& t : ts) t.join();
  if (first) std::rethrow_exception(first);
}

unsigned default_workers() {
  unsigned c = std::thread::hardware_concurrency();
  if (c == 0) return 4;
  return std::max(2u, std::min(6u, c));
}

}  // namespace core
