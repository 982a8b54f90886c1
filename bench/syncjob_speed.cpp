// Speed of the synchronisation job's scan + analysis + matching on a
// generated wedding (one 2-hour stereo recorder, 60 camera clips of 1 to 5
// minutes with AAC sound), against the time the ffmpeg program needs just to
// decode the same sound to 8 kHz mono, one file after another (the floor).
//
// Usage: bench_syncjob_speed [work folder]   (default: a fresh temp folder,
// removed at the end; a given folder is kept and its media reused).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/subprocess.h"
#include "sync/engine/syncjob.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void run(const std::vector<std::string>& argv) {
  auto r = core::run_process(argv, {.timeout_s = 7200});
  if (r.exit_code != 0) {
    std::fprintf(stderr, "failed: %s\n%s\n", argv[0].c_str(), r.err.c_str());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = argc > 1;
  std::string dir = keep ? core::abspath(argv[1]) : core::make_temp_dir("kh-bench-syncjob-");
  std::filesystem::create_directories(dir + "/Zoom");
  std::filesystem::create_directories(dir + "/Cam A");
  std::filesystem::create_directories(dir + "/Cam B");
  const double rec_len = 7200.0;
  std::string rec = dir + "/Zoom/REC001.wav";
  double t0 = now();
  if (!std::filesystem::exists(rec)) {
    // Tone bursts of changing pitch over pink noise, different on each side.
    run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "aevalsrc=0.3*sin(2*PI*(300+mod(floor(t/0.7)*337\\,1500))*t)*lt(mod(t*1.37\\,2.3)\\,0.6)|"
         "0.3*sin(2*PI*(350+mod(floor(t/0.9)*211\\,1400))*t)*lt(mod(t*1.11\\,1.9)\\,0.5):s=48000:d=" +
             std::to_string(rec_len),
         "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.05:r=48000:seed=5:d=" + std::to_string(rec_len),
         "-filter_complex", "[1:a]pan=stereo|c0=c0|c1=c0[n];[0:a][n]amix=inputs=2:normalize=0[a]",
         "-map", "[a]", "-c:a", "pcm_s16le", rec});
  }
  std::mt19937 g(42);
  std::uniform_real_distribution<double> len_d(60.0, 300.0);
  std::vector<std::string> cam_a, cam_b;
  for (int k = 0; k < 60; ++k) {
    double len = len_d(g);
    std::uniform_real_distribution<double> at_d(0.0, rec_len - len);
    double at = at_d(g);
    std::string out = dir + (k % 2 ? "/Cam B/" : "/Cam A/") + "C" + std::to_string(1000 + k) + ".mp4";
    (k % 2 ? cam_b : cam_a).push_back(out);
    if (std::filesystem::exists(out)) continue;
    run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(at), "-t",
         std::to_string(len), "-i", rec, "-f", "lavfi", "-i", "testsrc=size=64x64:rate=5", "-map",
         "1:v", "-map", "0:a", "-t", std::to_string(len), "-c:v", "mpeg4", "-c:a", "aac", "-b:a",
         "128k", out});
  }
  std::printf("media ready in %.1f s (%s)\n", now() - t0, dir.c_str());

  std::vector<std::string> all = {rec};
  all.insert(all.end(), cam_a.begin(), cam_a.end());
  all.insert(all.end(), cam_b.begin(), cam_b.end());

  // Floor: the ffmpeg program decoding each file's sound to 8 kHz mono.
  double f0 = now();
  for (const auto& f : all)
    run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f, "-map", "0:a:0", "-vn", "-ac", "1",
         "-ar", "8000", "-f", "f32le", "/dev/null"});
  double floor_s = now() - f0;

  media::SourcesList src = {{"Zoom", {rec}}, {"Cam A", cam_a}, {"Cam B", cam_b}};
  engine::SyncJob job(std::nullopt, "auto", std::nullopt, nullptr, src);
  double j0 = now();
  job.scan();
  double j1 = now();
  job.analyse();
  double j2 = now();
  job.match();
  double j3 = now();
  job.cleanup();
  double total = j3 - j0;
  std::printf("workers %d, clips %zu, edges %zu\n", job.workers, job.clips->size(),
              job.edges->size());
  std::printf("scan %.2f s, analyse %.2f s, match %.2f s\n", j1 - j0, j2 - j1, j3 - j2);
  std::printf("floor (ffmpeg decode to 8 kHz mono, sequential): %.2f s\n", floor_s);
  std::printf("scan+analyse+match: %.2f s, ratio %.2f (target <= 1.5)\n", total, total / floor_s);
  if (!keep) core::remove_tree(dir);
  return 0;
}
