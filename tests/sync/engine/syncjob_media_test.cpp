// The job on real files made at test time: scan labels and reports, copies,
// pair selection, cancellation and a whole generated wedding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "core/paths.h"
#include "media/audio_reader.h"
#include "media/fixtures.h"
#include "media/no_numeros.h"
#include "sync/align/fingerprint.h"
#include "sync/engine/syncjob.h"
#include "syncjob_test_util.h"
#include "wav_float.h"

using engine::ClipRecord;
using media::SourcesList;
using engine::SyncJob;
using syncjob_test::Dir;
using syncjob_test::must_run;

namespace {

struct Rec {
  std::mutex m;
  std::vector<std::tuple<std::string, double, std::string>> calls;
  std::function<void(const std::string&)> on_stage;
  engine::ProgressFn fn() {
    return [this](const std::string& s, double f, const std::string& msg) {
      {
        std::lock_guard<std::mutex> g(m);
        calls.emplace_back(s, f, msg);
      }
      if (on_stage) on_stage(s);
    };
  }
  std::vector<std::tuple<std::string, double, std::string>> of(const std::string& st) {
    std::vector<std::tuple<std::string, double, std::string>> out;
    for (auto& c : calls)
      if (std::get<0>(c) == st) out.push_back(c);
    return out;
  }
};

void video(const std::string& out, const std::string& size, const std::string& rate,
           const std::vector<std::string>& meta, double secs = 0.12) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=" + size + ":rate=" + rate, "-f", "lavfi", "-i",
                                   "sine=f=440:sample_rate=48000", "-t", std::to_string(secs),
                                   "-c:v", "mpeg4", "-c:a", "pcm_s16le"};
  for (auto& m : meta) {
    argv.push_back("-metadata");
    argv.push_back(m);
  }
  argv.push_back(out);
  must_run(argv);
}

void noise_wav(const std::string& out, double secs, int seed) {
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "anoisesrc=d=" + std::to_string(secs) + ":c=pink:a=0.3:seed=" + std::to_string(seed) +
                ":r=48000",
            "-c:a", "pcm_s16le", out});
}

}  // namespace

TEST(SyncJobScanMedia, GroupLabelsReportsAndIds) {
  Dir d;
  video(d.sub("sony.mkv"), "3840x2160", "25", {"make=Sony", "model=FX3"});
  video(d.sub("plain.mkv"), "1920x1080", "30000/1001", {});
  video(d.sub("long.mkv"), "320x240", "25", {"make=  A very long camera maker name  "});
  noise_wav(d.sub("ZOOM0001.wav"), 1.0, 1);
  syncjob_test::write_bytes(d.sub("broken.mp4"), std::string(4096, 'x'));
  Rec rec;
  SyncJob j(std::nullopt, "auto", 2, rec.fn(),
            media::SourcesList{{std::nullopt,
                         {d.sub("sony.mkv"), d.sub("broken.mp4"), d.sub("plain.mkv"),
                          d.sub("ZOOM0001.wav"), d.sub("long.mkv")}},
                        {" Cam A ", {d.sub("sony.mkv")}}});
  auto& clips = j.scan();
  ASSERT_EQ(clips.size(), 4u);
  std::vector<std::string> groups, names;
  for (auto& c : clips) {
    groups.push_back(c.group);
    names.push_back(c.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sony.mkv", "plain.mkv", "ZOOM0001.wav", "long.mkv"}));
  EXPECT_EQ(groups, (std::vector<std::string>{"Sony 3840x2160 25p", "Cámara 1920x1080 29.97p",
                                              "Audio WAV", "A very long camera m 320x240 25p"}));
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(clips[i].id, static_cast<int>(i));
    EXPECT_FALSE(clips[i].is_explicit);
    EXPECT_EQ(clips[i].rel, clips[i].name);
    EXPECT_FALSE(clips[i].ts.has_value());
  }
  EXPECT_EQ(j.omitted, std::vector<std::string>{d.sub("broken.mp4")});
  // n + 1 reports, counts rising whatever order the probes finish in.
  auto sc = rec.of("scan");
  ASSERT_EQ(sc.size(), 6u);
  EXPECT_EQ(std::get<2>(sc[0]), "Leyendo 5 archivos\u2026");
  EXPECT_EQ(std::get<1>(sc[0]), 0.0);
  for (int k = 1; k <= 5; ++k) {
    EXPECT_DOUBLE_EQ(std::get<1>(sc[k]), k / 5.0);
    EXPECT_EQ(std::get<2>(sc[k]), "Leyendo archivos (" + std::to_string(k) + "/5)");
  }
}

TEST(SyncJobScanMedia, FolderModeNamedDevices) {
  Dir d;
  syncjob_test::mkdirs(d.sub("Cam A"));
  video(d.sub("Cam A/c1.mkv"), "320x240", "25", {"creation_time=2024-06-01T15:00:00Z"});
  noise_wav(d.sub("loose.wav"), 1.0, 2);
  SyncJob j(d.path());
  auto& clips = j.scan();
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].group, "Cam A");
  EXPECT_EQ(clips[0].device, "Cam A");
  EXPECT_TRUE(clips[0].is_explicit);
  EXPECT_EQ(clips[0].rel, "Cam A/c1.mkv");
  ASSERT_TRUE(clips[0].ts.has_value());
  EXPECT_DOUBLE_EQ(*clips[0].ts, 1717254000.0);
  EXPECT_EQ(clips[1].group, "Audio WAV");
  EXPECT_FALSE(clips[1].device.has_value());
}

TEST(SyncJobRunMedia, IdenticalCopiesWarnedOnce) {
  Dir d;
  noise_wav(d.sub("A.wav"), 12.0, 3);
  std::filesystem::copy_file(d.sub("A.wav"), d.sub("B.wav"));
  std::filesystem::copy_file(d.sub("A.wav"), d.sub("C.wav"));
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{std::nullopt, {d.sub("A.wav"), d.sub("B.wav"), d.sub("C.wav")}}});
  j.run();
  EXPECT_EQ(*j.duplicados, (std::vector<std::pair<std::string, std::string>>{{"A.wav", "B.wav"},
                                                                             {"A.wav", "C.wav"}}));
  int dup = 0;
  for (auto& w : j.warnings) {
    if (w == "«B.wav» es una copia idéntica de «A.wav»: sobra uno de los dos." ||
        w == "«C.wav» es una copia idéntica de «A.wav»: sobra uno de los dos.")
      ++dup;
    EXPECT_EQ(w.find("«C.wav» es una copia idéntica de «B.wav»"), std::string::npos);
  }
  EXPECT_EQ(dup, 2);
  EXPECT_FALSE(j.tmp.has_value());
  for (auto& c : *j.clips) {
    EXPECT_FALSE(c.raw);
    EXPECT_FALSE(c.fp.has_value());
  }
}

// A file gone before the job starts and a file that cannot be read both end
// up named in the warnings of a run that otherwise succeeds.
TEST(SyncJobRunMedia, GoneAndUnreadableFilesAreNamed) {
  Dir d;
  noise_wav(d.sub("A.wav"), 12.0, 3);
  noise_wav(d.sub("B.wav"), 12.0, 4);
  syncjob_test::write_bytes(d.sub("broken.mp4"), std::string(4096, 'x'));
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{std::string("Cam"), {d.sub("C0007.MP4"), d.sub("broken.mp4")}},
                        {std::nullopt, {d.sub("A.wav"), d.sub("B.wav")}}});
  j.run();
  EXPECT_EQ(j.clips->size(), 2u);
  EXPECT_EQ(std::count(j.warnings.begin(), j.warnings.end(),
                       "2 archivos no se han podido leer y se han dejado fuera de la secuencia: "
                       "C0007.MP4, broken.mp4"),
            1);

  // Alone, the gone file gets the one-file sentence.
  SyncJob one(std::nullopt, "auto", std::nullopt, nullptr,
              media::SourcesList{{std::string("Cam"), {d.sub("C0007.MP4")}},
                          {std::nullopt, {d.sub("A.wav"), d.sub("B.wav")}}});
  one.run();
  EXPECT_EQ(std::count(one.warnings.begin(), one.warnings.end(),
                       "«C0007.MP4» no se ha podido leer y se ha dejado fuera de la secuencia."),
            1);
}

// A recording whose samples are not all numbers is analysed as if they were
// silence, and the result says so in the tools' words, naming the file.
TEST(SyncJobRunMedia, SamplesThatAreNotNumbersAreNamed) {
  Dir d;
  const int rate = 48000;
  auto noise = [](int64_t i) {
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return (static_cast<double>(x) / 4294967296.0 - 0.5) * 0.6;
  };
  kh_test::wav_float(d.sub("A.wav"), rate, 1, 12 * rate, [&](int64_t i, int) { return noise(i); });
  // Seconds 2, 5 and 6 of B carry a NaN, an infinity and both.
  kh_test::wav_float(d.sub("B.wav"), rate, 1, 12 * rate, [&](int64_t i, int) {
    if (i == 2 * rate + 10 || i == 6 * rate + 7) return std::numeric_limits<double>::quiet_NaN();
    if (i == 5 * rate + 3 || i == 6 * rate + 9) return -HUGE_VAL;
    return noise(i);
  });
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{std::nullopt, {d.sub("A.wav"), d.sub("B.wav")}}});
  j.run();
  const std::string want = "«B.wav»: " + media::aviso_no_numeros(3);
  EXPECT_EQ(want,
            "«B.wav»: En 3 segundos del sonido había muestras que no son números (un fallo del "
            "archivo): se han tomado como silencio.");
  EXPECT_EQ(std::count(j.warnings.begin(), j.warnings.end(), want), 1);
  for (const auto& w : j.warnings) EXPECT_EQ(w.find("A.wav"), std::string::npos) << w;
}

// An RF64 recorder file whose ds64 chunk claims 2^62 bytes is the 20 s its
// bytes hold: placed as such, and not taken for a damaged file.
TEST(SyncJobRunMedia, LyingRf64IsItsRealLength) {
  Dir d;
  const std::string noise = "anoisesrc=d=20:c=pink:a=0.3:seed=11:r=48000";
  fixtures::make_lying_rf64(d.sub("rec.wav"), noise);
  must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", noise, "-ss", "4", "-t",
            "12", "-c:a", "pcm_s16le", d.sub("cam.wav")});
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{std::nullopt, {d.sub("rec.wav"), d.sub("cam.wav")}}});
  j.run();
  ASSERT_EQ(j.clips->size(), 2u);
  for (const auto& c : *j.clips) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.duration, c.name == "rec.wav" ? 20.0 : 12.0, 0.01);
    EXPECT_FALSE(c.danado);
  }
  EXPECT_EQ(j.synced.size(), 2u);
  for (const auto& w : j.warnings) EXPECT_EQ(w.find("dañadas"), std::string::npos) << w;
}

namespace {

// Noise with a rising and falling envelope: onsets everywhere, never periodic.
std::vector<float> bursts(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::uniform_int_distribution<int> len(200, 3000);
  std::vector<float> x(n);
  std::size_t i = 0;
  bool on = true;
  while (i < n) {
    std::size_t l = len(g);
    for (std::size_t k = 0; k < l && i < n; ++k, ++i) x[i] = on ? 0.5f * nd(g) : 0.01f * nd(g);
    on = !on;
  }
  return x;
}

ClipRecord fp_clip(int id, double dur, std::optional<std::string> dev,
                   const std::shared_ptr<media::FloatAudio>& audio) {
  ClipRecord c = syncjob_test::clip(id, dur, dev);
  c.raw = audio;
  c.fp = align::fingerprint(*audio);
  return c;
}

}  // namespace

TEST(SyncJobMatch, PairSelectionAndOrder) {
  auto a = std::make_shared<media::FloatAudio>(bursts(8000 * 30, 7));
  Dir d;
  {
    // Three clips of one camera and one loose recording: three pairs.
    Rec rec;
    SyncJob j(d.path(), "auto", 1, rec.fn());
    j.clips = std::vector<ClipRecord>{fp_clip(0, 30, "Cam", a), fp_clip(1, 30, "Cam", a),
                                      fp_clip(2, 30, "Cam", a), fp_clip(3, 30, std::nullopt, a)};
    (*j.clips)[1].fp.reset();  // no fingerprint: in no pair
    auto& e = j.match();
    ASSERT_EQ(e.size(), 2u);
    for (auto& x : e) {
      EXPECT_LT(x.a, x.b);
      EXPECT_EQ(x.b, 3);
      EXPECT_NEAR(x.r.off, 0.0, 0.002);
      ASSERT_TRUE(x.r.coarse.has_value());
      ASSERT_TRUE(x.r.fine.has_value());
    }
    auto m = rec.of("match");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(std::get<2>(m[0]), "Comparando audios (1/2)");
    EXPECT_EQ(std::get<2>(m[1]), "Comparando audios (2/2)");
  }
  {
    // Pairs by shorter clip, longest first, stable: (0,2) then (0,1), (1,2).
    SyncJob j(d.path(), "auto", 1);
    j.clips = std::vector<ClipRecord>{fp_clip(0, 300, std::nullopt, a),
                                      fp_clip(1, 120, "A", a), fp_clip(2, 300, "B", a)};
    auto& e = j.match();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(std::make_pair(e[0].a, e[0].b), std::make_pair(0, 2));
    EXPECT_EQ(std::make_pair(e[1].a, e[1].b), std::make_pair(0, 1));
    EXPECT_EQ(std::make_pair(e[2].a, e[2].b), std::make_pair(1, 2));
  }
  {
    // Nothing to compare: all of one named device.
    Rec rec;
    SyncJob j(d.path(), "auto", 2, rec.fn());
    j.clips = std::vector<ClipRecord>{fp_clip(0, 30, "Cam", a), fp_clip(1, 30, "Cam", a)};
    EXPECT_TRUE(j.match().empty());
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], std::make_tuple(std::string("match"), 1.0,
                                            std::string("Nada que comparar")));
  }
}

TEST(SyncJobRunMedia, CancelDuringAnalysis) {
  Dir d;
  std::vector<std::string> files;
  for (int k = 0; k < 6; ++k) {
    files.push_back(d.sub("f" + std::to_string(k) + ".wav"));
    noise_wav(files.back(), 3.0, 10 + k);
  }
  Rec rec;
  SyncJob* jp = nullptr;
  std::optional<std::string> seen_tmp;
  rec.on_stage = [&](const std::string& s) {
    if (s == "audio") {
      if (!seen_tmp) seen_tmp = jp->tmp;
      std::thread([jp] { jp->cancel(); }).join();  // from another thread
    }
  };
  SyncJob j(std::nullopt, "auto", 2, rec.fn(), media::SourcesList{{std::nullopt, files}});
  jp = &j;
  EXPECT_THROW(j.run(), media::Cancelled);
  ASSERT_TRUE(seen_tmp.has_value());
  EXPECT_EQ(core::basename(*seen_tmp).rfind("korrelhaven_", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(*seen_tmp));
  EXPECT_FALSE(j.tmp.has_value());
  EXPECT_LT(rec.of("audio").size(), 6u);
  for (auto& c : *j.clips) {
    EXPECT_FALSE(c.raw);
    EXPECT_FALSE(c.fp.has_value());
  }
}

TEST(SyncJobRefineNear, FindsSoundNearPrediction) {
  auto whole = bursts(8000 * 60, 21);
  auto p = std::make_shared<media::FloatAudio>(whole);
  auto cut = std::make_shared<media::FloatAudio>(
      std::vector<float>(whole.begin() + 8000 * 20, whole.begin() + 8000 * 40));
  Dir d;
  SyncJob j(d.path());
  j.clips = std::vector<ClipRecord>{fp_clip(0, 60, "Rec", p), fp_clip(1, 20, "Cam", cut),
                                    fp_clip(2, 60, "Cam", p)};
  std::map<int, double> pos = {{0, 0.0}, {2, 100.0}};
  const ClipRecord& c = (*j.clips)[1];
  auto r = j._refine_near(c, 20.7, pos, {0});
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->first, 20.0, 0.001);
  EXPECT_GE(r->second, 9.0);
  // Partners of its own device are never searched.
  EXPECT_FALSE(j._refine_near(c, 120.7, pos, {2}).has_value());
  // Without a fingerprint nothing is searched.
  ClipRecord bare = c;
  bare.fp.reset();
  EXPECT_FALSE(j._refine_near(bare, 20.7, pos, {0}).has_value());
  // Without analysis audio the fingerprint's answer stands (to a frame).
  ClipRecord noraw = c;
  noraw.raw.reset();
  auto r2 = j._refine_near(noraw, 20.7, pos, {0});
  ASSERT_TRUE(r2.has_value());
  EXPECT_NEAR(r2->first, 20.0, 0.011);
  // Less than 5 s of predicted overlap: no partner, no answer.
  EXPECT_FALSE(j._refine_near(c, 55.1, pos, {0}).has_value());
}

TEST(SyncJobRunMedia, DriftFailureBecomesWarning) {
  Dir d;
  noise_wav(d.sub("a.wav"), 6.0, 31);
  noise_wav(d.sub("b.wav"), 6.0, 32);
  media::SourcesList src = {{std::nullopt, {d.sub("a.wav"), d.sub("b.wav")}}};
  struct Case {
    std::string msg;
    std::string want;
  };
  for (auto c : std::vector<Case>{
           {"T", "No se pudo corregir el reloj de las grabadoras (T). La secuencia usa el audio "
                 "original."},
           {"", "No se pudo corregir el reloj de las grabadoras (). La secuencia usa el audio "
                "original."}}) {
    SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, src);
    j.correct_drift = [&](SyncJob&, const std::string& dir) {
      EXPECT_EQ(dir, d.sub("out"));
      throw std::runtime_error(c.msg);
    };
    j.run(d.sub("out"));
    ASSERT_FALSE(j.warnings.empty());
    EXPECT_EQ(j.warnings.back(), c.want);
  }
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, src);
  bool called = false;
  j.correct_drift = [&](SyncJob& job, const std::string&) {
    called = true;
    throw media::Cancelled();
  };
  EXPECT_THROW(j.run(d.sub("out")), media::Cancelled);
  EXPECT_TRUE(called);
  std::size_t before = j.warnings.size();
  SyncJob k(std::nullopt, "auto", std::nullopt, nullptr, src);
  k.correct_drift = [&](SyncJob&, const std::string&) { ADD_FAILURE() << "no drift folder"; };
  k.run(std::string());
  EXPECT_EQ(k.warnings.size(), before);
}
