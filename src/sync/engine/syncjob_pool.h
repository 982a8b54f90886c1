#pragma once
// The two ways the job's stages run their items on a pool. Items are handed
// out in index order as threads become free.
//
// - Ordered (the scan): results are taken in index order; once the item
//   being waited for has failed, no further item starts, the running ones
//   finish and that failure is raised. Later failures are never seen first.
// - Complete (the analysis and the matching): every item runs; the first
//   failure in completion order is raised after the last item has finished.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace engine::syncjob_pool {

template <class T>
std::vector<T> run_ordered(std::size_t n, int workers, const std::function<T(std::size_t)>& fn) {
  std::vector<std::optional<T>> out(n);
  std::vector<std::exception_ptr> err(n);
  std::vector<char> done(n, 0);
  std::mutex m;
  std::condition_variable cv;
  std::size_t next = 0;
  bool stop = false;
  auto loop = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> g(m);
        if (stop || next >= n) return;
        i = next++;
      }
      std::optional<T> r;
      std::exception_ptr e;
      try {
        r.emplace(fn(i));
      } catch (...) {
        e = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> g(m);
        out[i] = std::move(r);
        err[i] = e;
        done[i] = 1;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> ts;
  std::size_t nt = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, workers)));
  ts.reserve(nt);
  for (std::size_t w = 0; w < nt; ++w) ts.emplace_back(loop);
  std::exception_ptr failure;
  for (std::size_t i = 0; i < n; ++i) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done[i] != 0; });
    if (err[i]) {
      failure = err[i];
      stop = true;
      break;
    }
  }
  for (auto& t : ts) t.join();
  if (failure) std::rethrow_exception(failure);
  std::vector<T> res;
  res.reserve(n);
  for (auto& o : out) res.push_back(std::move(*o));
  return res;
}

inline void run_complete(std::size_t n, int workers, const std::function<void(std::size_t)>& fn) {
  std::mutex m;
  std::size_t next = 0;
  std::exception_ptr first;
  auto loop = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> g(m);
        if (next >= n) return;
        i = next++;
      }
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> g(m);
        if (!first) first = std::current_exception();
      }
    }
  };
  std::vector<std::thread> ts;
  std::size_t nt = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, workers)));
  ts.reserve(nt);
  for (std::size_t w = 0; w < nt; ++w) ts.emplace_back(loop);
  for (auto& t : ts) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace engine::syncjob_pool
