// The timeline solver, the same-device guards and the camera-time placement
// on hand-built clips and edges.
#include <gtest/gtest.h>

#include "sync/engine/syncjob.h"
#include "syncjob_test_util.h"

using engine::ClipRecord;
using engine::Edge;
using engine::SyncJob;
using syncjob_test::clip;
using syncjob_test::Dir;
using syncjob_test::edge;

namespace {

struct Job {
  Dir d;
  SyncJob j{d.path()};
  Job(std::vector<ClipRecord> cl, std::vector<Edge> ed) {
    j.clips = std::move(cl);
    j.edges = std::move(ed);
  }
};

const std::string kInconsistent1 =
    "Se ignoró 1 coincidencia que no encajaba con el resto (pasa si suena la misma "
    "canción dos veces). Revisa a ojo los clips de música.";

}  // namespace

TEST(SyncJobSolve, TwoClipsOneEdge) {
  Job t({clip(1, 60), clip(2, 60)}, {edge(1, 2, -3.5, 15)});
  auto& pos = t.j.solve();
  EXPECT_EQ(pos, (std::map<int, double>{{1, 3.5}, {2, 0.0}}));
  EXPECT_EQ(t.j.conf, (std::map<int, double>{{1, 15.0}, {2, 15.0}}));
  EXPECT_EQ(t.j.synced, (std::set<int>{1, 2}));
  EXPECT_FALSE(t.j.unsynced_start.has_value());
  EXPECT_EQ(t.j.n_unsynced, 0);
  EXPECT_TRUE(t.j.warnings.empty());
}

TEST(SyncJobSolve, ResidualOfTriangle) {
  struct Case {
    double off13;
    int inconsistent;
  };
  // 15.12 gives a residual of (about) 0.12: only strictly more counts.
  for (auto c : std::vector<Case>{{15.1, 0}, {15.2, 1}, {14.9, 0}, {14.8, 1}}) {
    Job t({clip(1, 100), clip(2, 100), clip(3, 100)},
          {edge(1, 2, 10, 20), edge(2, 3, 5, 18), edge(1, 3, c.off13, 12)});
    t.j.solve();
    EXPECT_EQ(t.j.conf, (std::map<int, double>{{1, 20.0}, {2, 20.0}, {3, 18.0}}));
    if (c.inconsistent)
      EXPECT_EQ(t.j.warnings, std::vector<std::string>{kInconsistent1});
    else
      EXPECT_TRUE(t.j.warnings.empty());
    EXPECT_EQ(t.j.positions.at(3), 15.0);
  }
  Job exact({clip(1, 100), clip(2, 100)}, {edge(1, 2, 0.5, 20), edge(1, 2, 0.38, 10)});
  exact.j.solve();
  EXPECT_TRUE(exact.j.warnings.empty());  // |0.5 - 0.38| = 0.12 exactly in binary? close enough
}

TEST(SyncJobSolve, EqualScoresKeepEdgeOrder) {
  // Both edges place clip 2 against clip 1; the first one in the list wins.
  Job t({clip(1, 100), clip(2, 100)}, {edge(1, 2, 3.0, 15), edge(1, 2, 30.0, 15)});
  t.j.solve();
  EXPECT_EQ(t.j.positions.at(2), 3.0);
  EXPECT_EQ(t.j.warnings, std::vector<std::string>{kInconsistent1});
}

TEST(SyncJobSolve, ClashBetweenSingleClipsIsRejected) {
  Job t({clip(1, 60, "Cam"), clip(2, 60, "Cam"), clip(3, 60)},
        {edge(1, 2, 10, 20), edge(1, 3, 5, 10)});
  t.j.solve();
  EXPECT_EQ(t.j.synced, (std::set<int>{1, 3}));
  ASSERT_FALSE(t.j.warnings.empty());
  EXPECT_EQ(t.j.warnings[0],
            "Se descartó 1 coincidencia dudosa porque hacía solapar clips de la misma cámara.");
}

TEST(SyncJobSolve, ConfRisesOnlyForTheEdgesClips) {
  Job t({clip(1, 60), clip(2, 60), clip(3, 60), clip(4, 60)},
        {edge(1, 2, 1, 20), edge(2, 3, 1, 10), edge(3, 4, 1, 30)});
  t.j.solve();
  EXPECT_EQ(t.j.conf, (std::map<int, double>{{1, 20.0}, {2, 20.0}, {3, 30.0}, {4, 30.0}}));
}

TEST(SyncJobSolve, ClashMovesOneClipOfTheSmallerComponent) {
  // Component of i (1,2) is smaller than that of j (3,4,5): i moves alone.
  // Cam clips 2 and 4 would overlap if the components merged.
  std::vector<ClipRecord> cl = {clip(1, 60), clip(2, 60, "Cam"), clip(3, 60), clip(4, 60, "Cam"),
                                clip(5, 60)};
  Job t(cl, {edge(1, 2, 10, 50), edge(3, 4, 0, 40), edge(3, 5, 1, 40), edge(1, 3, 0.0, 30)});
  t.j.solve();
  // Clip 1 joins {3,4,5} at 3's start − 0; clip 2 stays behind alone.
  EXPECT_EQ(t.j.positions.at(1), t.j.positions.at(3));
  EXPECT_TRUE(t.j.synced.count(1));
  EXPECT_FALSE(t.j.synced.count(2));
  EXPECT_EQ(t.j.conf.at(1), 50.0);  // max(50, 30)
  EXPECT_EQ(t.j.conf.at(3), 40.0);  // not raised by the move
  EXPECT_EQ(t.j.n_unsynced, 1);     // clip 2
  // Equal sizes: j moves alone into i's component.
  Job u({clip(1, 60), clip(2, 60, "Cam"), clip(3, 60), clip(4, 60, "Cam")},
        {edge(1, 2, 0, 50), edge(3, 4, 0, 40), edge(1, 3, 20, 30)});
  u.j.solve();
  EXPECT_EQ(u.j.positions.at(3) - u.j.positions.at(1), 20.0);
  EXPECT_EQ(u.j.n_unsynced, 1);  // clip 4 left behind
  EXPECT_EQ(u.j.conf.at(3), 40.0);
}

TEST(SyncJobSolve, MainComponentByDurationNotCount) {
  std::vector<ClipRecord> cl = {clip(0, 1500), clip(1, 1500)};
  for (int k = 2; k < 7; ++k) cl.push_back(clip(k, 120));
  std::vector<Edge> ed = {edge(0, 1, 10, 20)};
  for (int k = 3; k < 7; ++k) ed.push_back(edge(2, k, 1.0 * k, 20));
  Job t(cl, ed);
  t.j.solve();
  EXPECT_EQ(t.j.synced, (std::set<int>{0, 1}));
  ASSERT_TRUE(t.j.unsynced_start.has_value());
  EXPECT_EQ(*t.j.unsynced_start, 1510.0 + 10.0);
  // The five-clip block keeps its inner offsets, its earliest clip first.
  EXPECT_EQ(t.j.positions.at(2), 1520.0);
  for (int k = 3; k < 7; ++k) EXPECT_EQ(t.j.positions.at(k), 1520.0 + k);
}

TEST(SyncJobSolve, NoEdgesLaysEverythingFromZero) {
  std::vector<ClipRecord> cl = {clip(0, 10), clip(1, 20), clip(2, 5)};
  cl[0].created = "2025-06-01T12:00:00Z";
  cl[1].rel = "b.mp4";
  cl[2].rel = "a.mp4";
  Job t(cl, {});
  t.j.solve();
  EXPECT_EQ(t.j.positions, (std::map<int, double>{{0, 0.0}, {2, 12.0}, {1, 19.0}}));
  EXPECT_TRUE(t.j.synced.empty());
  EXPECT_TRUE(t.j.approx.empty());
  EXPECT_EQ(t.j.unsynced_start, 0.0);
  EXPECT_EQ(t.j.n_unsynced, 3);
}

TEST(SyncJobSolve, NoClips) {
  Job t({}, {});
  t.j.solve();
  EXPECT_TRUE(t.j.positions.empty());
  EXPECT_FALSE(t.j.unsynced_start.has_value());
  EXPECT_EQ(t.j.n_unsynced, 0);
  EXPECT_TRUE(t.j.warnings.empty());
}

TEST(SyncJobSolve, WarningsByteExact) {
  std::vector<ClipRecord> cl;
  for (int k = 0; k < 9; ++k) {
    cl.push_back(clip(k, 30));
    cl.back().danado = true;
  }
  cl.push_back(clip(9, 30));
  cl.back().fp.reset();
  cl.push_back(clip(10, 30));
  cl.back().audio.reset();
  Job t(cl, {});
  t.j.duplicados = std::vector<std::pair<std::string, std::string>>{{"A.MP4", "B.MP4"},
                                                                    {"A.MP4", "C.MP4"}};
  t.j.solve();
  std::vector<std::string> want = {
      "Archivos con partes dañadas o cortadas (se ha aprovechado el audio que se podía leer): "
      "c0.mp4, c1.mp4, c2.mp4, c3.mp4, c4.mp4, c5.mp4, c6.mp4, c7.mp4\u2026. Revísalos en el "
      "editor.",
      "«B.MP4» es una copia idéntica de «A.MP4»: sobra uno de los dos.",
      "«C.MP4» es una copia idéntica de «A.MP4»: sobra uno de los dos.",
      "Sin audio utilizable (van al final): c9.mp4, c10.mp4"};
  EXPECT_EQ(t.j.warnings, want);

  cl.resize(8);
  Job e(cl, {});
  e.j.solve();
  ASSERT_EQ(e.j.warnings.size(), 1u);
  EXPECT_EQ(e.j.warnings[0],
            "Archivos con partes dañadas o cortadas (se ha aprovechado el audio que se podía "
            "leer): c0.mp4, c1.mp4, c2.mp4, c3.mp4, c4.mp4, c5.mp4, c6.mp4, c7.mp4. Revísalos en "
            "el editor.");

  // One file is counted as one.
  cl.resize(1);
  Job u(cl, {});
  u.j.solve();
  EXPECT_EQ(u.j.warnings, std::vector<std::string>{
                              "Archivo con partes dañadas o cortadas (se ha aprovechado el audio que se podía "
                              "leer): c0.mp4. Revísalo en el editor."});
}

TEST(SyncJobSolve, OmittedFileIsNamed) {
  Job t({clip(0, 10)}, {});
  t.j.omitted = {"/x/Cam/C0007.MP4"};
  t.j.solve();
  EXPECT_EQ(t.j.warnings, std::vector<std::string>{
                              "«C0007.MP4» no se ha podido leer y se ha dejado fuera de la "
                              "secuencia."});
}

// Files that were gone when the job was made and files the scan could not
// read share one sentence, the gone ones first; beyond one file it names at
// most eight, like the other lists.
TEST(SyncJobSolve, UnreadFilesShareOneCappedSentence) {
  auto paths = [](int n, const std::string& prefix) {
    std::vector<std::string> out;
    for (int k = 0; k < n; ++k) out.push_back("/x/Cam/" + prefix + std::to_string(k) + ".MP4");
    return out;
  };
  const std::string head = " archivos no se han podido leer y se han dejado fuera de la secuencia: ";
  struct Case {
    std::vector<std::string> missing, omitted;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"/card/DCIM/A.MP4"}, {}, "«A.MP4» no se ha podido leer y se ha dejado fuera de la secuencia."},
           {{"/card/A.MP4"}, {"/x/B.MP4"}, "2" + head + "A.MP4, B.MP4"},
           {{}, paths(8, "c"), "8" + head + "c0.MP4, c1.MP4, c2.MP4, c3.MP4, c4.MP4, c5.MP4, c6.MP4, c7.MP4"},
           {paths(2, "m"), paths(7, "c"),
            "9" + head + "m0.MP4, m1.MP4, c0.MP4, c1.MP4, c2.MP4, c3.MP4, c4.MP4, c5.MP4\u2026"},
           {{}, paths(200, "c"),
            "200" + head + "c0.MP4, c1.MP4, c2.MP4, c3.MP4, c4.MP4, c5.MP4, c6.MP4, c7.MP4\u2026"}}) {
    Job t({clip(0, 10)}, {});
    t.j.missing = c.missing;
    t.j.omitted = c.omitted;
    t.j.solve();
    EXPECT_EQ(t.j.warnings, std::vector<std::string>{c.want});
  }
}

// ---- guards ----

TEST(SyncJobGuards, ClashesByGroup) {
  Dir d;
  SyncJob j(d.path());
  std::vector<ClipRecord> cl = {clip(0, 10, std::nullopt, "Sony"), clip(1, 10, std::nullopt, "Sony"),
                                clip(2, 10, "Sony"), clip(3, 10, "Canon")};
  std::map<int, const ClipRecord*> by_id;
  for (auto& c : cl) by_id[c.id] = &c;
  struct Case {
    std::map<int, double> newpos, placed;
    bool want;
  };
  std::vector<Case> cases = {
      {{{1, 9.0}}, {{0, 0.0}}, false},     // 1.0 s overlap: allowed
      {{{1, 8.99}}, {{0, 0.0}}, true},     // a little more
      {{{1, 10.0}}, {{0, 0.0}}, false},    // touching
      {{{2, 5.0}}, {{0, 0.0}}, true},      // named device with the same label
      {{{3, 5.0}}, {{0, 0.0}}, false},     // other label
      {{}, {{0, 0.0}}, false},
      {{{1, 5.0}}, {}, false},
      {{{1, 50.0}, {0, 55.0}}, {{0, 0.0}, {1, 55.0}}, false},  // entries of newpos ignored in positions
  };
  for (const auto& c : cases) EXPECT_EQ(j._clashes(c.newpos, c.placed, by_id), c.want);
}

TEST(SyncJobGuards, ClashOnlyBetweenNamedDevices) {
  // Loose clips of one format never block a merge in the solver.
  Job t({clip(1, 60, std::nullopt, "Sony"), clip(2, 60, std::nullopt, "Sony")},
        {edge(1, 2, 5, 20)});
  t.j.solve();
  EXPECT_EQ(t.j.synced, (std::set<int>{1, 2}));
  Job u({clip(1, 60, "A"), clip(2, 60, "B")}, {edge(1, 2, 5, 20)});
  u.j.solve();
  EXPECT_EQ(u.j.synced, (std::set<int>{1, 2}));
  Job v({clip(1, 60, "A"), clip(2, 60, "A")}, {edge(1, 2, 59, 20)});
  v.j.solve();
  EXPECT_EQ(v.j.synced, (std::set<int>{1, 2}));  // 1.0 s overlap is allowed
}

// ---- camera time ----

namespace {
ClipRecord timed(int id, double dur, const std::string& group, std::optional<double> ts,
                 const std::string& rel = "") {
  ClipRecord c = clip(id, dur, group);
  c.ts = ts;
  c.fp.reset();  // no sound search
  if (!rel.empty()) c.rel = rel;
  return c;
}
}  // namespace

TEST(SyncJobPlaceByTime, Anchors) {
  const double T = 1.7e9;
  struct Case {
    std::string name;
    std::vector<double> anchor_offsets;  // anchor k: camera time T + 100 k, this offset
    double clip_ts;
    std::optional<double> want;          // timeline start, none when left unplaced
  };
  std::vector<Case> cases = {
      {"median 4, both survive", {0, 8}, T + 50, 50 + 4.0},
      {"both exactly 5 s from the median", {0, 10}, T + 50, std::nullopt},
      {"before every anchor", {10, 12}, T - 5, -5 + 10.0},
      {"after every anchor", {10, 12}, T + 500, 500 + 12.0},
      {"equal camera time counts as before", {10, 12}, T + 100, 100 + 12.0},
  };
  for (auto& c : cases) {
    std::vector<ClipRecord> cl;
    std::map<int, double> pos;
    std::set<int> syn;
    int id = 0;
    for (std::size_t k = 0; k < c.anchor_offsets.size(); ++k, ++id) {
      cl.push_back(timed(id, 0.5, "Cam", T + 100.0 * k));
      pos[id] = 100.0 * k + c.anchor_offsets[k] + (T - T);
      syn.insert(id);
    }
    // Offsets are timeline minus camera time: shift the anchors' camera times.
    for (auto& r : cl) *r.ts -= T;
    cl.push_back(timed(id, 0.5, "Cam", c.clip_ts - T));
    Dir d;
    SyncJob j(d.path());
    j.clips = cl;
    std::set<int> apx, ref;
    std::map<int, double> conf;
    auto left = j._place_by_time({{{id, 0.0}}}, pos, syn, apx, ref, conf);
    if (!c.want) {
      EXPECT_EQ(left.size(), 1u) << c.name;
      EXPECT_FALSE(pos.count(id)) << c.name;
    } else {
      ASSERT_TRUE(left.empty()) << c.name;
      EXPECT_DOUBLE_EQ(pos.at(id), *c.want) << c.name;
      EXPECT_TRUE(apx.count(id)) << c.name;
      EXPECT_TRUE(syn.count(id)) << c.name;
      EXPECT_TRUE(ref.empty()) << c.name;
    }
  }
}

TEST(SyncJobPlaceByTime, OutlierAnchorIsDropped) {
  const double T = 1.7e9;
  std::vector<ClipRecord> cl = {timed(0, 10, "Cam", T), timed(1, 10, "Cam", T + 100),
                                timed(2, 10, "Cam", T + 200), timed(3, 10, "Cam", T + 250)};
  std::map<int, double> pos = {{0, 0.0}, {1, 101.0}, {2, 300.0}};
  std::set<int> syn = {0, 1, 2}, apx, ref;
  std::map<int, double> conf;
  Dir d;
  SyncJob j(d.path());
  j.clips = cl;
  auto left = j._place_by_time({{{3, 0.0}}}, pos, syn, apx, ref, conf);
  ASSERT_TRUE(left.empty());
  // Anchor 2 (offset 100) is gone; the latest before is anchor 1 (offset 1).
  EXPECT_DOUBLE_EQ(pos.at(3), 250.0 + 1.0);
}

TEST(SyncJobPlaceByTime, RefusalsAndMembers) {
  const double T = 1.7e9;
  Dir d;
  SyncJob j(d.path());
  // Anchor: Cam clip 0 at timeline 0 with ts T (offset −T).
  std::vector<ClipRecord> cl = {timed(0, 10, "Cam", T),
                                timed(1, 10, "Cam", T - 0.5, "a.mp4"),   // would start at −0.5
                                timed(2, 10, "Other", T + 50, "b.mp4"),  // no anchor of its device
                                timed(3, 10, "Cam", std::nullopt, "c.mp4"),
                                timed(4, 10, "Cam", T + 20, "d.mp4"),
                                timed(5, 10, "Cam", T, "e.mp4")};        // exactly 0: clashes with 0
  j.clips = cl;
  auto run = [&](std::vector<SyncJob::Component> rest) {
    std::map<int, double> pos = {{0, 0.0}};
    std::set<int> syn = {0}, apx, ref;
    std::map<int, double> conf = {{0, 0.0}};
    auto left = j._place_by_time(rest, pos, syn, apx, ref, conf);
    return std::make_tuple(left, pos, apx);
  };
  // No camera time at all: left unchanged.
  {
    auto [left, pos, apx] = run({{{3, 7.0}}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], (SyncJob::Component{{3, 7.0}}));
  }
  // Member 1 would start at −0.5: refused; member 2 has no anchors; member 4
  // places the component, which keeps its inner distances.
  {
    auto [left, pos, apx] = run({{{4, 0.0}, {2, 30.0}, {1, 100.0}}});
    EXPECT_TRUE(left.empty());
    EXPECT_DOUBLE_EQ(pos.at(4), 20.0);
    EXPECT_DOUBLE_EQ(pos.at(2), 50.0);
    EXPECT_DOUBLE_EQ(pos.at(1), 120.0);
    EXPECT_EQ(apx, (std::set<int>{0 + 1, 2, 4}));
  }
  // A member placed at exactly 0 is fine by itself but clashes with clip 0.
  {
    auto [left, pos, apx] = run({{{5, 0.0}}});
    EXPECT_EQ(left.size(), 1u);
  }
  // Only the start of the placing member counts: member 4 starts at 20 and
  // its partner 2, recording since before the timeline start, at −5.
  {
    auto [left, pos, apx] = run({{{4, 0.0}, {2, -25.0}}});
    EXPECT_TRUE(left.empty());
    EXPECT_DOUBLE_EQ(pos.at(4), 20.0);
    EXPECT_DOUBLE_EQ(pos.at(2), -5.0);
    EXPECT_EQ(apx, (std::set<int>{2, 4}));
  }
}

TEST(SyncJobPlaceByTime, EarlierPlacementAnchorsLaterComponent) {
  const double T = 1.7e9;
  Dir d;
  SyncJob j(d.path());
  j.clips = std::vector<ClipRecord>{timed(0, 10, "Other", T), timed(1, 10, "Cam", T + 100),
                                    timed(2, 10, "Cam", T + 200)};
  // Clip 1 cannot be anchored by "Cam" yet; make it placeable through its
  // component partner of device "Other".
  std::map<int, double> pos = {{0, 0.0}};
  std::set<int> syn = {0}, apx, ref;
  std::map<int, double> conf;
  auto left = j._place_by_time({{{0 + 1, 0.0}}, {{2, 0.0}}}, pos, syn, apx, ref, conf);
  // Neither has an anchor of its own device on the timeline.
  EXPECT_EQ(left.size(), 2u);
  j.clips->push_back(timed(3, 10, "Other", T + 90, "z.mp4"));
  auto left2 = j._place_by_time({{{1, 0.0}, {3, -10.0}}, {{2, 0.0}}}, pos, syn, apx, ref, conf);
  EXPECT_TRUE(left2.empty());
  EXPECT_DOUBLE_EQ(pos.at(3), 90.0);
  EXPECT_DOUBLE_EQ(pos.at(1), 100.0);
  EXPECT_DOUBLE_EQ(pos.at(2), 200.0);  // anchored by clip 1, placed just before
}

TEST(SyncJobSolve, UnsyncedBlockAfterCameraTimePlacement) {
  const double T = 1.7e9;
  std::vector<ClipRecord> cl = {timed(0, 100, "Cam", T), timed(1, 100, "Rec", std::nullopt),
                                timed(2, 30, "Cam", T + 100), timed(3, 5, "X", std::nullopt)};
  Job t(cl, {edge(0, 1, 0.0, 20)});
  t.j.solve();
  EXPECT_DOUBLE_EQ(t.j.positions.at(2), 100.0);
  EXPECT_EQ(t.j.approx, (std::set<int>{2}));
  EXPECT_EQ(t.j.unsynced_start, 140.0);
  EXPECT_EQ(t.j.positions.at(3), 140.0);
  EXPECT_EQ(t.j.warnings.back(),
            "1 clip no tiene sonido en común con nadie y se ha colocado por la hora de la "
            "cámara (morado, precisión aprox. ±1 s): ajústalo a ojo si hace falta.");
}
