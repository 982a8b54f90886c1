// Peak memory of the recorder clock-drift correction for a long recorder.
//
// Generates an 8-hour recorder (made-up speech over a noise floor, mono, its
// clock 200 ppm fast) and four 3-minute camera clips cut from the true scene,
// synchronises them with a drift folder, and prints the peak resident set
// size before the drift stage and during it (the peak is reset when the stage
// starts). The re-timed analysis audio stays on disk, so the stage should add
// little beyond the recorder's fingerprints.
//
//   bench_drift_correct_memory [hours=8] [recorder rate=16000] [work folder]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/paths.h"
#include "core/pytext.h"
#include "core/subprocess.h"
#include "sync/engine/drift_correct.h"
#include "sync/engine/syncjob.h"

namespace {

long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(key));
  return -1;
}

long maxrss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Resets the kernel's peak-RSS mark of this process (Linux 4.0 and later).
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

bool run(const std::vector<std::string>& argv) {
  auto r = core::run_process(argv);
  if (r.exit_code != 0) std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), r.err.c_str());
  return r.exit_code == 0;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 8.0;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 16000;
  const bool own_dir = argc <= 3;
  const std::string dir = own_dir ? core::make_temp_dir("kh-bench-drift-") : argv[3];
  const double len = hours * 3600.0;
  auto t0 = std::chrono::steady_clock::now();

  // Made-up speech, seeded, for the whole length.
  static const char* kSyl[] = {"ka", "lo", "mi", "ten", "bar", "sul", "vor", "ne", "pri", "dam",
                               "et", "os", "ril", "gun", "fa", "zi", "hom", "pel", "tra", "quen"};
  unsigned x = 7;
  auto next = [&x](unsigned n) {
    x = x * 1103515245u + 12345u;
    return (x >> 16) % n;
  };
  std::string text;
  for (int s = 0; s < static_cast<int>(len / 4.0) + 50; ++s) {
    unsigned words = 4 + next(9);
    for (unsigned w = 0; w < words; ++w) {
      for (unsigned k = 0, n = 1 + next(3); k < n; ++k) text += kSyl[next(20)];
      text += w + 1 < words ? " " : ". ";
    }
  }
  std::ofstream(dir + "/scene.txt") << text;
  std::printf("generating %.1f h of scene at %d Hz in %s...\n", hours, rate, dir.c_str());
  std::fflush(stdout);
  const std::string scene = dir + "/scene.wav";
  const std::string rec = dir + "/rec.wav";
  if (!run({"espeak-ng", "-s", "150", "-f", dir + "/scene.txt", "-w", dir + "/speech.wav"}) ||
      !run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "anoisesrc=d=" + std::to_string(len) + ":c=pink:a=0.02:r=" + std::to_string(rate) +
                ":seed=3",
            "-i", dir + "/speech.wav", "-filter_complex",
            "[1:a]aresample=" + std::to_string(rate) +
                ",apad[s];[0:a][s]amix=inputs=2:normalize=0:duration=first[a]",
            "-map", "[a]", "-c:a", "pcm_s16le", scene}) ||
      !run({"sox", scene, rec, "speed", "0.99980003999200159968"}))
    return 1;
  media::SourcesList src{{std::string("Grabadora"), {rec}}, {std::string("Cámara"), {}}};
  for (int i = 0; i < 4; ++i) {
    const double at = 600.0 + i * (len - 1500.0) / 3.0;
    const std::string cam = dir + "/cam" + std::to_string(i + 1) + ".mkv";
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(at), "-t", "180",
              "-i", scene, "-f", "lavfi", "-i", "testsrc=size=160x120:rate=5", "-map", "1:v",
              "-map", "0:a", "-t", "180", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-ar", "48000",
              cam}))
      return 1;
    src[1].paths.push_back(cam);
  }
  std::remove(scene.c_str());
  std::printf("media ready in %.0f s\n", since(t0));

  long before_kb = -1;
  long stage_kb = -1;
  double stage_s = 0.0;
  engine::SyncJob job(std::nullopt, "auto", std::nullopt, nullptr, src);
  job.correct_drift = [&](engine::SyncJob& j, const std::string& out) {
    before_kb = status_kb("VmHWM:");
    const bool reset = reset_peak();
    auto t = std::chrono::steady_clock::now();
    engine::correct_drift(j, out);
    stage_s = since(t);
    stage_kb = reset ? status_kb("VmHWM:") : -1;
  };
  auto t1 = std::chrono::steady_clock::now();
  job.run(dir + "/corregidas");
  const double total_s = since(t1);

  std::printf("drift_info: %s\n", core::py_json_dumps(*job.drift_info).c_str());
  for (auto& w : job.warnings) std::printf("warning: %s\n", w.c_str());
  std::printf("recorder %.1f h at %d Hz\n", hours, rate);
  std::printf("peak RSS before the drift stage: %.1f MB\n", before_kb / 1024.0);
  std::printf("peak RSS during the drift stage: %.1f MB (%.0f s)\n", stage_kb / 1024.0, stage_s);
  std::printf("whole run: %.0f s, getrusage max RSS %.1f MB\n", total_s, maxrss_kb() / 1024.0);
  if (own_dir) core::remove_tree(dir);
  return 0;
}
