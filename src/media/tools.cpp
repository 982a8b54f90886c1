#include "media/tools.h"

#include <unistd.h>

#include <atomic>

#include "core/subprocess.h"

namespace media {

namespace {

// -1: not forced; 0/1: forced value.
std::atomic<int> g_forced_av{-1};
std::atomic<int> g_forced_compilado{-1};

}  // namespace

bool HAVE_AV() {
  int f = g_forced_av.load(std::memory_order_acquire);
  // The libraries are linked into the program; only a test forces the programs.
  return f >= 0 ? f == 1 : true;
}

std::string AV_ERROR() {
  int f = g_forced_av.load(std::memory_order_acquire);
  return f == 0 ? "RuntimeError: bibliotecas FFmpeg desactivadas por la prueba" : "";
}

bool COMPILADO() {
  int f = g_forced_compilado.load(std::memory_order_acquire);
  return f >= 0 ? f == 1 : HAVE_AV();
}

void set_backend_for_tests(bool use_av, std::optional<bool> compilado) {
  g_forced_av.store(use_av ? 1 : 0, std::memory_order_release);
  g_forced_compilado.store(compilado ? (*compilado ? 1 : 0) : -1, std::memory_order_release);
}

void reset_backend_for_tests() {
  g_forced_av.store(-1, std::memory_order_release);
  g_forced_compilado.store(-1, std::memory_order_release);
}

std::optional<std::string> find_tool(const std::string& name,
                                     const std::vector<std::string>& fixed_folders) {
  for (const auto& dir : fixed_folders) {
    std::string p = dir + "/" + name;
    // Only the execute permission counts here, as the system's access check gives it.
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return core::which(name);
}

std::optional<std::string> find_tool(const std::string& name) {
  static const std::vector<std::string> kFixed = {"/opt/homebrew/bin", "/usr/local/bin",
                                                  "/usr/bin"};
  return find_tool(name, kFixed);
}

bool tools_ok(const std::optional<std::string>& ffmpeg,
              const std::optional<std::string>& ffprobe) {
  if (COMPILADO()) return HAVE_AV();
  if (HAVE_AV()) return true;
  return ffmpeg && !ffmpeg->empty() && ffprobe && !ffprobe->empty();
}

}  // namespace media
