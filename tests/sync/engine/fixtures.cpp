#include "sync/engine/fixtures.h"

#include <cstdio>
#include <stdexcept>

#include "core/paths.h"
#include "core/subprocess.h"

namespace fixtures {

TempDir::TempDir() : path_(core::make_temp_dir("kh-engine-test-")) {}
TempDir::~TempDir() { core::remove_tree(path_); }
std::string TempDir::file(const std::string& name) const { return core::join(path_, name); }

void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  core::ProcOptions opt;
  opt.timeout_s = 600;
  core::ProcResult r = core::run_process(argv, opt);
  if (r.start_failed || r.timed_out || r.exit_code != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("ffmpeg failed (" + std::to_string(r.exit_code) + "): " + cmd +
                             "\n" + r.err);
  }
}

namespace {
std::string num(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6f", v);
  return b;
}
}  // namespace

std::string make_tone_wav(const std::string& path, double seconds, int rate, int channels,
                          double freq) {
  run_ffmpeg({"-f", "lavfi", "-i",
              "sine=frequency=" + num(freq) + ":sample_rate=" + std::to_string(rate) +
                  ":duration=" + num(seconds),
              "-ac", std::to_string(channels), "-c:a", "pcm_s16le", path});
  return path;
}

std::string make_video(const std::string& path, double seconds, const VideoOptions& o) {
  std::vector<std::string> a = {"-f", "lavfi", "-i",
                                "testsrc=size=" + o.size + ":rate=" + o.rate +
                                    ":duration=" + num(seconds)};
  if (o.audio) {
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=" + std::to_string(o.audio_rate) +
                           ":duration=" + num(seconds),
                       "-map", "0:v", "-map", "1:a", "-c:a", o.acodec});
  }
  a.insert(a.end(), {"-c:v", o.vcodec});
  a.insert(a.end(), o.extra.begin(), o.extra.end());
  a.push_back(path);
  run_ffmpeg(a);
  return path;
}

}  // namespace fixtures
