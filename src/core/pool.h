#pragma once
// A small fixed worker pool: runs fn(i) for i in [0, n) on `workers` threads.
// The first exception stops handing out new items and is rethrown.
#include <cstddef>
#include <functional>

namespace core {

void parallel_for(std::size_t n, unsigned workers, const std::function<void(std::size_t)>& fn);
// max(2, min(6, cores)), 4 when the system gives no count.
unsigned default_workers();

}  // namespace core
