#pragma once
// Helpers of the synchronisation job tests: private folders, small files,
// hand-built clip records and media made with ffmpeg/sox/espeak-ng.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/subprocess.h"
#include "sync/engine/syncjob.h"

namespace syncjob_test {

class Dir {
 public:
  Dir() : path_(core::make_temp_dir("kh-syncjob-test-")) {}
  ~Dir() { core::remove_tree(path_); }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return core::join(path_, rel); }

 private:
  std::string path_;
};

inline void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

inline void mkdirs(const std::string& p) { core::run_process({"mkdir", "-p", p}); }

// Sets HOME for the life of the object.
class HomeAs {
 public:
  explicit HomeAs(const std::string& h) {
    const char* o = std::getenv("HOME");
    had_ = o != nullptr;
    if (o) old_ = o;
    setenv("HOME", h.c_str(), 1);
  }
  ~HomeAs() {
    if (had_)
      setenv("HOME", old_.c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  bool had_ = false;
  std::string old_;
};

inline engine::ClipRecord clip(int id, double dur, std::optional<std::string> device = std::nullopt,
                               std::string group = "") {
  engine::ClipRecord c;
  c.id = id;
  c.name = "c" + std::to_string(id) + ".mp4";
  c.path = "/x/" + c.name;
  c.rel = c.name;
  c.duration = dur;
  c.device = device;
  c.is_explicit = device.has_value();
  c.group = device ? *device : (group.empty() ? c.name : group);
  c.audio = media::AudioInfo{};
  c.fp = align::Fingerprint(12, 1, std::vector<float>(12, 0.0f));  // stands for usable sound
  return c;
}

inline engine::Edge edge(int a, int b, double off, double z) {
  engine::Edge e;
  e.a = a;
  e.b = b;
  e.r.off = off;
  e.r.z = z;
  e.r.ratio = 2.0;
  return e;
}

// Runs a program, failing the test's assumption loudly when it fails.
inline void must_run(const std::vector<std::string>& argv) {
  auto r = core::run_process(argv, {.timeout_s = 300});
  if (r.exit_code != 0)
    throw std::runtime_error("fixture command failed: " + argv[0] + ": " + r.err);
}

}  // namespace syncjob_test
