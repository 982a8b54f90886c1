// Recorder clock-drift correction inside a whole synchronisation, on a
// generated scene: a 20-minute recorder whose clock runs 200 ppm fast and
// four 3-minute camera clips cut from the true scene at known times.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "fixture_cache.h"
#include "media/media_files.h"
#include "proceso_matado.h"
#include "sync/align/corrected_copy.h"
#include "sync/engine/drift_correct.h"
#include "sync/engine/syncjob.h"
#include "syncjob_test_util.h"

namespace {

using media::SourcesList;
using engine::SyncJob;
using syncjob_test::Dir;
using syncjob_test::must_run;

constexpr double kSceneLen = 1200.0;
constexpr double kClipLen = 180.0;
const double kCamAt[] = {60.0, 380.0, 700.0, 1000.0};  // scene (cameras') clock
// The copy writer applies whole hertz: 48000·1.0002 becomes 48010.
constexpr double kApplied = 48010.0 / 48000.0;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Sound of the scene: made-up speech (seeded, never repeating) over a quiet
// pink noise floor, `len` seconds at 48 kHz.
void make_scene(const std::string& dir, const std::string& out, double len, unsigned seed) {
  static const char* kSyl[] = {"ka", "lo", "mi", "ten", "bar", "sul", "vor", "ne", "pri", "dam",
                               "et", "os", "ril", "gun", "fa", "zi", "hom", "pel", "tra", "quen"};
  unsigned x = seed;
  auto next = [&x](unsigned n) {
    x = x * 1103515245u + 12345u;
    return (x >> 16) % n;
  };
  std::string text;
  // About 4 s of speech per sentence at this rate; a few spare.
  for (int s = 0; s < static_cast<int>(len / 4.0) + 20; ++s) {
    unsigned words = 4 + next(9);
    for (unsigned w = 0; w < words; ++w) {
      unsigned syl = 1 + next(3);
      for (unsigned k = 0; k < syl; ++k) text += kSyl[next(20)];
      text += w + 1 < words ? " " : ". ";
    }
  }
  const std::string txt = dir + "/scene.txt";
  const std::string speech = dir + "/speech.wav";
  syncjob_test::write_bytes(txt, text);
  must_run({"espeak-ng", "-s", "150", "-f", txt, "-w", speech});
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "anoisesrc=d=" + std::to_string(len) + ":c=pink:a=0.02:r=48000:seed=" +
                std::to_string(seed),
            "-i", speech, "-filter_complex",
            "[1:a]aresample=48000,apad[s];[0:a][s]amix=inputs=2:normalize=0:duration=first[a]",
            "-map", "[a]", "-c:a", "pcm_s16le", out});
}

// A camera clip: a small picture and the scene's sound from `at` for `len`
// seconds, with a little noise of the camera's own.
void make_camera(const std::string& scene, const std::string& out, double at, double len,
                 int seed) {
  std::string fc = "[0:a]atrim=start=" + std::to_string(at) + ":duration=" + std::to_string(len) +
                   ",asetpts=PTS-STARTPTS,volume=0.8[s];"
                   "anoisesrc=d=" + std::to_string(len) + ":c=white:a=0.02:r=48000:seed=" +
                   std::to_string(seed) + "[n];[s][n]amix=inputs=2:normalize=0:duration=first[a]";
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", scene, "-f", "lavfi", "-i",
            "testsrc=size=160x120:rate=5", "-filter_complex", fc, "-map", "1:v", "-map", "[a]",
            "-t", std::to_string(len), "-c:v", "mpeg4", "-c:a", "pcm_s16le", out});
}

struct Progress {
  std::vector<std::tuple<std::string, double, std::string>> calls;
  std::function<void(double, const std::string&)> on_drift;
  engine::ProgressFn fn() {
    return [this](const std::string& s, double f, const std::string& m) {
      // Reports reach the job's thread one at a time (stage lock), but
      // matching reports come from workers: keep them under a lock.
      std::lock_guard<std::mutex> g(mu);
      calls.emplace_back(s, f, m);
      if (s == "drift" && on_drift) on_drift(f, m);
    };
  }
  std::mutex mu;
};

class DriftCorrection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new Dir(); }
  void SetUp() override {
    // The media take seconds to make: made once per build and shared, then
    // linked into this process's own folder, where the runs write beside them.
    // (Here rather than in SetUpTestSuite, where a failure would skip the suite.)
    if (!linked_) {
      kh_test::link_files(kh_test::shared_fixture("drift-scene", make_media), dir_->path());
      linked_ = true;
    }
  }
  static void make_media(const std::string& dir) {
    const auto in = [&dir](const std::string& name) { return core::join(dir, name); };
    const std::string scene = in("scene.wav");
    make_scene(dir, scene, kSceneLen, 11);
    // The recorder hears the scene with a clock that counts 1.0002 s for every
    // real second: its file is 200 ppm longer.
    must_run({"sox", scene, in("rec.wav"), "speed", "0.99980003999200159968"});
    for (int i = 0; i < 4; ++i)
      make_camera(scene, in("cam" + std::to_string(i + 1) + ".mkv"), kCamAt[i], kClipLen, 40 + i);
    // A second, slow recorder: 7 minutes from 340 s, its clock 300 ppm behind.
    must_run({"sox", scene, in("rec2.wav"), "trim", "340", "420", "speed", "1.0003"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    linked_ = false;
  }
  static std::string cam(int i) { return dir_->sub("cam" + std::to_string(i + 1) + ".mkv"); }
  static media::SourcesList sources() {
    return media::SourcesList{{std::string("Zoom"), {dir_->sub("rec.wav")}},
                       {std::string("Cámara"), {cam(0), cam(1), cam(2), cam(3)}}};
  }
  static media::SourcesList two_recorders() {
    return media::SourcesList{{std::string("Zoom"), {dir_->sub("rec.wav")}},
                       {std::string("Tascam"), {dir_->sub("rec2.wav")}},
                       {std::string("Cámara"), {cam(0), cam(1), cam(2), cam(3)}}};
  }
  static const engine::ClipRecord* by_name(const SyncJob& j, const std::string& name) {
    for (auto& c : *j.clips)
      if (c.name == name || c.orig_name.value_or("") == name) return &c;
    return nullptr;
  }
  static Dir* dir_;
  static bool linked_;
};

Dir* DriftCorrection::dir_ = nullptr;
bool DriftCorrection::linked_ = false;

const std::string kWarn =
    "rec.wav se adelanta 0,75 s por hora respecto a las cámaras: se ha usado una copia corregida "
    "(tu archivo original no se ha tocado).";
const std::string kReuse =
    "Se ha reutilizado la copia corregida que ya existía de rec.wav (mismo ajuste).";

std::vector<std::string> copies_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& n : listing(dir))
    if (n.find("corregido Velmorante") != std::string::npos) out.push_back(n);
  return out;
}

TEST_F(DriftCorrection, CorrectsTheRecorderThenReusesItsCopy) {
  const std::string out = dir_->sub("corregidas");
  const std::string copy = out + "/rec - corregido Velmorante.wav";
  const std::string rec = dir_->sub("rec.wav");
  struct stat before {};
  ASSERT_EQ(::stat(rec.c_str(), &before), 0);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first run" : "second run");
    Progress prog;
    SyncJob j(std::nullopt, "auto", std::nullopt, prog.fn(), sources());
    j.run(out);

    ASSERT_TRUE(j.drift_info);
    ASSERT_EQ(j.drift_info->size(), 1u) << core::py_json_dumps(*j.drift_info) << " "
                                        << core::py_json_dumps(j.result().to_json());
    const auto& d = (*j.drift_info)[0];
    std::vector<std::string> keys;
    for (auto& [key, v] : d.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "ppm", "corrected", "file"}));
    EXPECT_EQ(d["name"], "rec.wav");
    EXPECT_NEAR(d["ppm"].get<double>(), (kApplied - 1) * 1e6, 1e-6);
    EXPECT_EQ(d["corrected"], true);
    EXPECT_EQ(d["file"], copy);

    ASSERT_FALSE(j.warnings.empty());
    EXPECT_EQ(j.warnings.back(), kWarn);
    const auto reuse_count = std::count(j.warnings.begin(), j.warnings.end(), kReuse);
    EXPECT_EQ(reuse_count, round == 0 ? 0 : 1);
    if (round == 1) {
      EXPECT_EQ(j.warnings[j.warnings.size() - 2], kReuse);
    }

    // The recorder's record now names the copy.
    const auto* r = by_name(j, "rec.wav");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->corrected);
    EXPECT_EQ(r->orig_name.value_or(""), "rec.wav");
    EXPECT_EQ(r->orig_path.value_or(""), rec);
    EXPECT_EQ(r->path, copy);
    EXPECT_EQ(r->name, "rec - corregido Velmorante.wav");
    EXPECT_DOUBLE_EQ(r->k.value_or(0), kApplied);

    // Every camera lies where its sound is in the corrected recording. The
    // copy runs 48010/48000 against a true 1.0002, so the remaining 8.3 ppm
    // moves a camera's sound slightly; the alignment holds mid-clip.
    const double rest = 1.0002 / kApplied;
    ASSERT_TRUE(j.synced.count(r->id));
    for (int i = 0; i < 4; ++i) {
      const auto* c = by_name(j, "cam" + std::to_string(i + 1) + ".mkv");
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(j.synced.count(c->id)) << c->name;
      EXPECT_FALSE(j.approx.count(c->id)) << c->name;
      const double truth = (kCamAt[i] + kClipLen / 2) * rest - kClipLen / 2;
      EXPECT_NEAR(j.positions.at(c->id) - j.positions.at(r->id), truth, 0.002) << c->name;
    }

    // Drift reports: measuring from 0, copies from 0.5, the new matching
    // from 0.85 on, never going back.
    std::vector<std::pair<double, std::string>> drift;
    for (auto& [s, f, m] : prog.calls)
      if (s == "drift") drift.emplace_back(f, m);
    ASSERT_GE(drift.size(), 3u);
    EXPECT_EQ(drift[0], std::make_pair(0.0, std::string("Midiendo el reloj de rec.wav…")));
    EXPECT_EQ(drift[1], std::make_pair(0.5, std::string("Creando copia corregida de rec.wav…")));
    EXPECT_EQ(drift[2],
              std::make_pair(0.85, std::string("Sincronizando de nuevo con el audio corregido…")));
    for (std::size_t i = 1; i < drift.size(); ++i) EXPECT_GE(drift[i].first, drift[i - 1].first);
    EXPECT_TRUE(j._remap.empty());
    // A count the user sees under one text ("Comparando audios (k/n)") only
    // rises over the whole run: the new matching counts under its own text.
    std::map<std::string, int> cuenta;
    bool nueva = false;
    for (auto& [s, f, m] : prog.calls) {
      const auto abre = m.rfind(" ("), barra = m.rfind('/');
      if (abre == std::string::npos || barra == std::string::npos || barra < abre || m.back() != ')') continue;
      const int k = std::stoi(m.substr(abre + 2, barra - abre - 2));
      auto [it, primera] = cuenta.emplace(m.substr(0, abre), k);
      EXPECT_TRUE(primera || k >= it->second) << m << " after " << it->second;
      it->second = k;
      nueva = nueva || (s == "drift" && m.rfind("Comparando con el audio corregido (", 0) == 0);
    }
    EXPECT_TRUE(nueva);

    // One copy, one note; nothing else left in the folder.
    EXPECT_EQ(listing(out), (std::vector<std::string>{"rec - corregido Velmorante.wav",
                                                      "rec - corregido Velmorante.wav.velmorante.json"}));
  }

  // The source was only read.
  struct stat after {};
  ASSERT_EQ(::stat(rec.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The note: one ASCII line, six members in order.
  const std::string text = slurp(copy + ".velmorante.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
  const auto note = core::json::parse(text);
  std::vector<std::string> keys;
  for (auto& [key, v] : note.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"origen", "tam", "fecha", "k", "k_eff", "tam_copia"}));
  EXPECT_EQ(note["origen"], rec);
  EXPECT_EQ(note["tam"].get<long long>(), static_cast<long long>(before.st_size));
  EXPECT_EQ(note["fecha"].get<long long>(), static_cast<long long>(before.st_mtim.tv_sec));
  EXPECT_NEAR(note["k"].get<double>(), 1.0002, 10e-6);
  EXPECT_EQ(note["k_eff"].get<double>(), kApplied);
  EXPECT_EQ(note["tam_copia"].get<long long>(),
            static_cast<long long>(std::filesystem::file_size(copy)));
  // The whole line, spelt out: numbers in their shortest round-trip form.
  auto shortest = [](double v) {
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
  };
  EXPECT_EQ(text, "{\"origen\": \"" + rec + "\", \"tam\": " + std::to_string(before.st_size) +
                      ", \"fecha\": " + std::to_string(before.st_mtim.tv_sec) +
                      ", \"k\": " + shortest(note["k"].get<double>()) +
                      ", \"k_eff\": 1.0002083333333334, \"tam_copia\": " +
                      std::to_string(std::filesystem::file_size(copy)) + "}");

  // Without reuse a new copy is written beside the one that would match.
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, sources());
  j.reutilizar_copias = false;
  j.run(out);
  ASSERT_TRUE(j.drift_info && j.drift_info->size() == 1u);
  EXPECT_EQ((*j.drift_info)[0]["file"], out + "/rec - corregido Velmorante 2.wav");
  // Neither copy is a source when the folder is listed again.
  EXPECT_TRUE(media::_walk_media(out).empty());
  EXPECT_EQ(std::count(j.warnings.begin(), j.warnings.end(), kReuse), 0);
  EXPECT_EQ(j.warnings.back(), kWarn);
  EXPECT_EQ(copies_in(out), (std::vector<std::string>{
                                "rec - corregido Velmorante 2.wav",
                                "rec - corregido Velmorante 2.wav.velmorante.json",
                                "rec - corregido Velmorante.wav",
                                "rec - corregido Velmorante.wav.velmorante.json"}));
}

// The results a job holds before its drift stage changes anything.
struct Before {
  std::map<int, double> positions;
  std::set<int> synced, approx;
  std::map<int, double> conf;
  std::vector<std::string> warnings;
  int n_unsynced = 0;
  std::optional<double> unsynced_start;
  std::size_t edges = 0;
  void take(const SyncJob& j) {
    positions = j.positions;
    synced = j.synced;
    approx = j.approx;
    conf = j.conf;
    warnings = j.warnings;
    n_unsynced = j.n_unsynced;
    unsynced_start = j.unsynced_start;
    edges = j.edges ? j.edges->size() : 0;
  }
  void expect_same(const SyncJob& j) const {
    EXPECT_EQ(j.positions, positions);
    EXPECT_EQ(j.synced, synced);
    EXPECT_EQ(j.approx, approx);
    EXPECT_EQ(j.conf, conf);
    EXPECT_EQ(j.n_unsynced, n_unsynced);
    EXPECT_EQ(j.unsynced_start, unsynced_start);
    EXPECT_EQ(j.edges ? j.edges->size() : 0, edges);
  }
};

const std::string kWorse =
    "Se midió un desfase de reloj en las grabadoras, pero al corregirlo sincronizaban peor, así "
    "que se ha usado el audio original.";

// When the wedding synchronises worse with the copies, everything goes back:
// the first result, the recorder's record, the copies made by this run and
// their notes; copies reused from an earlier run stay.
TEST_F(DriftCorrection, WorseResultRollsBack) {
  const std::string fresh = dir_->sub("vuelta-nueva");
  const std::string reused = dir_->sub("vuelta-reutilizada");
  {
    SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, sources());
    j.run(reused);
    ASSERT_EQ(copies_in(reused).size(), 2u);
  }
  for (const auto& out : {fresh, reused}) {
    SCOPED_TRACE(out);
    Progress prog;
    SyncJob* job = nullptr;
    Before before;
    // Just before the new matching, one camera loses its fingerprint, so one
    // clip fewer is placed by sound afterwards.
    prog.on_drift = [&](double f, const std::string&) {
      if (f != 0.85 || !job->_remap.empty()) return;
      before.take(*job);
      for (auto& c : *job->clips)
        if (c.name == "cam4.mkv") c.fp.reset();
    };
    SyncJob j(std::nullopt, "auto", std::nullopt, prog.fn(), sources());
    job = &j;
    j.run(out);
    before.expect_same(j);
    auto w = before.warnings;
    w.push_back(kWorse);
    EXPECT_EQ(j.warnings, w);
    ASSERT_TRUE(j.drift_info);
    EXPECT_TRUE(j.drift_info->empty()) << core::py_json_dumps(*j.drift_info);
    const auto* r = by_name(j, "rec.wav");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->path, dir_->sub("rec.wav"));
    EXPECT_EQ(r->name, "rec.wav");
    EXPECT_FALSE(r->corrected);
    EXPECT_FALSE(r->orig_name);
    EXPECT_FALSE(r->k);
    EXPECT_NEAR(r->duration, 1200.24, 0.01);
    EXPECT_TRUE(j._remap.empty());
    if (out == fresh) {
      // The folder this run made held only the copies taken back.
      EXPECT_FALSE(exists(out));
    } else {
      EXPECT_EQ(copies_in(out), (std::vector<std::string>{
                                    "rec - corregido Velmorante.wav",
                                    "rec - corregido Velmorante.wav.velmorante.json"}));
    }
  }
}

// A recorder whose clock keeps time is measured, reported as not corrected,
// and left alone: no warning, no copy, not even the folder.
TEST_F(DriftCorrection, SteadyClockIsReportedNotCorrected) {
  const std::string out = dir_->sub("sin-deriva");
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{std::string("Zoom"), {dir_->sub("scene.wav")}},
                        {std::string("Cámara"), {cam(0), cam(1), cam(2), cam(3)}}});
  j.run(out);
  ASSERT_TRUE(j.drift_info);
  ASSERT_EQ(j.drift_info->size(), 1u);
  const auto& d = (*j.drift_info)[0];
  std::vector<std::string> keys;
  for (auto& [key, v] : d.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "ppm", "corrected", "err_ppm", "tramo_s"}));
  EXPECT_EQ(d["name"], "scene.wav");
  EXPECT_LT(std::fabs(d["ppm"].get<double>()), 15.0);
  EXPECT_EQ(d["corrected"], false);
  EXPECT_GT(d["tramo_s"].get<double>(), 400.0);
  EXPECT_LT(d["err_ppm"].get<double>(), 5.0);
  for (auto& w : j.warnings) EXPECT_EQ(w.find("por hora"), std::string::npos) << w;
  EXPECT_FALSE(std::filesystem::exists(out));
  const auto* r = by_name(j, "scene.wav");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->corrected);
}

// Two recorders, one fast and one slow: both corrected, in the order of the
// clips, with their progress reports at 0, 0.25, 0.5 and 0.65.
TEST_F(DriftCorrection, TwoRecorders) {
  const std::string out = dir_->sub("dos");
  Progress prog;
  SyncJob j(std::nullopt, "auto", std::nullopt, prog.fn(), two_recorders());
  j.run(out);
  ASSERT_TRUE(j.drift_info);
  ASSERT_EQ(j.drift_info->size(), 2u) << core::py_json_dumps(*j.drift_info);
  EXPECT_EQ((*j.drift_info)[0]["name"], "rec.wav");
  EXPECT_EQ((*j.drift_info)[1]["name"], "rec2.wav");
  EXPECT_NEAR((*j.drift_info)[1]["ppm"].get<double>(), (47986.0 / 48000 - 1) * 1e6, 1e-6);
  EXPECT_EQ((*j.drift_info)[1]["file"], out + "/rec2 - corregido Velmorante.wav");
  ASSERT_GE(j.warnings.size(), 2u);
  EXPECT_EQ(j.warnings[j.warnings.size() - 2], kWarn);
  EXPECT_EQ(j.warnings.back(),
            "rec2.wav se retrasa 1,05 s por hora respecto a las cámaras: se ha usado una copia "
            "corregida (tu archivo original no se ha tocado).");
  std::vector<double> fr;
  for (auto& [s, f, m] : prog.calls)
    if (s == "drift" && fr.size() < 5) fr.push_back(f);
  EXPECT_EQ(fr, (std::vector<double>{0.0, 0.25, 0.5, 0.65, 0.85}));
}

// The copy writer fails for the second recorder after the first one was
// switched to its copy: the run goes back to the first result, keeps the
// first copy and its note, and ends with a warning.
TEST_F(DriftCorrection, CopyWriterFailureRestoresTheFirstRecorder) {
  const std::string out = dir_->sub("fallo");
  Progress prog;
  SyncJob* job = nullptr;
  Before before;
  prog.on_drift = [&](double, const std::string& m) {
    if (m == "Creando copia corregida de rec.wav…") before.take(*job);
    // Nothing can be written under the second copy's working name: every
    // name the writer draws is already taken, from the start of the stage,
    // so that a copy begun while measuring fails too.
    if (m == "Midiendo el reloj de rec.wav…") {
      core::set_temp_tag_source([] { return std::string("ocupado"); });
      std::filesystem::create_directories(out + "/rec2 - corregido Velmorante.wav.ocupado.parcial");
    }
  };
  struct TagReset {
    ~TagReset() { core::set_temp_tag_source(nullptr); }
  } tag_reset;
  SyncJob j(std::nullopt, "auto", std::nullopt, prog.fn(), two_recorders());
  job = &j;
  j.run(out);
  before.expect_same(j);
  ASSERT_EQ(j.warnings.size(), before.warnings.size() + 1);
  EXPECT_EQ(j.warnings.back().rfind("No se pudo corregir el reloj de las grabadoras (", 0), 0u);
  EXPECT_TRUE(j.warnings.back().find(". La secuencia usa el audio original.") != std::string::npos);
  for (const char* name : {"rec.wav", "rec2.wav"}) {
    const auto* r = by_name(j, name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, name);
    EXPECT_EQ(r->path, dir_->sub(name));
    EXPECT_FALSE(r->corrected);
  }
  EXPECT_TRUE(j._remap.empty());
  EXPECT_EQ(copies_in(out), (std::vector<std::string>{
                                "rec - corregido Velmorante.wav",
                                "rec - corregido Velmorante.wav.velmorante.json",
                                "rec2 - corregido Velmorante.wav.ocupado.parcial"}));
  EXPECT_TRUE(std::filesystem::is_directory(out + "/rec2 - corregido Velmorante.wav.ocupado.parcial"));
}

// Cancelled while the second copy is on its way: the first copy and its note
// stay, nothing half-written is left, and the run ends cancelled.
TEST_F(DriftCorrection, CancelKeepsFinishedCopies) {
  const std::string out = dir_->sub("cancelada");
  Progress prog;
  SyncJob* job = nullptr;
  prog.on_drift = [&](double, const std::string& m) {
    if (m == "Creando copia corregida de rec2.wav…") job->cancel();
  };
  SyncJob j(std::nullopt, "auto", std::nullopt, prog.fn(), two_recorders());
  job = &j;
  EXPECT_THROW(j.run(out), media::Cancelled);
  EXPECT_TRUE(j._remap.empty());
  const auto files = copies_in(out);
  ASSERT_GE(files.size(), 2u);
  EXPECT_EQ(files[0], "rec - corregido Velmorante.wav");
  EXPECT_EQ(files[1], "rec - corregido Velmorante.wav.velmorante.json");
  for (auto& f : files) EXPECT_EQ(f.find("parcial"), std::string::npos) << f;
  // The job's working folder is gone with its re-timed audio.
  EXPECT_FALSE(j.tmp);
}

// A cancel or a failure while the copies are made leaves no empty folder of
// this run beside the media; a folder that was there before stays. The copy
// begun while the recorder is measured is held until the cancel reaches it:
// otherwise, on a machine with few cores, it may be finished (and rightly
// kept) before the cancel is given.
TEST_F(DriftCorrection, EmptyFolderOfThisRunGoesOnTheWayOut) {
  struct SyncReset {
    ~SyncReset() {
      align::set_copy_sync_for_tests(nullptr);
      engine::set_copies_ahead_for_tests(std::nullopt);
    }
  } reset;
  for (bool cancel : {true, false}) {
    for (bool there_before : {false, true}) {
      SCOPED_TRACE(std::string(cancel ? "cancel" : "failure") +
                   (there_before ? ", folder there before" : ""));
      const std::string out = dir_->sub(std::string("vacia-") + (cancel ? "c" : "f") +
                                        (there_before ? "-antes" : ""));
      if (there_before) std::filesystem::create_directories(out);
      Progress prog;
      SyncJob* job = nullptr;
      prog.on_drift = [&](double, const std::string& m) {
        if (cancel && m == "Creando copia corregida de rec.wav…") job->cancel();
      };
      engine::CopiesAheadForTests held;
      held.hold_until_stopped = true;
      engine::set_copies_ahead_for_tests(cancel ? std::optional(held) : std::nullopt);
      // The copy's data cannot be synced: the copy fails.
      align::set_copy_sync_for_tests(
          cancel ? nullptr : +[](int) {
            errno = EIO;
            return -1;
          });
      SyncJob j(std::nullopt, "auto", std::nullopt, prog.fn(), sources());
      job = &j;
      if (cancel) {
        EXPECT_THROW(j.run(out), media::Cancelled);
      } else {
        j.run(out);
        ASSERT_FALSE(j.warnings.empty());
        EXPECT_EQ(j.warnings.back().rfind("No se pudo corregir el reloj de las grabadoras (", 0),
                  0u)
            << j.warnings.back();
        const auto* r = by_name(j, "rec.wav");
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->corrected);
      }
      EXPECT_EQ(exists(out), there_before);
      if (there_before) {
        EXPECT_TRUE(listing(out).empty());
      }
    }
  }
}

// Killed (kill -9, a power cut) while the copy begun ahead waits, complete,
// to be put in place: it was still the job's, so the same sync again takes
// it away, and leaves its own copy and nothing half-written.
TEST_F(DriftCorrection, KilledWhileACopyBegunAheadWaitsLeavesNothingAfterTheNextRun) {
  struct Reset {
    ~Reset() { engine::set_copies_ahead_for_tests(std::nullopt); }
  } reset;
  const std::string out = dir_->sub("matada");
  const std::string tmp = dir_->sub("matada-tmp");
  std::filesystem::create_directories(tmp);
  auto partials = [&] {
    std::vector<std::string> v;
    for (const auto& n : listing(out))
      if (core::is_partial_name(n)) v.push_back(n);
    return v;
  };
  ASSERT_TRUE(kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
    ::setenv("TMPDIR", tmp.c_str(), 1);  // the killed job's work folder stays here
    engine::CopiesAheadForTests t;
    t.on_waiting = aqui;
    engine::set_copies_ahead_for_tests(t);
    Progress prog;
    SyncJob j(std::nullopt, "auto", std::nullopt, prog.fn(), sources());
    j.run(out);
  }));
  ASSERT_EQ(partials().size(), 1u) << ::testing::PrintToString(listing(out));

  Progress prog;
  SyncJob j(std::nullopt, "auto", std::nullopt, prog.fn(), sources());
  j.run(out);
  EXPECT_TRUE(partials().empty()) << ::testing::PrintToString(listing(out));
  EXPECT_EQ(copies_in(out), (std::vector<std::string>{"rec - corregido Velmorante.wav",
                                                      "rec - corregido Velmorante.wav.velmorante.json"}));
  core::remove_tree(tmp);
}

}  // namespace
