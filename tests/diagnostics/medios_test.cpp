// The synthetic wedding sound and the test media writers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/paths.h"
#include "core/subprocess.h"
#include "diagnostics/escena.h"
#include "diagnostics/medios_prueba.h"
#include "media/av_input.h"
#include "media/tools.h"

namespace {

struct Dir {
  Dir() : path(core::make_temp_dir("kh-pruebas-test-")) {}
  ~Dir() { core::remove_tree(path); }
  std::string sub(const std::string& n) const { return core::join(path, n); }
  std::string path;
};

std::string bytes_of(const std::string& p) { return core::read_file(p); }

int16_t sample_at(const std::string& data, std::size_t i) {
  int16_t v;
  std::memcpy(&v, data.data() + 44 + 2 * i, 2);
  return v;
}

int64_t count_packets(const std::string& path, AVMediaType type) {
  media::AvInput in = media::open_input(path);
  int idx = av_find_best_stream(in.get(), type, -1, -1, nullptr, 0);
  EXPECT_GE(idx, 0);
  AVPacket* pkt = av_packet_alloc();
  int64_t n = 0;
  while (av_read_frame(in.get(), pkt) >= 0) {
    if (pkt->stream_index == idx && pkt->size > 0) ++n;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return n;
}

}  // namespace

TEST(Escena, LengthPeakSilentTailAndSameSeedSameScene) {
  autoprueba::Rng a(3);
  std::vector<float> s = autoprueba::_scene(a);
  ASSERT_EQ(s.size(), 15840000u);
  float peak = 0;
  bool finite = true;
  for (float v : s) {
    finite = finite && std::isfinite(v);
    peak = std::max(peak, std::fabs(v));
  }
  EXPECT_TRUE(finite);
  EXPECT_FLOAT_EQ(peak, 0.7f);
  // Nothing sounds after 329.3 s.
  for (std::size_t i = 15806398; i < s.size(); ++i) ASSERT_EQ(s[i], 0.0f) << i;
  // Another seed: another scene, same length and peak.
  autoprueba::Rng b(4);
  std::vector<float> t = autoprueba::_scene(b);
  ASSERT_EQ(t.size(), s.size());
  EXPECT_NE(std::memcmp(s.data(), t.data(), 4 * 48000), 0);
  autoprueba::Rng c(3);
  std::vector<float> u = autoprueba::_scene(c);
  EXPECT_EQ(std::memcmp(s.data(), u.data(), s.size() * 4), 0);
}

TEST(Escena, RoomImpulseDelayEchoEnergyAndClipping) {
  struct Case {
    double delay_ms, drr_db;
    std::size_t dly;
  };
  for (Case k : {Case{4.0, 10.0, 192}, Case{0.0, 0.0, 0}, Case{4.01, -4.0, 192}, Case{30.0, 10.0, 1440}}) {
    std::vector<float> x(48000, 0.0f);
    const std::size_t p = 1000;
    x[p] = 0.5f;
    autoprueba::Rng rng(7);
    std::vector<float> y = autoprueba::_room(x, rng, k.delay_ms, 0.0, k.drr_db);
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 0; i < p + k.dly; ++i) ASSERT_NEAR(y[i], 0.0, 1e-6) << i;
    EXPECT_NEAR(y[p + k.dly], 0.5, 1e-6);
    for (std::size_t i = p + k.dly + 1; i < p + k.dly + 144; ++i) ASSERT_NEAR(y[i], 0.0, 1e-6) << i;
    double echo = 0;
    for (std::size_t i = p + k.dly + 1; i < y.size(); ++i) echo += double(y[i]) * y[i];
    EXPECT_NEAR(echo, 0.25 * std::pow(10.0, -k.drr_db / 10.0), 1e-4) << k.drr_db;
  }
  // Loud input: clipped at 0.98 whatever the level.
  std::vector<float> loud(20000, 0.9f);
  autoprueba::Rng rng(1);
  std::vector<float> y = autoprueba::_room(loud, rng, 1.0, 0.5, -4.0);
  for (float v : y) ASSERT_LE(std::fabs(v), 0.98f);
}

TEST(MediosPrueba, WavSamplesAndChannels) {
  Dir d;
  std::vector<double> x = {1.0, -1.0, 1.5, 0.99999, -0.5};
  autoprueba::_write_wav(d.sub("s.wav"), std::span<const double>(x));
  std::string st = bytes_of(d.sub("s.wav"));
  ASSERT_EQ(st.size(), 44u + 5 * 4);
  EXPECT_EQ(st.substr(0, 4), "RIFF");
  EXPECT_EQ(st.substr(36, 4), "data");
  const int16_t want[] = {32767, -32767, 32767, 32766, -16383};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sample_at(st, 2 * i), want[i]);
    EXPECT_EQ(sample_at(st, 2 * i + 1), want[i]);
  }
  autoprueba::_write_wav(d.sub("m.wav"), std::span<const double>(x), 1);
  std::string mo = bytes_of(d.sub("m.wav"));
  ASSERT_EQ(mo.size(), 44u + 5 * 2);
  EXPECT_EQ(mo[22], 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sample_at(mo, i), want[i]);
}

TEST(MediosPrueba, SixtySecondClipHas1500FramesAndStreamCopyKeepsPictureHash) {
  Dir d;
  std::vector<float> x(60 * 48000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(i * 0.05f);
  for (std::string name : {"A001.MP4", "B001.MOV"}) {
    const std::string p = d.sub(name);
    autoprueba::_write_video(p, x, 25, name == "A001.MP4" ? "aac" : "pcm_s16le");
    EXPECT_EQ(count_packets(p, AVMEDIA_TYPE_VIDEO), 1500) << name;
    EXPECT_FALSE(std::filesystem::exists(p + ".part"));
  }
  auto ffmpeg = media::find_tool("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  const std::string copy = d.sub("copia.mov");
  auto r = core::run_process({*ffmpeg, "-nostdin", "-v", "error", "-y", "-i", d.sub("A001.MP4"), "-map",
                              "0:v", "-c", "copy", copy});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto h1 = autoprueba::_vhash(d.sub("A001.MP4"));
  auto h2 = autoprueba::_vhash(copy);
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(h1->size(), 64u);
  EXPECT_EQ(*h1, *h2);
}

TEST(MediosPrueba, ProgramPathWritesClipAndRemovesItsTemporarySound) {
  Dir d;
  media::set_backend_for_tests(false);
  std::vector<float> x(2 * 48000, 0.1f);
  const std::string p = d.sub("P001.MOV");
  EXPECT_NO_THROW(autoprueba::_write_video(p, x, 25, "pcm_s16le"));
  EXPECT_FALSE(autoprueba::_vhash(p).has_value());
  EXPECT_FALSE(autoprueba::_vhash(d.sub("nada.mov")).has_value());
  media::reset_backend_for_tests();
  EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_FALSE(std::filesystem::exists(p + ".wav"));
  // The program's test pattern runs as long as the sound, give or take a frame.
  EXPECT_NEAR(count_packets(p, AVMEDIA_TYPE_VIDEO), 50, 1);
}

TEST(MediosPrueba, ContentFingerprint) {
  Dir d;
  std::ofstream(d.sub("vacio")).close();
  EXPECT_EQ(pruebas::_sha(d.sub("vacio")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  {
    std::ofstream f(d.sub("mib"), std::ios::binary);
    std::string block(1048576, 'a');
    f << block;
  }
  auto r = core::run_process({"sha256sum", d.sub("mib")});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(autoprueba::_sha(d.sub("mib")), r.out.substr(0, 64));
  EXPECT_THROW(pruebas::_sha(d.sub("no-existe")), std::system_error);
}
