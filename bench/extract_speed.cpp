// Speed of analysis-audio extraction of a one-hour camera file: the FFmpeg
// libraries in process against the ffmpeg program decoding the same file to
// 8 kHz mono float. Target: the libraries at least as fast as the program.
//
//   bench_extract_speed [camera-file]
// Without an argument a camera-like file is generated: 1080p H.264 at about
// 16 Mb/s with 48 kHz stereo AAC at 192 kb/s, one hour long.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/paths.h"
#include "core/subprocess.h"
#include "media/analysis_audio.h"

namespace {

bool ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  core::ProcResult r = core::run_process(argv);
  if (r.exit_code != 0) std::fprintf(stderr, "%s\n", r.err.c_str());
  return r.exit_code == 0;
}

bool make_camera_file(const std::string& dir, const std::string& out) {
  std::printf("generating a one-hour camera file...\n");
  std::fflush(stdout);
  const std::string clip = dir + "/clip.mp4";
  return ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=10", "-c:v",
                 "libx264", "-preset", "ultrafast", "-b:v", "16M", "-pix_fmt", "yuv420p", clip}) &&
         ffmpeg({"-stream_loop", "-1", "-i", clip, "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000:duration=3600,aeval=val(0)|val(0)*0.5:c=stereo",
                 "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k",
                 "-t", "3600", out});
}

template <class F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = core::make_temp_dir("kh-bench-speed-");
  std::string cam = argc > 1 ? argv[1] : dir + "/camera.mp4";
  if (argc <= 1 && !make_camera_file(dir, cam)) {
    core::remove_tree(dir);
    return 1;
  }
  // One untimed pass so both timed runs read from a warm cache.
  (void)core::run_process({"cat", cam}, {.on_stdout = [](const char*, std::size_t) {}});

  std::size_t n = 0;
  double lib = timed([&] {
    auto r = media::_extract_av(cam, dir + "/lib.f32");
    n = r ? r->n() : 0;
  });
  int prog_rc = 0;
  double prog = timed([&] {
    prog_rc = core::run_process({"ffmpeg", "-i", cam, "-vn", "-ac", "1", "-ar", "8000", "-f",
                                 "f32le", "-y", "/dev/null"})
                  .exit_code;
  });
  std::printf("libraries (extract_audio): %7.2f s  (%zu samples, %.1f min of audio)\n", lib, n,
              n / 8000.0 / 60.0);
  std::printf("ffmpeg program:            %7.2f s  (exit %d)\n", prog, prog_rc);
  std::printf("ratio program/libraries:   %7.2f\n", prog / lib);
  core::remove_tree(dir);
  return n > 0 && prog_rc == 0 ? 0 : 1;
}
