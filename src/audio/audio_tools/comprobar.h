#pragma once
// A long analysis calls its caller back now and then, so a cancelled job
// gives it up there: the callback throws (the job's own cancellation), and
// the analysis passes that on untouched. An empty one is never called.
#include <cstddef>
#include <functional>

namespace audio_tools {

using Comprobar = std::function<void()>;

// Items of a loop between two calls: a few milliseconds of work at most.
inline constexpr std::size_t CADA_COMPROBAR = 512;

// Calls c on every CADA_COMPROBAR-th item i (item 0 included).
inline void comprobar_cada(const Comprobar& c, std::size_t i) {
  if (c && i % CADA_COMPROBAR == 0) c();
}

}  // namespace audio_tools
