#pragma once
// How long pieces of work are spread over threads by the code that owns
// them (a stage's worker pool) without the work knowing about pools.
#include <cstddef>
#include <functional>

namespace align {

// Runs fn(i) for every i in [0, n), in any order and possibly on several
// threads at once, and returns when all have run; a failure of fn is raised.
using BlockRunner =
    std::function<void(std::size_t n, const std::function<void(std::size_t)>& fn)>;

}  // namespace align
