// Speed of a whole synchronisation with clock-drift correction, stage by
// stage, on two generated weddings, against a floor: the ffmpeg program
// decoding every source's sound to 8 kHz mono (as many processes at once as
// there are cores) plus writing the drifting recorder's corrected 24-bit copy.
//
// - "16 min": a lapel recorder 40 ppm fast, two DJ files on a true clock and
//   nine camera clips of one to three minutes on two cameras;
// - "3 h": a 3-hour lapel recorder 62.5 ppm slow and 60 camera clips of one to
//   five minutes on two cameras.
//
// Every source hears the same scene (made-up speech over a quiet noise floor)
// with a little noise of its own.
//
//   bench_drift_speed [media folder] [16min|3h] [workers]
//
// A given media folder is kept and its media reused on later runs (making the
// 3-hour wedding takes minutes); without one a temporary folder is used and
// removed. Workers: the job's pool size (default: automatic).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/pytext.h"
#include "core/subprocess.h"
#include "sync/align/corrected_copy.h"
#include "sync/engine/drift_correct.h"
#include "sync/engine/syncjob.h"

namespace {

namespace fs = std::filesystem;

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

// Runs fn(i) for i in [0, n) on `par` threads.
template <class F>
void in_parallel(std::size_t n, unsigned par, F fn) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (unsigned w = 0; w < std::max(1u, par); ++w)
    ts.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;) fn(i);
    });
  for (auto& t : ts) t.join();
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string num(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6f", v);
  return b;
}

// Sound of the scene: seeded made-up speech over pink noise, mono 48 kHz.
void make_scene(const std::string& dir, double len, unsigned seed) {
  static const char* kSyl[] = {"ka", "lo", "mi", "ten", "bar", "sul", "vor", "ne", "pri", "dam",
                               "et", "os", "ril", "gun", "fa", "zi", "hom", "pel", "tra", "quen"};
  unsigned x = seed;
  auto next = [&x](unsigned n) {
    x = x * 1103515245u + 12345u;
    return (x >> 16) % n;
  };
  std::string text;
  // About 3.7 s of speech per sentence: enough sentences to fill the scene.
  for (int s = 0; s < static_cast<int>(len / 3.0) + 50; ++s) {
    unsigned words = 4 + next(9);
    for (unsigned w = 0; w < words; ++w) {
      for (unsigned k = 0, n = 1 + next(3); k < n; ++k) text += kSyl[next(20)];
      text += w + 1 < words ? " " : ". ";
    }
  }
  std::ofstream(dir + "/scene.txt") << text;
  run({"espeak-ng", "-s", "150", "-f", dir + "/scene.txt", "-w", dir + "/speech.wav"});
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "anoisesrc=d=" + num(len) + ":c=pink:a=0.02:r=48000:seed=" + std::to_string(seed), "-i",
       dir + "/speech.wav", "-filter_complex",
       "[1:a]aresample=48000,apad[s];[0:a][s]amix=inputs=2:normalize=0:duration=first[a]", "-map",
       "[a]", "-c:a", "pcm_s16le", dir + "/scene.wav"});
  fs::remove(dir + "/speech.wav");
}

// A camera clip: the scene from `at` for `len` seconds with noise of its own,
// AAC sound beside a tiny picture.
void make_camera(const std::string& scene, const std::string& out, double at, double len,
                 int seed) {
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", num(at), "-t", num(len), "-i", scene,
       "-f", "lavfi", "-i", "testsrc=size=64x64:rate=5", "-filter_complex",
       "[0:a]volume=0.8[s];anoisesrc=d=" + num(len) + ":c=white:a=0.02:r=48000:seed=" +
           std::to_string(seed) + "[n];[s][n]amix=inputs=2:normalize=0:duration=first[a]",
       "-map", "1:v", "-map", "[a]", "-t", num(len), "-c:v", "mpeg4", "-c:a", "aac", "-b:a",
       "128k", out});
}

struct Wedding {
  std::string label;
  media::SourcesList sources;
  std::string drifting;  // the recorder whose copy counts in the floor
  double k = 1.0;        // its true clock factor
};

Wedding make_wedding(const std::string& root, bool long_one) {
  Wedding w;
  w.label = long_one ? "3 h" : "16 min";
  const std::string dir = root + (long_one ? "/boda-3h" : "/boda-16min");
  const double len = long_one ? 10800.0 : 960.0;
  const double ppm = long_one ? -62.5 : 40.0;
  w.k = 1.0 + ppm * 1e-6;
  const std::string done = dir + "/.listo";
  fs::create_directories(dir + "/Lavalier");
  fs::create_directories(dir + "/Cam A");
  fs::create_directories(dir + "/Cam B");
  const std::string scene = dir + "/scene.wav";
  const std::string lav = dir + "/Lavalier/LAV001.wav";
  const bool have = fs::exists(done);
  if (!have) {
    std::printf("making the %s wedding in %s...\n", w.label.c_str(), dir.c_str());
    std::fflush(stdout);
    make_scene(dir, len + 30.0, long_one ? 23 : 17);
    // The recorder's clock counts k seconds for every real one: its file is
    // longer by that factor (shorter when k < 1). Its own hiss rides along.
    char speed[64];
    std::snprintf(speed, sizeof speed, "%.20f", 1.0 / w.k);
    run({"sox", scene, "-b", "24", lav, "trim", "0", num(len), "speed", speed});
  }
  w.drifting = lav;
  w.sources.push_back({std::string("Lavalier"), {lav}});
  if (!long_one) {
    fs::create_directories(dir + "/DJ");
    // One DJ desk records one file at a time: the two files never overlap.
    const double dj_at[] = {0.0, 490.0}, dj_len[] = {480.0, 470.0};
    media::SourceGroup dj{std::string("DJ"), {}};
    for (int i = 0; i < 2; ++i) {
      const std::string p = dir + "/DJ/DJ_" + std::to_string(i + 1) + ".wav";
      if (!have)
        run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", num(dj_at[i]), "-t",
             num(dj_len[i]), "-i", scene, "-filter_complex",
             "[0:a]volume=0.9,aresample=44100[s];anoisesrc=d=" + num(dj_len[i]) +
                 ":c=pink:a=0.01:r=44100:seed=" +
                 std::to_string(60 + i) +
                 "[n];[s][n]amix=inputs=2:normalize=0:duration=first,pan=stereo|c0=c0|c1=c0[a]",
             "-map", "[a]", "-c:a", "pcm_s16le", p});
      dj.paths.push_back(p);
    }
    w.sources.push_back(std::move(dj));
  }
  // Clips one after another on each camera, in slots of the scene.
  const int nclips = long_one ? 60 : 9;
  const double slot = 2.0 * len / nclips;
  std::mt19937 g(long_one ? 4242 : 99);
  std::uniform_real_distribution<double> len_d(60.0, long_one ? 300.0 : 180.0);
  media::SourceGroup cam_a{std::string("Cam A"), {}}, cam_b{std::string("Cam B"), {}};
  struct Job {
    std::string out;
    double at, len;
    int seed;
  };
  std::vector<Job> jobs;
  for (int c = 0; c < nclips; ++c) {
    const bool b = c % 2 == 1;
    const double s0 = (c / 2) * slot + (b ? slot / 2 : 0.0);
    const double l = std::min(len_d(g), slot - 5.0);
    std::uniform_real_distribution<double> at_d(s0, std::max(s0, std::min(len, s0 + slot) - l));
    const double at = at_d(g);
    const std::string out = dir + (b ? "/Cam B/C" : "/Cam A/C") + std::to_string(1000 + c) + ".mp4";
    (b ? cam_b : cam_a).paths.push_back(out);
    jobs.push_back(Job{out, at, l, 100 + c});
  }
  if (!have) {
    in_parallel(jobs.size(), 3, [&](std::size_t i) {
      make_camera(scene, jobs[i].out, jobs[i].at, jobs[i].len, jobs[i].seed);
    });
    std::ofstream(done) << "ok\n";
  }
  w.sources.push_back(std::move(cam_a));
  w.sources.push_back(std::move(cam_b));
  return w;
}

struct Figures {
  double scan = 0, analyse = 0, match = 0, solve = 0;
  double measure = 0, copy = 0, resync = 0, drift = 0, job = 0;
  double floor_decode = 0, floor_copy = 0;
  std::size_t clips = 0, by_sound = 0;
  int workers = 0;
  std::string drift_info;
};

Figures measure(const Wedding& w, const std::string& root, std::optional<int> workers) {
  Figures f;
  std::vector<std::string> all;
  for (auto& g : w.sources) all.insert(all.end(), g.paths.begin(), g.paths.end());

  // Floor: every source decoded to 8 kHz mono, as many at once as cores...
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double t = now();
  in_parallel(all.size(), cores, [&](std::size_t i) {
    run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", all[i], "-map", "0:a:0", "-vn", "-ac",
         "1", "-ar", "8000", "-f", "f32le", "/dev/null"});
  });
  f.floor_decode = now() - t;
  // ... then the corrected copy of the drifting recorder, by the program.
  const std::string copy = root + "/floor-copy.wav";
  t = now();
  run(align::corrected_ffmpeg_argv("ffmpeg", w.drifting, copy,
                                    align::corrected_rate(48000, w.k), 48000, "pcm_s24le"));
  f.floor_copy = now() - t;
  fs::remove(copy);

  // The job, stage by stage; the drift stage split by its own reports:
  // measuring up to the first copy report (a corrected copy may be under way
  // by then: it begins once the first measuring pass has found the drift),
  // copies up to the report of the re-synchronisation, which runs while the
  // last copy is still being written and so ends when both are done.
  std::mutex mu;
  double t_copy = 0, t_resync = 0;
  auto progress = [&](const std::string& stage, double, const std::string& msg) {
    if (stage != "drift") return;
    std::lock_guard<std::mutex> g(mu);
    if (!t_copy && msg.rfind("Creando copia", 0) == 0) t_copy = now();
    if (!t_resync && msg.rfind("Sincronizando de nuevo", 0) == 0) t_resync = now();
  };
  const std::string out = core::make_temp_dir("kh-bench-drift-out-");
  {
    engine::SyncJob job(std::nullopt, "auto", workers, progress, w.sources);
    job.reutilizar_copias = false;
    const double j0 = now();
    job.scan();
    const double j1 = now();
    job.analyse();
    const double j2 = now();
    job.match();
    const double j3 = now();
    job.solve();
    const double j4 = now();
    engine::correct_drift(job, out);
    const double j5 = now();
    job.cleanup();
    f.scan = j1 - j0;
    f.analyse = j2 - j1;
    f.match = j3 - j2;
    f.solve = j4 - j3;
    f.drift = j5 - j4;
    f.job = j5 - j0;
    f.measure = (t_copy ? t_copy : j5) - j4;
    if (t_copy) f.copy = (t_resync ? t_resync : j5) - t_copy;
    if (t_resync) f.resync = j5 - t_resync;
    f.clips = job.clips ? job.clips->size() : 0;
    for (int id : job.synced)
      if (!job.approx.count(id)) ++f.by_sound;
    for (const auto& c : *job.clips)
      if (!job.synced.count(c.id) || job.approx.count(c.id))
        std::printf("%s: not placed by sound: %s\n", w.label.c_str(), c.name.c_str());
    f.workers = job.workers;
    f.drift_info = job.drift_info ? core::py_json_dumps(*job.drift_info) : "null";
  }
  core::remove_tree(out);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc > 1 && std::string(argv[1]) != "-";
  const std::string root =
      keep ? core::abspath(argv[1]) : core::make_temp_dir("kh-bench-drift-speed-");
  const std::string only = argc > 2 ? argv[2] : "";
  std::optional<int> workers;
  if (argc > 3) workers = std::atoi(argv[3]);
  fs::create_directories(root);

  std::vector<Wedding> weddings;
  const double g0 = now();
  if (only.empty() || only == "16min") weddings.push_back(make_wedding(root, false));
  if (only.empty() || only == "3h") weddings.push_back(make_wedding(root, true));
  std::printf("media ready in %.1f s (%s)\n", now() - g0, root.c_str());
  std::printf("load average before: %s\n", loadavg().c_str());
  std::fflush(stdout);

  std::vector<Figures> figs;
  for (auto& w : weddings) {
    figs.push_back(measure(w, root, workers));
    std::printf("%s: %zu of %zu clips placed by sound; drift_info %s\n", w.label.c_str(),
                figs.back().by_sound, figs.back().clips, figs.back().drift_info.c_str());
    std::fflush(stdout);
  }

  std::printf("\n%-34s", "seconds");
  for (auto& w : weddings) std::printf("%12s", w.label.c_str());
  std::printf("\n");
  auto row = [&](const char* name, auto get) {
    std::printf("%-34s", name);
    for (auto& f : figs) std::printf("%12.2f", get(f));
    std::printf("\n");
  };
  std::printf("%-34s", "clips / workers");
  for (auto& f : figs) std::printf("%9zu /%2d", f.clips, f.workers);
  std::printf("\n");
  row("scan", [](const Figures& f) { return f.scan; });
  row("analysis", [](const Figures& f) { return f.analyse; });
  row("matching", [](const Figures& f) { return f.match; });
  row("solver", [](const Figures& f) { return f.solve; });
  row("drift: measuring", [](const Figures& f) { return f.measure; });
  row("drift: copies (to re-sync report)", [](const Figures& f) { return f.copy; });
  row("drift: re-sync (and last copy)", [](const Figures& f) { return f.resync; });
  row("drift stage", [](const Figures& f) { return f.drift; });
  row("whole job", [](const Figures& f) { return f.job; });
  row("floor: decode to 8 kHz (parallel)", [](const Figures& f) { return f.floor_decode; });
  row("floor: corrected copy (ffmpeg)", [](const Figures& f) { return f.floor_copy; });
  row("floor", [](const Figures& f) { return f.floor_decode + f.floor_copy; });
  row("whole job / floor (target <= 1.2)",
      [](const Figures& f) { return f.job / (f.floor_decode + f.floor_copy); });
  std::printf("load average after: %s\n", loadavg().c_str());
  if (!keep) core::remove_tree(root);
  return 0;
}
