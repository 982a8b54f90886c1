// The drift stage on one thread and on a pool of four gives the same wedding:
// every measuring pass (its clips, points and fit), every factor, position,
// report, warning and corrected copy. The generated wedding has a recorder
// 200 ppm fast, measured over several rounds of re-timing, and a steady one
// that is measured and refused at the same time; one camera clip starts
// before the steady recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/paths.h"
#include "media/fixtures.h"
#include "sync/align/drift_media_util.h"
#include "sync/engine/drift_correct.h"
#include "sync/engine/syncjob.h"

namespace engine {
namespace {

constexpr double kSceneLen = 420.0;
constexpr double kCamLen = 60.0;
const double kCamAt[] = {15.0, 120.0, 225.0, 330.0};  // in the scene (cameras' clock)

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Everything a run of the job leaves that the drift stage decides.
struct Outcome {
  std::map<std::tuple<int, int, int>, DriftPassTrace> passes;  // (recorder, round, pass)
  core::json drift_info;
  std::map<int, double> positions;
  std::set<int> synced, approx;
  std::map<int, double> conf;
  std::vector<std::string> warnings;
  std::vector<std::tuple<std::string, std::string, double, bool, std::optional<double>>> clips;
  std::vector<std::string> copies;  // the bytes of each corrected copy, in clip order
  std::vector<std::string> folder;  // what the corrected-copies folder holds
  std::vector<std::string> notes;   // the notes in it
  int workers = 0;
};

class DriftPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir();
    const std::string scene = dir_->file("scene.wav");
    // Tone bursts of changing pitch over pink noise, at 16 kHz like every
    // source here (the analysis hears 8 kHz; the copy stays small).
    fixtures::run_ffmpeg(
        {"-f", "lavfi", "-i",
         "aevalsrc=0.3*sin(2*PI*(300+mod(floor(t/0.7)*337\\,1500))*t)*lt(mod(t*1.37\\,2.3)\\,0.6):"
         "s=16000:d=" + std::to_string(kSceneLen),
         "-f", "lavfi", "-i",
         "anoisesrc=c=pink:a=0.05:r=16000:seed=9:d=" + std::to_string(kSceneLen),
         "-filter_complex", "[0:a][1:a]amix=inputs=2:normalize=0[a]", "-map", "[a]", "-c:a",
         "pcm_s16le", scene});
    // The fast recorder counts 1.0002 s for every real one.
    align::drift_test::run_ok({"sox", scene, dir_->file("rec.wav"), "speed",
                        "0.99980003999200159968"});
    // The steady one starts a minute into the scene and runs 320 s.
    align::drift_test::run_ok({"sox", scene, dir_->file("rec2.wav"), "trim", "60", "320"});
    for (int i = 0; i < 4; ++i) {
      const std::string at = std::to_string(kCamAt[i]), len = std::to_string(kCamLen);
      fixtures::run_ffmpeg(
          {"-i", scene, "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-filter_complex",
           "[0:a]atrim=start=" + at + ":duration=" + len +
               ",asetpts=PTS-STARTPTS,volume=0.8[s];anoisesrc=d=" + len +
               ":c=white:a=0.02:r=16000:seed=" + std::to_string(30 + i) +
               "[n];[s][n]amix=inputs=2:normalize=0:duration=first[a]",
           "-map", "1:v", "-map", "[a]", "-t", len, "-c:v", "mpeg4", "-c:a", "pcm_s16le",
           cam(i)});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string cam(int i) { return dir_->file("cam" + std::to_string(i + 1) + ".mkv"); }

  static Outcome run(int workers, const std::string& out_name,
                     std::optional<CopiesAheadForTests> ahead = std::nullopt) {
    Outcome o;
    set_copies_ahead_for_tests(std::move(ahead));
    struct NoAhead {
      ~NoAhead() { set_copies_ahead_for_tests(std::nullopt); }
    } no_ahead;
    std::mutex mu;
    set_drift_trace_for_tests([&](const DriftPassTrace& t) {
      std::lock_guard<std::mutex> g(mu);
      const bool fresh = o.passes.emplace(std::make_tuple(t.recorder, t.round, t.pass), t).second;
      EXPECT_TRUE(fresh) << t.recorder << " " << t.round << " " << t.pass;
    });
    struct NoTrace {
      ~NoTrace() { set_drift_trace_for_tests(nullptr); }
    } no_trace;
    SyncJob j(std::nullopt, "auto", workers, nullptr,
              media::SourcesList{{std::string("Zoom"), {dir_->file("rec.wav")}},
                          {std::string("Tascam"), {dir_->file("rec2.wav")}},
                          {std::string("Cámara"), {cam(0), cam(1), cam(2), cam(3)}}});
    j.reutilizar_copias = false;
    j.run(dir_->file(out_name));
    o.workers = j.workers;
    o.drift_info = j.drift_info ? core::json(*j.drift_info) : core::json();
    // The copies differ only in their folder.
    for (auto& d : o.drift_info)
      if (d.contains("file")) d["file"] = core::basename(d["file"].get<std::string>());
    o.positions = j.positions;
    o.synced = j.synced;
    o.approx = j.approx;
    o.conf = j.conf;
    o.warnings = j.warnings;
    for (const auto& c : *j.clips) {
      o.clips.emplace_back(c.name, c.orig_name.value_or(""), c.duration, c.corrected, c.k);
      if (c.corrected) o.copies.push_back(slurp(c.path));
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_->file(out_name)))
      o.folder.push_back(e.path().filename().string());
    std::sort(o.folder.begin(), o.folder.end());
    for (const auto& name : o.folder)
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
        o.notes.push_back(slurp(dir_->file(out_name) + "/" + name));
    return o;
  }

  static fixtures::TempDir* dir_;
};

fixtures::TempDir* DriftPool::dir_ = nullptr;

bool same_points(const std::vector<std::vector<align::DriftPoint>>& a,
                 const std::vector<std::vector<align::DriftPoint>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (a[c].size() != b[c].size()) return false;
    for (std::size_t i = 0; i < a[c].size(); ++i)
      if (a[c][i].u != b[c][i].u || a[c][i].offset != b[c][i].offset) return false;
  }
  return true;
}

// The wedding as the job leaves it: drift report, clips, positions,
// confidences, warnings and the corrected copies' bytes.
void expect_same_wedding(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.drift_info, b.drift_info);
  EXPECT_EQ(a.clips, b.clips);
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_EQ(a.synced, b.synced);
  EXPECT_EQ(a.conf, b.conf);
  EXPECT_EQ(a.warnings, b.warnings);
  EXPECT_TRUE(a.copies == b.copies);
}

TEST_F(DriftPool, OneThreadAndAPoolGiveTheSameWedding) {
  const Outcome one = run(1, "uno");
  const Outcome four = run(4, "cuatro");
  ASSERT_EQ(one.workers, 1);
  ASSERT_EQ(four.workers, 4);

  // What the stage did: the steady recorder measured and refused (reported
  // while measuring), the fast one corrected after more than one round.
  ASSERT_EQ(one.drift_info.size(), 2u) << one.drift_info.dump();
  EXPECT_EQ(one.drift_info[0]["name"], "rec2.wav");
  EXPECT_EQ(one.drift_info[0]["corrected"], false);
  EXPECT_LT(std::fabs(one.drift_info[0]["ppm"].get<double>()), 15.0);
  EXPECT_EQ(one.drift_info[1]["name"], "rec.wav");
  EXPECT_EQ(one.drift_info[1]["corrected"], true);
  EXPECT_NEAR(one.drift_info[1]["ppm"].get<double>(), (16003.0 / 16000.0 - 1.0) * 1e6, 1e-6);
  ASSERT_EQ(one.copies.size(), 1u);
  EXPECT_GT(one.copies[0].size(), 1000000u);
  std::set<int> rounds;
  std::set<int> recorders;
  for (const auto& [key, t] : one.passes) {
    recorders.insert(std::get<0>(key));
    if (std::get<0>(key) == std::get<0>(one.passes.begin()->first)) rounds.insert(std::get<1>(key));
  }
  EXPECT_EQ(recorders.size(), 2u);
  EXPECT_GE(rounds.size(), 2u);

  // The same, pass by pass and bit for bit.
  ASSERT_EQ(one.passes.size(), four.passes.size());
  for (const auto& [key, a] : one.passes) {
    SCOPED_TRACE("recorder " + std::to_string(std::get<0>(key)) + ", round " +
                 std::to_string(std::get<1>(key)) + ", pass " + std::to_string(std::get<2>(key)));
    auto it = four.passes.find(key);
    ASSERT_NE(it, four.passes.end());
    const DriftPassTrace& b = it->second;
    EXPECT_EQ(a.k, b.k);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_TRUE(same_points(a.series, b.series));
    ASSERT_EQ(a.fit.has_value(), b.fit.has_value());
    if (a.fit) {
      EXPECT_EQ(a.fit->slope, b.fit->slope);
      EXPECT_EQ(a.fit->error, b.fit->error);
      EXPECT_EQ(a.fit->points, b.fit->points);
      EXPECT_EQ(a.fit->starts, b.fit->starts);
    }
  }
  expect_same_wedding(one, four);
  EXPECT_EQ(one.approx, four.approx);
}

// A corrected copy is begun while its recorder is still being measured, with
// the first pass's factor. Whether it is used (its whole-hertz rate is the
// final one), not begun at all, thrown away (the final rate differs) or fails
// once started (written again when the stage gets to it), the wedding and
// its copy come out the same, and the folder holds only the copy and its
// note.
TEST_F(DriftPool, CopiesBegunAheadChangeNothing) {
  int used = 0;
  CopiesAheadForTests usual;
  usual.on_used = [&used] { ++used; };
  const Outcome ahead = run(2, "adelantada", usual);
  EXPECT_EQ(used, 1);

  CopiesAheadForTests off;
  off.begin = false;
  CopiesAheadForTests other_rate;
  other_rate.factor_scale = 1.0 + 200e-6;
  other_rate.on_used = [&used] { ++used; };
  CopiesAheadForTests failing;
  failing.fail_once_started = true;
  failing.on_used = [&used] { ++used; };
  for (const auto& [name, t] : {std::make_pair("sin", off), std::make_pair("otra", other_rate),
                                std::make_pair("fallida", failing)}) {
    SCOPED_TRACE(name);
    const Outcome o = run(2, name, t);
    expect_same_wedding(o, ahead);
    EXPECT_EQ(o.folder, ahead.folder);
    EXPECT_EQ(o.notes, ahead.notes);
  }
  EXPECT_EQ(used, 1);
  EXPECT_EQ(ahead.folder, (std::vector<std::string>{"rec - corregido Velmorante.wav",
                                                    "rec - corregido Velmorante.wav.velmorante.json"}));
}

}  // namespace
}  // namespace engine
