#include "sync/exporter/layout.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace exporter {
namespace {

using namespace exporter_test;

TEST(RealFps, TimebaseNtscAndRealRate) {
  struct Case {
    double f;
    int64_t tb;
    bool ntsc;
    double real;
  };
  const Case cases[] = {
      {23.976, 24, true, 24000.0 / 1001.0}, {29.97, 30, true, 30000.0 / 1001.0},
      {59.94, 60, true, 60000.0 / 1001.0},  {25.0, 25, false, 25.0},
      {24.0005, 24, false, 24.0},           {30.0005, 30, false, 30.0},
      {30.002, 30, true, 30000.0 / 1001.0}, {12.5, 12, true, 12000.0 / 1001.0},
  };
  for (const auto& c : cases) {
    RateTriple r = _real_fps(c.f);
    EXPECT_EQ(r.tb, c.tb) << c.f;
    EXPECT_EQ(r.ntsc, c.ntsc) << c.f;
    EXPECT_DOUBLE_EQ(r.real, c.real) << c.f;
  }
}

TEST(ChooseFps, FixedChoiceAndAutomaticWeights) {
  std::vector<ExportClip> clips = {video_clip(0, "A", "a.mp4", 20 * 60, 25.0),
                                   video_clip(1, "B", "b.mp4", 30 * 60, 29.97)};
  EXPECT_DOUBLE_EQ(choose_fps(clips, "auto"), 29.97);
  EXPECT_DOUBLE_EQ(choose_fps(clips, ""), 29.97);
  EXPECT_DOUBLE_EQ(choose_fps(clips, "25"), 25.0);
  EXPECT_DOUBLE_EQ(choose_fps(clips, "23.976"), 23.976);
  EXPECT_DOUBLE_EQ(choose_fps(clips, 50.0), 50.0);

  // Equal summed durations: the rate seen first wins.
  std::vector<ExportClip> tie = {video_clip(0, "A", "a.mp4", 60, 50.0),
                                 video_clip(1, "B", "b.mp4", 30, 25.0),
                                 video_clip(2, "B", "c.mp4", 30, 25.0)};
  EXPECT_DOUBLE_EQ(choose_fps(tie), 50.0);

  // A clip of unknown rate counts for the size only.
  std::vector<ExportClip> zero = {video_clip(0, "A", "a.mp4", 600, 0.0, 3840, 2160),
                                  video_clip(1, "B", "b.mp4", 10, 50.0, 1280, 720)};
  EXPECT_DOUBLE_EQ(choose_fps(zero), 50.0);
  EXPECT_EQ(choose_size(zero), std::make_pair(3840, 2160));
}

TEST(ChooseFps, DefaultsWithoutVideo) {
  std::vector<ExportClip> none;
  EXPECT_DOUBLE_EQ(choose_fps(none), 25.0);
  EXPECT_EQ(choose_size(none), std::make_pair(1920, 1080));
  std::vector<ExportClip> audio = {audio_clip(0, "Audio WAV", "r.wav", 300)};
  EXPECT_DOUBLE_EQ(choose_fps(audio), 25.0);
  EXPECT_EQ(choose_size(audio), std::make_pair(1920, 1080));
}

TEST(ChooseFps, RefusesChoicesThatAreNoRate) {
  std::vector<ExportClip> clips = {video_clip(0, "A", "a.mp4", 60, 25.0)};
  for (const char* bad : {"0", "-25", "25,0", "abc", "nan", "inf", " ", "0.0", "1e400"}) {
    EXPECT_THROW(choose_fps(clips, bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(choose_fps(clips, 0.0), std::invalid_argument);
  EXPECT_THROW(choose_fps(clips, -30.0), std::invalid_argument);
  EXPECT_THROW(choose_fps(clips, std::nan("")), std::invalid_argument);
}

TEST(BuildLayout, FramesRoundHalfToEven) {
  SyncResultView job;
  place(job, audio_clip(0, "R", "a.wav", 0.01), 0.02);  // 0.5 frame -> 0; 0.25 -> at least 1
  place(job, audio_clip(1, "S", "b.wav", 10.0), 0.06);  // 1.5 frames -> 2
  place(job, audio_clip(2, "T", "c.wav", 1.0), -1.0);   // negative starts stay negative
  TrackLayout l = build_layout(job, 25.0);
  EXPECT_EQ(l.frames.at(0).start_f, 0);
  EXPECT_EQ(l.frames.at(0).dur_f, 1);
  EXPECT_EQ(l.frames.at(1).start_f, 2);
  EXPECT_EQ(l.frames.at(1).dur_f, 250);
  EXPECT_EQ(l.frames.at(2).start_f, -25);
  EXPECT_EQ(l.total, 252);
  EXPECT_EQ(l.rate, _real_fps(25.0));
}

TEST(BuildLayout, LanesWithoutOverlapNamedByGroup) {
  SyncResultView job;
  place(job, audio_clip(0, "G", "a.wav", 4.0), 0.0);   // frames 0..99
  place(job, audio_clip(1, "G", "b.wav", 2.0), 3.96);  // starts at 99: overlaps one frame
  place(job, audio_clip(2, "G", "c.wav", 1.0), 6.0);   // 150: back into lane 1
  place(job, audio_clip(3, "G", "d.wav", 1.0), 4.0);   // 100: touches A, shares lane 1
  place(job, audio_clip(4, "H", "e.wav", 1.0), 0.0);
  TrackLayout l = build_layout(job, 25.0);
  ASSERT_EQ(l.lanes.size(), 3u);
  EXPECT_EQ(l.lanes[0].name, "G (1)");
  EXPECT_EQ(l.lanes[1].name, "G (2)");
  EXPECT_EQ(l.lanes[2].name, "H");
  auto ids = [](const Lane& lane) {
    std::vector<int> v;
    for (const auto& lc : lane.clips) v.push_back(lc.clip->id);
    return v;
  };
  EXPECT_EQ(ids(l.lanes[0]), (std::vector<int>{0, 3, 2}));
  EXPECT_EQ(ids(l.lanes[1]), (std::vector<int>{1}));
  EXPECT_EQ(ids(l.lanes[2]), (std::vector<int>{4}));
}

TEST(BuildLayout, GroupOrderVideoFirstThenUnicodeLowerCase) {
  SyncResultView job;
  place(job, audio_clip(0, "Audio WAV", "r.wav", 10), 0.0);
  place(job, video_clip(1, "cam B", "b.mp4", 10, 25), 0.0);
  place(job, video_clip(2, "Cam A", "a.mp4", 10, 25), 0.0);
  place(job, audio_clip(3, "Ñandú", "n.wav", 10), 0.0);  // lower-cases to "ñandú", after "z"
  place(job, audio_clip(4, "zeta", "z.wav", 10), 0.0);
  place(job, audio_clip(5, "ÉCLAIR", "e.wav", 10), 0.0);  // "éclair" sorts after ascii
  // A named group with one video clip is a video group as a whole.
  place(job, audio_clip(6, "Mixto", "m.wav", 10), 0.0);
  place(job, video_clip(7, "Mixto", "m.mp4", 10, 25), 20.0);
  TrackLayout l = build_layout(job, 25.0);
  std::vector<std::string> names;
  for (const auto& lane : l.lanes) names.push_back(lane.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Cam A", "cam B", "Mixto", "Audio WAV", "zeta",
                                             "ÉCLAIR", "Ñandú"}));
}

TEST(BuildLayout, EqualStartsOrderedByRelativePathStably) {
  SyncResultView job;
  place(job, audio_clip(0, "G", "z/b.wav", 1.0), 0.0);
  place(job, audio_clip(1, "G", "a.wav", 1.0), 0.0);
  place(job, audio_clip(2, "G", "z/b.wav", 1.0), 0.0);
  TrackLayout l = build_layout(job, 25.0);
  ASSERT_EQ(l.lanes.size(), 3u);
  EXPECT_EQ(l.lanes[0].clips[0].clip->id, 1);
  EXPECT_EQ(l.lanes[1].clips[0].clip->id, 0);
  EXPECT_EQ(l.lanes[2].clips[0].clip->id, 2);
}

TEST(BuildLayout, TotalIsLatestEndOverAllLanes) {
  SyncResultView job;
  place(job, video_clip(0, "A", "a.mp4", 100.0, 25), 0.0);
  place(job, audio_clip(1, "R", "r.wav", 10.0), 5.0);
  TrackLayout l = build_layout(job, 25.0);
  EXPECT_EQ(l.total, 2500);

  SyncResultView empty;
  TrackLayout e = build_layout(empty, 25.0);
  EXPECT_TRUE(e.lanes.empty());
  EXPECT_EQ(e.total, 1);
}

TEST(BuildLayout, NtscChoiceRunsAtRealRate) {
  SyncResultView job;
  place(job, video_clip(0, "A", "a.mp4", 60.0, 25.0), 12.0);
  TrackLayout l = build_layout(job, choose_fps(job.clips, "23.976"));
  EXPECT_EQ(l.rate.tb, 24);
  EXPECT_TRUE(l.rate.ntsc);
  EXPECT_EQ(l.frames.at(0).start_f, 288);  // 12 s x 23.976024 = 287.71
  EXPECT_EQ(l.frames.at(0).dur_f, 1439);   // 60 s -> 1438.56
}

TEST(BuildLayout, RefusesBrokenInput) {
  SyncResultView missing;
  missing.clips.push_back(audio_clip(0, "G", "a.wav", 1.0));
  EXPECT_THROW(build_layout(missing, 25.0), std::invalid_argument);

  SyncResultView nan_pos;
  place(nan_pos, audio_clip(0, "G", "a.wav", 1.0), std::nan(""));
  EXPECT_THROW(build_layout(nan_pos, 25.0), std::invalid_argument);

  SyncResultView dup;
  place(dup, audio_clip(0, "G", "a.wav", 1.0), 0.0);
  place(dup, audio_clip(0, "G", "b.wav", 1.0), 0.0);
  EXPECT_THROW(build_layout(dup, 25.0), std::invalid_argument);
}

TEST(BuildLayout, SameJobSameLayout) {
  SyncResultView job;
  place(job, audio_clip(0, "Audio WAV", "a.wav", 5.0), 1.0);
  place(job, audio_clip(1, "audio wav", "b.wav", 5.0), 2.0);
  place(job, video_clip(2, "Cam", "c.mp4", 5.0, 50), 3.0);
  TrackLayout a = build_layout(job, 50.0);
  TrackLayout b = build_layout(job, 50.0);
  ASSERT_EQ(a.lanes.size(), b.lanes.size());
  for (std::size_t i = 0; i < a.lanes.size(); ++i) {
    EXPECT_EQ(a.lanes[i].name, b.lanes[i].name);
    ASSERT_EQ(a.lanes[i].clips.size(), b.lanes[i].clips.size());
    for (std::size_t j = 0; j < a.lanes[i].clips.size(); ++j) {
      EXPECT_EQ(a.lanes[i].clips[j].clip, b.lanes[i].clips[j].clip);
      EXPECT_EQ(a.lanes[i].clips[j].start_f, b.lanes[i].clips[j].start_f);
    }
  }
}

}  // namespace
}  // namespace exporter
