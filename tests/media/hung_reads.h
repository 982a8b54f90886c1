#pragma once
// Reads that never return, made through the seam of the media input layer:
// the reads of files whose path contains a marker block (those that reach a
// given byte) until the object goes, like a file on a hung network share. Other files
// are read as usual. Also shortens the stall limit for the object's life.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "media/av_input.h"

namespace hung_reads {

class HungReads {
 public:
  explicit HungReads(std::string marker, int64_t from = 0, std::optional<double> stall_limit_s = std::nullopt)
      : s_(std::make_shared<State>()) {
    auto s = s_;
    media::av_input_testing::set_read(
        [s, marker = std::move(marker), from](const std::string& path, int64_t pos, uint8_t*,
                                               int size) -> std::optional<long> {
          if (path.find(marker) == std::string::npos || pos + size <= from) return std::nullopt;
          std::unique_lock<std::mutex> l(s->m);
          ++s->entered;
          s->cv.notify_all();
          s->cv.wait(l, [&] { return s->released; });
          return -EIO;
        });
    media::av_input_testing::set_stall_limit(stall_limit_s);
  }
  ~HungReads() {
    media::av_input_testing::set_read(nullptr);
    media::av_input_testing::set_stall_limit(std::nullopt);
    std::lock_guard<std::mutex> g(s_->m);
    s_->released = true;
    s_->cv.notify_all();
  }
  HungReads(const HungReads&) = delete;
  HungReads& operator=(const HungReads&) = delete;

  // Waits (at most `limit`, a guard against a test that would hang) until a
  // read is blocked.
  bool wait_entered(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(s_->m);
    return s_->cv.wait_for(l, limit, [&] { return s_->entered > 0; });
  }
  int entered() {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->entered;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace hung_reads
