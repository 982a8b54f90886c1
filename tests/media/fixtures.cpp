#include "media/fixtures.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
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

std::string make_damaged_aac(const std::string& path) {
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-c:a", "aac", "-b:a",
              "128k", "-movflags", "+faststart", path});
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  const std::size_t mdat = data.find("mdat");
  if (mdat == std::string::npos) throw std::runtime_error("make_damaged_aac: no mdat in " + path);
  const std::size_t mid = mdat + (data.size() - mdat) / 2;
  uint32_t x = 12345;
  for (std::size_t k = mid; k < mid + 3000 && k < data.size(); ++k) {
    x = x * 1664525u + 1013904223u;
    data[k] = static_cast<char>(x >> 24);
  }
  f.seekp(0);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

std::string make_lying_rf64(const std::string& path, const std::string& lavfi) {
  run_ffmpeg({"-f", "lavfi", "-i", lavfi, "-c:a", "pcm_s24le", "-rf64", "always", path});
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char head[16];
  f.read(head, sizeof head);
  if (!f || std::string(head, 4) != "RF64" || std::string(head + 12, 4) != "ds64")
    throw std::runtime_error("make_lying_rf64: no ds64 chunk in " + path);
  // RIFF size, data size and sample count, little-endian, after the chunk's own size.
  const uint64_t claimed[3] = {uint64_t{1} << 62, uint64_t{1} << 62, (uint64_t{1} << 62) / 3};
  f.seekp(20);
  for (uint64_t v : claimed)
    for (int i = 0; i < 8; ++i) f.put(static_cast<char>(v >> (8 * i)));
  if (!f) throw std::runtime_error("make_lying_rf64: cannot write " + path);
  return path;
}

}  // namespace fixtures
