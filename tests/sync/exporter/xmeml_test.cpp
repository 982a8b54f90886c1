#include "sync/exporter/xmeml.h"

#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "fixtures.h"
#include "xml_check.h"

namespace exporter {
namespace {

using namespace exporter_test;
namespace fs = std::filesystem;

// A camera lane with two mono clips, then a recorder lane with one stereo clip.
SyncResultView numbering_example() {
  SyncResultView job;
  job.folder = "/bodas/ana";
  place(job, video_clip(0, "Cam A", "Cam A/C0001.MP4", 10.0, 25.0, 1920, 1080, 1), 0.0);
  place(job, video_clip(1, "Cam A", "Cam A/C0002.MP4", 10.0, 25.0, 1920, 1080, 1), 20.0);
  place(job, audio_clip(2, "Audio WAV", "Zoom/ZOOM0001.WAV", 40.0, 2), 0.0);
  job.approx.insert(1);
  return job;
}

// Every clip item's file is written in full at the clip's first item and as a
// bare reference (the id alone) at every later one.
void expect_files_defined_once_at_first_use(const pugi::xml_document& doc) {
  std::map<std::string, int> seen;
  for (auto x : doc.select_nodes("//clipitem")) {
    auto file = x.node().child("file");
    ASSERT_TRUE(file);
    std::string id = file.attribute("id").value();
    bool full = file.first_child() != nullptr;
    if (seen[id]++ == 0) {
      EXPECT_TRUE(full) << id << " first used without its definition";
      EXPECT_TRUE(file.child("pathurl")) << id;
    } else {
      EXPECT_FALSE(full) << id << " defined again";
      EXPECT_EQ(std::distance(file.attributes_begin(), file.attributes_end()), 1) << id;
    }
  }
}

TEST(XmemlWriter, NumberingExampleByteForByte) {
  TempDir dir;
  SyncResultView job = numbering_example();
  ClipMarkers cm;
  cm[0] = {{1.0, "Anillos", ""}};
  fs::path out = dir.path / "Boda de Ana.xml";
  ExportSummary s = write_premiere_xml(job, out.string(), "auto", "Boda de Ana (Velmorante)",
                                       {{2.0, "Entrada", "Novia"}}, cm);
  const std::string text = slurp(out);
  EXPECT_EQ(text, slurp(test_source("golden/xmeml_numbering.xml")));
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml", 0),
            0u);
  EXPECT_EQ(text.substr(text.size() - 9), "</xmeml>\n");
  EXPECT_EQ(xmllint_errors(out.string()), "");

  EXPECT_DOUBLE_EQ(s.fps, 25.0);
  EXPECT_EQ(s.fps_label, "25");
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);
  EXPECT_EQ(s.frames, 1000);
  EXPECT_EQ(s.video_tracks, 1);
  EXPECT_EQ(s.audio_tracks, 3);
  ASSERT_EQ(s.lanes.size(), 2u);
  EXPECT_EQ(s.lanes[0].name, "Cam A");
  EXPECT_EQ(s.lanes[0].ids, (std::vector<int>{0, 1}));
  EXPECT_EQ(s.lanes[1].name, "Audio WAV");
  EXPECT_EQ(s.clip_frames.at(1).start_f, 500);
  EXPECT_EQ(s.clip_frames.at(2).dur_f, 1000);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  expect_files_defined_once_at_first_use(doc);
  // Writing the same job again starts a new document: the files are defined again.
  std::string again = premiere_xml_text(job, "auto", "Boda de Ana (Velmorante)",
                                        {{2.0, "Entrada", "Novia"}}, cm, nullptr);
  EXPECT_EQ(again, text);
}

TEST(XmemlWriter, EmptyJob) {
  SyncResultView job;
  job.folder = "/bodas/Ana y Luis";
  ExportSummary s;
  std::string text = premiere_xml_text(job, "auto", "", {}, {}, &s);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  auto seq = doc.child("xmeml").child("sequence");
  EXPECT_STREQ(seq.child_value("name"), "Ana y Luis (Velmorante)");
  EXPECT_STREQ(seq.child_value("duration"), "1");
  EXPECT_EQ(doc.select_nodes("//track").size(), 0u);
  EXPECT_EQ(std::distance(seq.child("media").child("video").begin(),
                          seq.child("media").child("video").end()), 1);
  EXPECT_EQ(s.video_tracks, 0);
  EXPECT_EQ(s.audio_tracks, 0);
  EXPECT_TRUE(s.lanes.empty());
  EXPECT_DOUBLE_EQ(s.fps, 25.0);
  EXPECT_EQ(s.fps_label, "25");
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.frames, 1);
}

TEST(XmemlWriter, FileRateIsTheClipsOwnAndItemsCountSequenceFrames) {
  SyncResultView job;
  job.folder = "/bodas/ana";
  place(job, video_clip(0, "Cam NTSC", "a.mp4", 10.0, 29.97), 0.0);
  place(job, video_clip(1, "Cam PAL", "b.mp4", 60.0, 25.0), 0.0);
  place(job, audio_clip(2, "Audio WAV", "r.wav", 10.0, 1), 0.0);
  std::string text = premiere_xml_text(job, "auto", "", {}, {}, nullptr);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  auto item = doc.select_node("//clipitem[name='a.mp4']").node();
  EXPECT_STREQ(item.child_value("duration"), "250");
  auto file = item.child("file");
  EXPECT_STREQ(file.child_value("duration"), "300");
  EXPECT_STREQ(file.child("rate").child_value("timebase"), "30");
  EXPECT_STREQ(file.child("rate").child_value("ntsc"), "TRUE");
  EXPECT_STREQ(file.child("timecode").child("rate").child_value("ntsc"), "TRUE");
  EXPECT_STREQ(file.child("timecode").child_value("displayformat"), "NDF");
  // Audio-only: the file counts at the sequence rate and has no picture.
  auto wav = doc.select_node("//clipitem[name='r.wav']/file").node();
  EXPECT_STREQ(wav.child("rate").child_value("timebase"), "25");
  EXPECT_STREQ(wav.child_value("duration"), "250");
  EXPECT_FALSE(wav.child("media").child("video"));
  // A lone mono recorder is one item: no links.
  EXPECT_FALSE(doc.select_node("//clipitem[name='r.wav']/link"));
}

TEST(XmemlWriter, SourceChannelsOnStereoLanes) {
  SyncResultView job;
  job.folder = "/bodas/ana";
  place(job, audio_clip(0, "Grabadora", "mono.wav", 10.0, 1), 0.0);
  place(job, audio_clip(1, "Grabadora", "seis.wav", 10.0, 6), 20.0);
  std::string text = premiere_xml_text(job, "auto", "", {}, {}, nullptr);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  auto tracks = doc.select_nodes("//audio/track");
  ASSERT_EQ(tracks.size(), 2u);  // one stereo lane: left and right
  auto index = [&](int track, const char* name) {
    std::string q = "clipitem[name='" + std::string(name) + "']/sourcetrack/trackindex";
    return std::string(tracks[track].node().select_node(q.c_str()).node().text().get());
  };
  EXPECT_EQ(index(0, "mono.wav"), "1");
  EXPECT_EQ(index(1, "mono.wav"), "1");
  EXPECT_EQ(index(0, "seis.wav"), "1");
  EXPECT_EQ(index(1, "seis.wav"), "2");
  EXPECT_STREQ(tracks[0].node().child_value("outputchannelindex"), "1");
  EXPECT_STREQ(tracks[1].node().child_value("outputchannelindex"), "2");
  pugi::xml_document d2;
  ASSERT_TRUE(d2.load_string(text.c_str()));
  expect_files_defined_once_at_first_use(d2);
}

TEST(XmemlWriter, LabelsAndMarkers) {
  SyncResultView job;
  job.folder = "/bodas/ana";
  place(job, video_clip(0, "Cam", "a.mp4", 10.0, 25.0, 1920, 1080, 0), 0.0);
  place(job, video_clip(1, "Cam", "b.mp4", 10.0, 25.0, 1920, 1080, 0), 20.0, false);
  job.approx = {1};  // not synced wins over camera time
  job.unsynced_start = 0.0;
  ClipMarkers cm;
  cm[0] = {{0.02, "a", ""}, {0.06, "b", ""}, {0.1, "c", "x"}, {10.0, "fin", ""}, {-0.1, "antes", ""}};
  std::string text =
      premiere_xml_text(job, "auto", "", {{-1.0, "antes", ""}, {0.02, "cero", ""}}, cm, nullptr);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  EXPECT_FALSE(doc.select_node("//clipitem[name='a.mp4']/labels"));
  EXPECT_STREQ(doc.select_node("//clipitem[name='b.mp4']/labels/label2").node().text().get(),
               "Mango");
  std::vector<std::string> ins;
  for (auto m : doc.select_nodes("//clipitem[name='a.mp4']/marker")) {
    ins.push_back(m.node().child_value("in"));
  }
  EXPECT_EQ(ins, (std::vector<std::string>{"0", "2", "2"}));
  std::vector<std::string> seq;
  for (auto m : doc.child("xmeml").child("sequence").children("marker")) {
    seq.push_back(std::string(m.child_value("name")) + "@" + m.child_value("in"));
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"SIN SINCRONIZAR@0", "antes@-25", "cero@0"}));
  EXPECT_NE(text.find("<comment>A partir de aquí van los clips que Velmorante no ha podido "
                      "sincronizar.</comment>"),
            std::string::npos);

  // No unsynced marker without positions.
  SyncResultView empty;
  empty.unsynced_start = 3.0;
  EXPECT_EQ(premiere_xml_text(empty, "auto", "x", {}, {}, nullptr).find("SIN SINCRONIZAR"),
            std::string::npos);
}

TEST(XmemlWriter, PathUrl) {
  EXPECT_EQ(path_url("/Users/ana/Boda 2024/Cámara A/C0001.MP4"),
            "file://localhost/Users/ana/Boda%202024/C%C3%A1mara%20A/C0001.MP4");
  EXPECT_EQ(path_url("/a//b/./c/../d#1?.mov"), "file://localhost/a/b/d%231%3F.mov");
}

TEST(XmemlWriter, FailuresLeaveThePreviousFileWhole) {
  TempDir dir;
  SyncResultView job = numbering_example();
  fs::path out = dir.path / "boda.xml";
  write_premiere_xml(job, out.string());
  const std::string good = slurp(out);
  for (const char* bad : {"0", "-29.97", "treinta", "29,97"}) {
    EXPECT_THROW(write_premiere_xml(job, out.string(), bad), std::invalid_argument) << bad;
  }
  ClipMarkers inf_marker;
  inf_marker[0] = {{std::numeric_limits<double>::infinity(), "x", ""}};
  EXPECT_THROW(write_premiere_xml(job, out.string(), "auto", "", {}, inf_marker),
               std::invalid_argument);
  EXPECT_EQ(slurp(out), good);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace exporter
