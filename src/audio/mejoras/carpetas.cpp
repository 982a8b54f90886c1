/*
 * Makes a job's output folders and the prefix of its work files.
 */
#include "audio/mejoras/carpetas.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/paths.h"

namespace mejoras {

core::ResultFolder crear_carpetas(const std::string& dir) { return core::ResultFolder(dir); }

std::string sello_trabajo() {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The remainder wraps after 10^9 ms, about 11.6 days; the pid separates processes running at
  // once.
  return std::to_string(::getpid()) + "_" + std::to_string(ms % 1000000000LL);
}

}  // namespace mejoras
