// A whole small wedding made at test time: a recorder of speech, tones and
// noise; camera clips cut from it at known offsets with noise of their own; a
// silent camera clip and one without any sound track, known only by their
// creation times; an unrelated recording; a file nothing can read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sync/engine/syncjob.h"
#include "syncjob_test_util.h"

using media::SourcesList;
using engine::SyncJob;
using syncjob_test::Dir;
using syncjob_test::must_run;

namespace {

const char* kSpeech[] = {
    "The morning was bright and the guests arrived early, carrying flowers and small gifts "
    "for the couple.",
    "Seventeen musicians tuned their violins while the photographer climbed onto a wooden "
    "chair to see the garden.",
    "Grandmother told the story of her own wedding, when the bridge washed away and everyone "
    "crossed the river by boat.",
    "Please raise your glasses, said the best man, and the whole hall answered with laughter.",
};

std::string creation(int secs_after_three) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-06-01T15:%02d:%02d.000000Z", secs_after_three / 60,
                secs_after_three % 60);
  return buf;
}

// Camera clip cut from the recorder at `at` seconds for `len`, with noise of
// its own, a small picture and PCM sound.
void camera(const std::string& rec, const std::string& out, double at, double len, int seed,
            const std::string& created) {
  std::string fc = "[0:a]atrim=start=" + std::to_string(at) + ":duration=" + std::to_string(len) +
                   ",asetpts=PTS-STARTPTS,volume=0.8[s];"
                   "anoisesrc=d=" + std::to_string(len) + ":c=white:a=0.02:r=48000:seed=" +
                   std::to_string(seed) + "[n];[s][n]amix=inputs=2:normalize=0:duration=first[a]";
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", rec, "-f", "lavfi", "-i",
            "testsrc=size=160x120:rate=25", "-filter_complex", fc, "-map", "1:v", "-map", "[a]",
            "-t", std::to_string(len), "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-metadata",
            "creation_time=" + created, out});
}

}  // namespace

TEST(SyncJobWedding, EndToEnd) {
  Dir d;
  // Recorder: four spoken sentences spread over 100 s, tone bursts of
  // changing pitch and a quiet pink noise floor.
  std::vector<std::string> parts;
  for (int k = 0; k < 4; ++k) {
    std::string w = d.sub("s" + std::to_string(k) + ".wav");
    must_run({"espeak-ng", "-s", std::to_string(140 + 15 * k), "-p", std::to_string(30 + 15 * k),
              "-w", w, kSpeech[k]});
    parts.push_back(w);
  }
  std::string fc;
  std::string mix;
  for (int k = 0; k < 4; ++k) {
    fc += "[" + std::to_string(k) + ":a]aresample=48000,adelay=" + std::to_string(2000 + 25000 * k) +
          ",apad=whole_dur=100[v" + std::to_string(k) + "];";
    mix += "[v" + std::to_string(k) + "]";
  }
  fc += "aevalsrc=0.25*sin(2*PI*(300+mod(floor(t/0.7)*337\\,1500))*t)*lt(mod(t*1.37\\,2.3)\\,0.6):"
        "s=48000:d=100[t];anoisesrc=d=100:c=pink:a=0.03:r=48000:seed=1[n];" +
        mix + "[t][n]amix=inputs=6:normalize=0:duration=longest[a]";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  for (auto& p : parts) {
    argv.push_back("-i");
    argv.push_back(p);
  }
  std::string rec = d.sub("Zoom/REC001.wav");
  syncjob_test::mkdirs(d.sub("Zoom"));
  syncjob_test::mkdirs(d.sub("Cam A"));
  for (auto s : {"-filter_complex", fc.c_str(), "-map", "[a]", "-t", "100", "-ac", "1", "-c:a",
                 "pcm_s16le"})
    argv.push_back(s);
  argv.push_back(rec);
  must_run(argv);

  // Truth: recorder at 0; camera clocks equal to the recorder's.
  camera(rec, d.sub("Cam A/A001.mkv"), 6.0, 30.0, 11, creation(6));
  camera(rec, d.sub("Cam A/A002.mkv"), 47.25, 25.0, 12, creation(47));
  camera(rec, d.sub("loose_cam.mkv"), 70.5, 20.0, 13, creation(70));
  // Silent camera clip: only its creation time can place it.
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono",
            "-t", "12", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-metadata",
            "creation_time=" + creation(80), d.sub("Cam A/A003.mkv")});
  // A clip without any sound track: its camera's clock places it, so it does
  // not go to the end.
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
            "-t", "5", "-an", "-c:v", "mpeg4", "-metadata", "creation_time=" + creation(93),
            d.sub("Cam A/A005.mkv")});
  // Unrelated recording.
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "anoisesrc=d=20:c=brown:a=0.3:r=48000:seed=99", "-c:a", "pcm_s16le",
            d.sub("other.wav")});
  syncjob_test::write_bytes(d.sub("Cam A/A004.mkv"), std::string(2048, 'z'));

  media::SourcesList src = {
      {"Zoom", {rec}},
      {"Cam A",
       {d.sub("Cam A/A001.mkv"), d.sub("Cam A/A002.mkv"), d.sub("Cam A/A003.mkv"),
        d.sub("Cam A/A004.mkv"), d.sub("Cam A/A005.mkv")}},
      {std::nullopt, {d.sub("loose_cam.mkv"), d.sub("other.wav")}},
  };
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, src);
  EXPECT_EQ(j.folder, d.path());
  j.run();

  const auto& clips = *j.clips;
  ASSERT_EQ(clips.size(), 7u);
  auto id_of = [&](const std::string& name) {
    for (auto& c : clips)
      if (c.name == name) return c.id;
    ADD_FAILURE() << name;
    return -1;
  };
  int r = id_of("REC001.wav");
  double p0 = j.positions.at(r);
  struct Truth {
    std::string name;
    double at;
  };
  for (auto t : std::vector<Truth>{{"A001.mkv", 6.0}, {"A002.mkv", 47.25}, {"loose_cam.mkv", 70.5}}) {
    int id = id_of(t.name);
    EXPECT_TRUE(j.synced.count(id)) << t.name;
    EXPECT_FALSE(j.approx.count(id)) << t.name;
    EXPECT_NEAR(j.positions.at(id) - p0, t.at, 0.001) << t.name;
  }
  EXPECT_DOUBLE_EQ(p0, 0.0);
  int silent = id_of("A003.mkv");
  EXPECT_TRUE(j.synced.count(silent));
  EXPECT_TRUE(j.approx.count(silent));
  // Camera time says 80 s; the anchors' offsets carry the sub-second parts
  // the whole-second creation times leave out (at most 0.25 s here).
  EXPECT_NEAR(j.positions.at(silent), 80.0, 0.3);
  const int mudo = id_of("A005.mkv");
  EXPECT_TRUE(j.synced.count(mudo));
  EXPECT_TRUE(j.approx.count(mudo));
  EXPECT_NEAR(j.positions.at(mudo), 93.0, 0.3);
  int other = id_of("other.wav");
  EXPECT_FALSE(j.synced.count(other));
  ASSERT_TRUE(j.unsynced_start.has_value());
  EXPECT_GE(j.positions.at(other), *j.unsynced_start);
  EXPECT_EQ(j.n_unsynced, 1);
  auto has = [&](const std::string& w) {
    return std::find(j.warnings.begin(), j.warnings.end(), w) != j.warnings.end();
  };
  EXPECT_TRUE(has("«A004.mkv» no se ha podido leer y se ha dejado fuera de la secuencia."));
  // The notices agree with the table: no clip placed is said to go to the end.
  for (const auto& w : j.warnings) {
    if (w.rfind("Sin audio utilizable (van al final)", 0) != 0) continue;
    for (const auto& c : clips) {
      if (j.synced.count(c.id)) {
        EXPECT_EQ(w.find(c.name), std::string::npos) << c.name << " in " << w;
      }
    }
  }
  EXPECT_TRUE(has("2 clips no tienen sonido en común con nadie y se han colocado por la hora "
                  "de la cámara (morados, precisión aprox. ±1 s): ajústalos a ojo si hace falta."));
  EXPECT_FALSE(j.tmp.has_value());
  for (auto& c : clips) EXPECT_FALSE(c.fp.has_value());
  for (auto& w : j.warnings) std::printf("warning: %s\n", w.c_str());
}

// A camera, a second camera and the recorder copied into one folder: one
// device never records two clips at once, so nothing of that folder can be
// placed, and the result says why and what to do. Each in its own folder, the
// same files are placed without that warning.
TEST(SyncJobWedding, SeveralDevicesInOneFolderAreNamed) {
  Dir d;
  const std::string rec = d.sub("REC001.wav");
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "aevalsrc=0.25*sin(2*PI*(300+mod(floor(t/0.7)*337\\,1500))*t)*lt(mod(t*1.37\\,2.3)\\,0.6):"
            "s=48000:d=40",
            "-f", "lavfi", "-i", "anoisesrc=d=40:c=pink:a=0.1:r=48000:seed=5", "-filter_complex",
            "[0:a][1:a]amix=inputs=2:normalize=0:duration=longest[a]", "-map", "[a]", "-ac", "1", "-c:a",
            "pcm_s16le", rec});
  camera(rec, d.sub("C0001.mkv"), 4.0, 15.0, 21, creation(4));
  // The second camera films another picture size and keeps its sound in MP4.
  camera(rec, d.sub("mvi.mkv"), 21.5, 15.0, 22, creation(21));
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", d.sub("mvi.mkv"), "-vf", "scale=320:240",
            "-c:v", "mpeg4", "-c:a", "aac", d.sub("MVI_0001.MP4")});
  const std::vector<std::string> files = {d.sub("C0001.mkv"), d.sub("MVI_0001.MP4"), rec};

  struct Caso {
    const char* que;
    media::SourcesList src;
    bool aviso;
  };
  const Caso casos[] = {
      {"one folder", {{"Todo", files}}, true},
      {"a folder each", {{"Sony", {files[0]}}, {"Canon", {files[1]}}, {"Zoom", {files[2]}}}, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, c.src);
    // What the listing could not read is named with what the scan could not.
    j.no_leidos = {"ROTO.MP4", "/otra/ROTO2.WAV", "ROTO.MP4"};
    j.run();
    const std::string aviso = engine::aviso_grupos_mezclados({"Todo"});
    const bool dicho = std::count(j.warnings.begin(), j.warnings.end(), aviso) == 1;
    EXPECT_EQ(dicho, c.aviso);
    EXPECT_EQ(j.grupos_mezclados, c.aviso ? std::vector<std::string>{"Todo"} : std::vector<std::string>{});
    EXPECT_EQ(j.n_unsynced, c.aviso ? 3 : 0);
    EXPECT_EQ(std::count(j.warnings.begin(), j.warnings.end(),
                         "2 archivos no se han podido leer y se han dejado fuera de la secuencia: ROTO.MP4, ROTO2.WAV"),
              1);
    if (c.aviso) {
      EXPECT_EQ(engine::motivo_sin_colocar(j.result()).rfind("En el grupo «Todo» hay archivos que suenan a la vez", 0),
                0u);
    }
  }
}
