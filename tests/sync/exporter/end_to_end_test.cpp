// A small wedding made at test time, synchronised by the job and written out
// as both timelines and the report: every clip must land on the frame its
// measured position rounds to, and that frame must sit within one frame of
// where the clip was really cut from the recorder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "core/numeric.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "fixtures.h"
#include "sync/engine/export_view.h"
#include "sync/engine/syncjob.h"
#include "sync/exporter/fcpxml.h"
#include "sync/exporter/layout.h"
#include "sync/exporter/report.h"
#include "sync/exporter/xmeml.h"
#include "xml_check.h"

namespace exporter {
namespace {

// A private folder removed with everything in it.
class Dir {
 public:
  Dir() : path_(core::make_temp_dir("kh-export-e2e-")) {}
  ~Dir() { core::remove_tree(path_); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  std::string sub(const std::string& rel) const { return core::join(path_, rel); }

 private:
  std::string path_;
};

// Runs a fixture-making program; its failure stops the test with its messages.
void must_run(const std::vector<std::string>& argv) {
  core::ProcOptions opt;
  opt.timeout_s = 300;
  core::ProcResult r = core::run_process(argv, opt);
  if (r.start_failed || r.exit_code != 0)
    throw std::runtime_error("fixture command failed: " + argv[0] + ": " + r.err);
}

const char* kSpeech[] = {
    "Welcome everyone, the ceremony will begin in a few minutes, please find your seats.",
    "The rings were carried down the aisle by a very nervous little boy in a grey suit.",
    "Nobody expected the rain, but the garden looked even greener under the umbrellas.",
    "And now the first dance, a slow waltz that the couple practised for three months.",
};

// Recorder: four sentences over 60 s, tone bursts of changing pitch and a
// quiet pink noise floor, mono 48 kHz PCM.
void make_recorder(const Dir& d, const std::string& out) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  std::string fc, mix;
  for (int k = 0; k < 4; ++k) {
    std::string w = d.sub("speech" + std::to_string(k) + ".wav");
    must_run({"espeak-ng", "-s", std::to_string(150 + 10 * k), "-p", std::to_string(35 + 12 * k),
              "-w", w, kSpeech[k]});
    argv.push_back("-i");
    argv.push_back(w);
    fc += "[" + std::to_string(k) + ":a]aresample=48000,adelay=" + std::to_string(1000 + 15000 * k) +
          ",apad=whole_dur=60[v" + std::to_string(k) + "];";
    mix += "[v" + std::to_string(k) + "]";
  }
  fc += "aevalsrc=0.25*sin(2*PI*(280+mod(floor(t/0.6)*311\\,1400))*t)*lt(mod(t*1.41\\,2.1)\\,0.5):"
        "s=48000:d=60[t];anoisesrc=d=60:c=pink:a=0.03:r=48000:seed=5[n];" +
        mix + "[t][n]amix=inputs=6:normalize=0:duration=longest[a]";
  for (const char* s : {"-filter_complex", fc.c_str(), "-map", "[a]", "-t", "60", "-ac", "1",
                        "-c:a", "pcm_s16le"})
    argv.push_back(s);
  argv.push_back(out);
  must_run(argv);
}

// Camera clip: H.264 picture at `rate` and stereo AAC sound cut from the
// recorder at `at` seconds, with white noise of its own, in an MP4.
void make_camera(const std::string& rec, const std::string& out, double at, double len,
                 const std::string& rate, int seed) {
  std::string fc = "[0:a]atrim=start=" + std::to_string(at) + ":duration=" + std::to_string(len) +
                   ",asetpts=PTS-STARTPTS,volume=0.8[s];"
                   "anoisesrc=d=" + std::to_string(len) + ":c=white:a=0.02:r=48000:seed=" +
                   std::to_string(seed) +
                   "[n];[s][n]amix=inputs=2:normalize=0:duration=first,aformat=channel_layouts=stereo[a]";
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", rec, "-f", "lavfi", "-i",
            "testsrc=size=320x180:rate=" + rate, "-filter_complex", fc, "-map", "1:v", "-map",
            "[a]", "-t", std::to_string(len), "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", out});
}

// Sound of one room, `len` seconds at 48 kHz mono: the given sentences every
// 9 s, tone bursts whose pitch pattern is the room's own (`pitch_step`,
// `gate`) and a pink noise floor of its own seed.
void make_room(const Dir& d, const std::string& out, const std::vector<std::string>& lines,
               int len, int pitch_step, double gate, int seed) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  std::string fc, mix;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string w = d.sub("room" + std::to_string(seed) + "_" + std::to_string(k) + ".wav");
    must_run({"espeak-ng", "-s", std::to_string(145 + 7 * k), "-p", std::to_string(30 + 9 * k),
              "-w", w, lines[k]});
    argv.push_back("-i");
    argv.push_back(w);
    fc += "[" + std::to_string(k) + ":a]aresample=48000,adelay=" + std::to_string(500 + 9000 * k) +
          ",apad=whole_dur=" + std::to_string(len) + "[v" + std::to_string(k) + "];";
    mix += "[v" + std::to_string(k) + "]";
  }
  const std::string L = std::to_string(len);
  fc += "aevalsrc=0.25*sin(2*PI*(250+mod(floor(t/0.6)*" + std::to_string(pitch_step) +
        "\\,1400))*t)*lt(mod(t*1.41\\," + std::to_string(gate) + ")\\,0.5):s=48000:d=" + L +
        "[t];anoisesrc=d=" + L + ":c=pink:a=0.03:r=48000:seed=" + std::to_string(seed) + "[n];" +
        mix + "[t][n]amix=inputs=" + std::to_string(lines.size() + 2) +
        ":normalize=0:duration=longest[a]";
  for (const std::string& a : {std::string("-filter_complex"), fc, std::string("-map"),
                               std::string("[a]"), std::string("-t"), L, std::string("-ac"),
                               std::string("1"), std::string("-c:a"), std::string("pcm_s16le")})
    argv.push_back(a);
  argv.push_back(out);
  must_run(argv);
}

// Camera clip at 25 fps cut from a room's sound, with the camera's recording
// time as its creation time when one is given.
void make_timed_camera(const std::string& room, const std::string& out, double at, double len,
                       int seed, const std::string& creation_time) {
  std::string fc = "[0:a]atrim=start=" + std::to_string(at) + ":duration=" + std::to_string(len) +
                   ",asetpts=PTS-STARTPTS,volume=0.8[s];"
                   "anoisesrc=d=" + std::to_string(len) + ":c=white:a=0.02:r=48000:seed=" +
                   std::to_string(seed) +
                   "[n];[s][n]amix=inputs=2:normalize=0:duration=first,aformat=channel_layouts=stereo[a]";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", room, "-f",
                                   "lavfi", "-i", "testsrc=size=320x180:rate=25",
                                   "-filter_complex", fc, "-map", "1:v", "-map", "[a]", "-t",
                                   std::to_string(len), "-c:v", "libx264", "-preset", "ultrafast",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"};
  if (!creation_time.empty()) {
    argv.push_back("-metadata");
    argv.push_back("creation_time=" + creation_time);
  }
  argv.push_back(out);
  must_run(argv);
}

// "0s", "12s", "899899/15000s" -> (numerator, denominator).
std::pair<int64_t, int64_t> rational(const std::string& t) {
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.back(), 's') << t;
  std::string body = t.substr(0, t.size() - 1);
  auto slash = body.find('/');
  if (slash == std::string::npos) return {std::stoll(body), 1};
  return {std::stoll(body.substr(0, slash)), std::stoll(body.substr(slash + 1))};
}

std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto at = s.find(sep, from);
    if (at == std::string::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
}

// A number of the report: digits with a decimal comma ("-5,238", "125,50").
double report_number(const std::string& field) {
  const auto comma = field.find(',');
  EXPECT_NE(comma, std::string::npos) << field;
  EXPECT_EQ(field.find('.'), std::string::npos) << field;
  std::string t = field;
  if (comma != std::string::npos) t[comma] = '.';
  std::size_t used = 0;
  const double v = std::stod(t, &used);
  EXPECT_EQ(used, t.size()) << field;
  return v;
}

TEST(ExportEndToEnd, GeneratedWeddingLandsOnItsFrames) {
  Dir d;
  for (auto sub : {"Zoom", "Cam A", "Cam B"}) std::filesystem::create_directories(d.sub(sub));
  const std::string rec = d.sub("Zoom/ZOOM0001.WAV");
  make_recorder(d, rec);

  // Where each camera clip really starts on the recorder's clock. Cam A at
  // 29.97 fps holds more footage than Cam B at 25, so it sets the sequence rate.
  struct Truth {
    std::string rel;
    double at;
  };
  const std::vector<Truth> truth = {
      {"Cam A/C0001.MP4", 4.30}, {"Cam A/C0002.MP4", 27.85}, {"Cam B/B0001.MP4", 9.62}};
  make_camera(rec, d.sub("Cam A/C0001.MP4"), 4.30, 16.0, "30000/1001", 21);
  make_camera(rec, d.sub("Cam A/C0002.MP4"), 27.85, 18.0, "30000/1001", 22);
  make_camera(rec, d.sub("Cam B/B0001.MP4"), 9.62, 24.0, "25", 23);
  // A recording that shares no sound with the wedding.
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "anoisesrc=d=10:c=brown:a=0.3:r=48000:seed=77", "-c:a", "pcm_s16le",
            d.sub("other.wav")});

  media::SourcesList src = {
      {"Zoom", {rec}},
      {"Cam A", {d.sub("Cam A/C0001.MP4"), d.sub("Cam A/C0002.MP4")}},
      {"Cam B", {d.sub("Cam B/B0001.MP4")}},
      {std::nullopt, {d.sub("other.wav")}},
  };
  engine::SyncJob job(std::nullopt, "auto", std::nullopt, nullptr, src);
  job.run();
  const engine::SyncResult result = job.result();
  const SyncResultView view = engine::view_of(result);
  ASSERT_EQ(view.clips.size(), 5u);

  std::map<std::string, const ExportClip*> by_rel, by_name;
  std::map<int, const ExportClip*> by_id;
  for (const auto& c : view.clips) {
    by_id[c.id] = &c;
    by_rel[c.rel] = &c;
    by_name[c.name] = &c;
  }
  ASSERT_TRUE(by_rel.count("Zoom/ZOOM0001.WAV"));
  ASSERT_TRUE(by_rel.count("other.wav"));
  const int rec_id = by_rel["Zoom/ZOOM0001.WAV"]->id;
  const int other_id = by_rel["other.wav"]->id;
  EXPECT_TRUE(view.synced.count(rec_id));
  EXPECT_FALSE(view.synced.count(other_id));
  for (const auto& t : truth) {
    ASSERT_TRUE(by_rel.count(t.rel)) << t.rel;
    int id = by_rel[t.rel]->id;
    EXPECT_TRUE(view.synced.count(id)) << t.rel;
    EXPECT_FALSE(view.approx.count(id)) << t.rel;
  }

  // The sequence runs at 30000/1001 and every start is the measured position
  // times that rate, rounded half to even.
  const double real = 30000.0 / 1001.0;
  ASSERT_EQ(_real_fps(choose_fps(view.clips)), (RateTriple{30, true, real}));
  std::map<int, int64_t> want;
  for (const auto& c : view.clips) {
    double pos = view.positions.at(c.id);
    want[c.id] = static_cast<int64_t>(core::round_half_even(pos * real));
    EXPECT_EQ(want[c.id], to_frames(pos, real)) << c.rel;
  }
  // And those frames sit within one frame of the truth.
  const double p0 = view.positions.at(rec_id);
  EXPECT_EQ(want[rec_id], static_cast<int64_t>(core::round_half_even(p0 * real)));
  for (const auto& t : truth) {
    int id = by_rel[t.rel]->id;
    EXPECT_LE(std::fabs(static_cast<double>(want[id]) / real - (p0 + t.at)), 1.0 / real)
        << t.rel << " at frame " << want[id];
  }

  exporter_test::TempDir out;
  const std::string xml_path = (out.path / "boda.xml").string();
  const std::string fcp_path = (out.path / "boda.fcpxml").string();
  const std::string csv_path = (out.path / "boda.csv").string();
  ExportSummary xs = write_premiere_xml(view, xml_path);
  FcpxmlSummary fs = write_fcpxml(view, fcp_path);
  write_report(view, csv_path);
  EXPECT_EQ(xs.fps_label, "29.97");
  EXPECT_DOUBLE_EQ(fs.fps, xs.fps);

  // xmeml: every clip item, picture and sound, starts on its clip's frame;
  // the file id names the clip (file-(id+1)).
  {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(xml_path.c_str())) << xml_path;
    pugi::xml_node seq = doc.child("xmeml").child("sequence");
    EXPECT_STREQ(seq.child("rate").child_value("timebase"), "30");
    EXPECT_STREQ(seq.child("rate").child_value("ntsc"), "TRUE");
    std::map<int, std::set<std::string>> kinds;  // clip id -> media kinds it appears in
    int items = 0;
    for (const char* media : {"video", "audio"}) {
      for (pugi::xml_node tr : seq.child("media").child(media).children("track")) {
        for (pugi::xml_node ci : tr.children("clipitem")) {
          ++items;
          std::string fid = ci.child("file").attribute("id").value();
          ASSERT_EQ(fid.rfind("file-", 0), 0u) << fid;
          int id = std::stoi(fid.substr(5)) - 1;
          ASSERT_TRUE(want.count(id)) << fid;
          kinds[id].insert(media);
          EXPECT_EQ(std::stoll(ci.child_value("start")), want[id])
              << media << " item of clip " << id;
          EXPECT_EQ(ci.child_value("name"), by_id[id]->name);
        }
      }
    }
    EXPECT_GT(items, 0);
    for (const auto& c : view.clips) {
      EXPECT_EQ(kinds[c.id].count("video"), c.video ? 1u : 0u) << c.rel;
      EXPECT_EQ(kinds[c.id].count("audio"), 1u) << c.rel;
    }
  }

  // FCPXML: valid against the DTD, one frame of 1001/30000 s, and each clip's
  // offset is the same frame count as an exact fraction.
  EXPECT_EQ(exporter_test::xmllint_errors(fcp_path,
                                          exporter_test::test_source("fcpxml-1.9-subset.dtd")),
            "");
  {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(fcp_path.c_str())) << fcp_path;
    pugi::xml_node root = doc.child("fcpxml");
    pugi::xml_node fmt = root.child("resources").find_child_by_attribute(
        "format", "id", root.child("library").child("event").child("project").child("sequence")
                            .attribute("format").value());
    ASSERT_TRUE(fmt);
    EXPECT_STREQ(fmt.attribute("frameDuration").value(), "1001/30000s");
    pugi::xml_node gap = root.select_node("//spine/gap").node();
    ASSERT_TRUE(gap);
    EXPECT_STREQ(gap.attribute("start").value(), "0s");
    std::set<int> seen;
    for (pugi::xml_node ac : gap.children("asset-clip")) {
      std::string name = ac.attribute("name").value();
      ASSERT_TRUE(by_name.count(name)) << name;
      const ExportClip& c = *by_name[name];
      seen.insert(c.id);
      auto [num, den] = rational(ac.attribute("offset").value());
      // offset = frames × 1001/30000 s exactly.
      EXPECT_EQ(num * 30000, want[c.id] * 1001 * den)
          << name << " offset " << ac.attribute("offset").value();
      EXPECT_EQ(std::stoi(ac.attribute("lane").value()) > 0, c.video.has_value()) << name;
    }
    EXPECT_EQ(seen.size(), view.clips.size());
  }

  // Report: one row per clip, "sí" for those placed by sound, "NO" for the
  // stranger, starts as written with three decimals after a decimal comma.
  {
    std::string text = exporter_test::slurp(csv_path);
    ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
    std::vector<std::string> lines = split(text.substr(3), "\r\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "");
    lines.pop_back();
    ASSERT_EQ(lines.size(), view.clips.size() + 1);
    std::set<std::string> rows;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string> f = split(lines[i], ";");
      ASSERT_EQ(f.size(), 6u) << lines[i];
      ASSERT_TRUE(by_rel.count(f[0])) << lines[i];
      const ExportClip& c = *by_rel[f[0]];
      rows.insert(f[0]);
      EXPECT_EQ(f[1], c.group);
      EXPECT_EQ(f[4], c.id == other_id ? "NO" : "sí") << lines[i];
      EXPECT_NEAR(report_number(f[2]), view.positions.at(c.id), 0.0005) << lines[i];
      EXPECT_NEAR(report_number(f[3]), c.duration, 0.005) << lines[i];
    }
    EXPECT_EQ(rows.size(), view.clips.size());
  }
}


// A camera that was already recording before the first recorder started:
// Cam B shares sound only with a Cam A clip that camera time places 5 s into
// the timeline, so the pair lands with Cam B starting 20 s before the
// timeline start, and both timelines carry that negative start as it is.
//
// True clock (seconds): room 1 holds the recorder [100, 160] and Cam A's
// C0001 [130, 146]; room 2, out of the recorder's hearing, holds Cam B's
// B0001 [80, 122] and Cam A's C0002 [105, 125].
TEST(ExportEndToEnd, CameraRecordingBeforeTheTimelineLandsAtItsTruePlace) {
  Dir d;
  for (auto sub : {"Zoom", "Cam A", "Cam B"}) std::filesystem::create_directories(d.sub(sub));
  const std::string room1 = d.sub("room1.wav"), room2 = d.sub("room2.wav");
  // room1.wav starts at true 90, room2.wav at true 70.
  make_room(d, room1,
            {kSpeech[0], kSpeech[1], kSpeech[2], kSpeech[3],
             "The best man lost his notes and told the story of the camping trip instead.",
             "Her grandmother's veil was kept in a blue box for more than fifty years.",
             "Dinner is served in the old barn, follow the lanterns along the path.",
             "The band played one more song while the caterers cleared the long tables.",
             "Last call for the group photo on the steps before the light goes."},
            80, 311, 2.1, 5);
  make_room(d, room2,
            {"The photographer asked the grandparents to stand a little closer to the arch.",
             "Somebody's phone rang twice during the vows and everybody pretended not to hear.",
             "The cake arrived late because the van took the long road around the lake.",
             "Two cousins argued about the football match until the music started again.",
             "Please keep the second row free for the family of the bride, thank you.",
             "The flowers on the tables were picked this morning from the garden behind.",
             "A small dog in a bow tie walked the rings halfway and then sat down."},
            60, 197, 1.9, 9);
  const std::string rec = d.sub("Zoom/ZOOM0001.WAV");
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", room1, "-ss", "10", "-t", "60",
            "-c:a", "pcm_s16le", rec});
  make_timed_camera(room1, d.sub("Cam A/C0001.MP4"), 40.0, 16.0, 31, "2024-06-01T15:02:10Z");
  make_timed_camera(room2, d.sub("Cam A/C0002.MP4"), 35.0, 20.0, 32, "2024-06-01T15:01:45Z");
  make_timed_camera(room2, d.sub("Cam B/B0001.MP4"), 10.0, 42.0, 33, "");

  media::SourcesList src = {
      {"Zoom", {rec}},
      {"Cam A", {d.sub("Cam A/C0001.MP4"), d.sub("Cam A/C0002.MP4")}},
      {"Cam B", {d.sub("Cam B/B0001.MP4")}},
  };
  engine::SyncJob job(std::nullopt, "auto", std::nullopt, nullptr, src);
  job.run();
  const engine::SyncResult result = job.result();
  const SyncResultView view = engine::view_of(result);
  ASSERT_EQ(view.clips.size(), 4u);
  std::map<std::string, const ExportClip*> by_rel, by_name;
  for (const auto& c : view.clips) {
    by_rel[c.rel] = &c;
    by_name[c.name] = &c;
  }
  const int a1 = by_rel.at("Cam A/C0001.MP4")->id, a2 = by_rel.at("Cam A/C0002.MP4")->id,
            b1 = by_rel.at("Cam B/B0001.MP4")->id, z = by_rel.at("Zoom/ZOOM0001.WAV")->id;
  EXPECT_EQ(view.synced, (std::set<int>{a1, a2, b1, z}));
  EXPECT_EQ(view.approx, (std::set<int>{a2, b1}));
  EXPECT_EQ(result.n_unsynced, 0);
  // True starts less the recorder's 100 s; the camera-time clip within 0.1 s
  // (its anchor was measured by sound), its partner 25 s before it.
  const std::map<int, double> truth = {{z, 0.0}, {a1, 30.0}, {a2, 5.0}, {b1, -20.0}};
  for (const auto& [id, t] : truth)
    EXPECT_NEAR(view.positions.at(id), t, 0.1) << id;
  EXPECT_NEAR(view.positions.at(b1) - view.positions.at(a2), -25.0, 0.02);

  std::map<int, int64_t> want;
  for (const auto& c : view.clips) want[c.id] = to_frames(view.positions.at(c.id), 25.0);
  EXPECT_LT(want[b1], -490);

  exporter_test::TempDir out;
  const std::string xml_path = (out.path / "boda.xml").string();
  const std::string fcp_path = (out.path / "boda.fcpxml").string();
  write_premiere_xml(view, xml_path);
  write_fcpxml(view, fcp_path);
  {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(xml_path.c_str())) << xml_path;
    std::map<int, std::set<std::string>> kinds;  // clip id -> media kinds it appears in
    for (const char* media : {"video", "audio"}) {
      for (pugi::xml_node tr :
           doc.child("xmeml").child("sequence").child("media").child(media).children("track")) {
        for (pugi::xml_node ci : tr.children("clipitem")) {
          const int id = std::stoi(std::string(ci.child("file").attribute("id").value()).substr(5)) - 1;
          kinds[id].insert(media);
          EXPECT_EQ(std::stoll(ci.child_value("start")), want.at(id)) << media << " " << id;
          EXPECT_EQ(std::stoll(ci.child_value("end")),
                    want.at(id) + to_frames(by_name.at(ci.child_value("name"))->duration, 25.0))
              << media << " " << id;
        }
      }
    }
    for (int id : {a2, b1}) EXPECT_EQ(kinds[id], (std::set<std::string>{"video", "audio"})) << id;
  }
  EXPECT_EQ(exporter_test::xmllint_errors(fcp_path,
                                          exporter_test::test_source("fcpxml-1.9-subset.dtd")),
            "");
  {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(fcp_path.c_str())) << fcp_path;
    std::set<int> seen;
    for (pugi::xpath_node n : doc.select_nodes("//spine/gap/asset-clip")) {
      const ExportClip& c = *by_name.at(n.node().attribute("name").value());
      seen.insert(c.id);
      auto [num, den] = rational(n.node().attribute("offset").value());
      EXPECT_EQ(num * 25, want.at(c.id) * den) << c.name << " " << n.node().attribute("offset").value();
    }
    EXPECT_EQ(seen, (std::set<int>{a1, a2, b1, z}));
  }
  // The report lists Cam B first, at its negative start, placed by camera time.
  const std::string csv_path = (out.path / "boda.csv").string();
  write_report(view, csv_path);
  std::vector<std::string> lines = split(exporter_test::slurp(csv_path).substr(3), "\r\n");
  ASSERT_GE(lines.size(), 2u);
  std::vector<std::string> f = split(lines[1], ";");
  ASSERT_EQ(f.size(), 6u) << lines[1];
  EXPECT_EQ(f[0], "Cam B/B0001.MP4");
  EXPECT_EQ(f[2].rfind("-20,", 0) == 0 || f[2].rfind("-19,9", 0) == 0, true) << f[2];
  EXPECT_NEAR(report_number(f[2]), view.positions.at(b1), 0.0005);
  EXPECT_EQ(f[4], "por hora de cámara");
}

}  // namespace
}  // namespace exporter
