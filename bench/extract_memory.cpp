// Peak memory of analysis-audio extraction through the FFmpeg libraries.
//
// Extracts a 10-minute and then a 3-hour recording (48 kHz stereo 16-bit
// WAV, about 2 GB) in one process and prints the peak resident set size after
// each: when extraction streams, the two figures are about the same.
//
//   bench_extract_memory [long.wav]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/paths.h"
#include "core/subprocess.h"
#include "media/analysis_audio.h"
#include "media/tools.h"

namespace {

long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // kilobytes on Linux
}

bool make_wav(const std::string& path, int seconds) {
  std::printf("generating %s (%d s)...\n", path.c_str(), seconds);
  std::fflush(stdout);
  core::ProcResult r = core::run_process(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds), "-ac", "2",
       "-c:a", "pcm_s16le", path});
  if (r.exit_code != 0) std::fprintf(stderr, "%s\n", r.err.c_str());
  return r.exit_code == 0;
}

bool extract(const std::string& src, const std::string& out, const char* label) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = media::_extract_av(src, out);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "extraction failed: %s\n", src.c_str());
    return false;
  }
  std::printf("%-10s %9zu samples  %6.1f s  peak RSS %ld kB (%.1f MB)\n", label, r->n(), s,
              peak_rss_kb(), peak_rss_kb() / 1024.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = core::make_temp_dir("kh-bench-mem-");
  std::string long_wav = argc > 1 ? argv[1] : dir + "/three_hours.wav";
  std::string short_wav = dir + "/ten_minutes.wav";
  int rc = 1;
  std::printf("start      peak RSS %ld kB\n", peak_rss_kb());
  if (make_wav(short_wav, 600) && (argc > 1 || make_wav(long_wav, 3 * 3600)) &&
      extract(short_wav, dir + "/short.f32", "10 min") &&
      extract(long_wav, dir + "/long.f32", "3 hours"))
    rc = 0;
  core::remove_tree(dir);
  return rc;
}
