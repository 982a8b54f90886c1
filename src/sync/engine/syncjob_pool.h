#pragma once
// The two ways the job's stages run their items on a pool. Items are handed
// out in index order as threads become free.
//
// - Ordered (the scan): results are taken in index order; once the item
//   being waited for has failed, no further item starts, the running ones
//   finish and that failure is raised. Later failures are never seen first.
// - Complete (the analysis and the matching): every item runs; the first
//   failure in completion order is raised after the last item has finished.
// - Shared (the drift stage): one set of threads serving batches handed in
//   by several callers at once (one per recorder being measured), so the
//   stage never runs more than its `workers` threads of work.
//
// The worker threads honour the media stop condition (AvStopScope) of the
// caller, or for the shared pool of the thread that made it.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media/av_input.h"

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
  const auto media_stop = media::AvStopScope::current();
  auto loop = [&] {
    media::AvStopScope scope(media_stop);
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
  const auto media_stop = media::AvStopScope::current();
  auto loop = [&] {
    media::AvStopScope scope(media_stop);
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

// A fixed set of worker threads for batches of items. `run` may be called
// from several threads at once; each call waits for its own batch. Batches
// are served in the order they were handed in, each one's items in index
// order. Within a batch, a failing item stops the batch from starting further
// items; once the running ones have finished, the failure of the lowest index
// is raised, which is the failure a one-by-one loop would have met first.
class SharedPool {
 public:
  explicit SharedPool(int workers) {
    const int n = std::max(1, workers);
    threads_.reserve(static_cast<std::size_t>(n));
    for (int w = 0; w < n; ++w)
      threads_.emplace_back([this, media_stop = media::AvStopScope::current()] {
        media::AvStopScope scope(media_stop);
        serve();
      });
  }
  ~SharedPool() {
    {
      std::lock_guard<std::mutex> g(m_);
      closing_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  void run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    Batch b;
    b.fn = &fn;
    b.n = n;
    std::unique_lock<std::mutex> l(m_);
    queue_.push_back(&b);
    work_.notify_all();
    b.finished.wait(l, [&] { return b.next >= b.n && b.running == 0; });
    l.unlock();
    if (b.failure) std::rethrow_exception(b.failure);
  }

 private:
  struct Batch {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t next = 0;  // set to n when the batch stops early
    std::size_t running = 0;
    std::size_t failed_at = 0;
    std::exception_ptr failure;
    std::condition_variable finished;
  };

  void serve() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      work_.wait(l, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, nothing left to hand out
      Batch* b = queue_.front();
      const std::size_t i = b->next++;
      if (b->next >= b->n) queue_.pop_front();
      ++b->running;
      l.unlock();
      std::exception_ptr e;
      try {
        (*b->fn)(i);
      } catch (...) {
        e = std::current_exception();
      }
      l.lock();
      --b->running;
      if (e) {
        if (!b->failure || i < b->failed_at) {
          b->failure = e;
          b->failed_at = i;
        }
        if (b->next < b->n) {
          b->next = b->n;
          queue_.erase(std::find(queue_.begin(), queue_.end(), b));
        }
      }
      if (b->next >= b->n && b->running == 0) b->finished.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_;
  std::deque<Batch*> queue_;  // batches with items still to hand out
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace engine::syncjob_pool
