#include "sync/align/corrected_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <limits>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/paths.h"
#include "drift_media_util.h"
#include "media/av_input.h"
#include "media/no_numeros.h"
#include "media/tools.h"
#include "sync/align/constants.h"
#include "wav_float.h"

namespace align {
namespace {

using drift_test::file_exists;
using drift_test::probe_stream;
using drift_test::run_ok;
using drift_test::TempDir;

// The partial files of a copy to dst: "<dst>.<random>.parcial" beside it.
std::vector<std::string> partials_of(const std::string& dst) {
  std::vector<std::string> v;
  const std::string head = core::basename(dst) + ".";
  const std::string tail = ".parcial";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(core::dirname(dst), ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > head.size() + tail.size() && n.rfind(head, 0) == 0 &&
        n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
      v.push_back(e.path().string());
  }
  return v;
}

std::string read_all(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Generates a test tone of the given format with ffmpeg.
void make_tone(const std::string& path, int rate, int channels, const std::string& codec,
               double seconds) {
  run_ok({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=" + std::to_string(rate) +
              ":duration=" + std::to_string(seconds),
          "-ac", std::to_string(channels), "-c:a", codec, path});
}

struct RateCase {
  int64_t rate;
  double k;
  int64_t r_int;
  double applied;
};

class CorrectedRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(CorrectedRate, RoundsHalfToEvenAndAppliesWholeHertz) {
  const auto& c = GetParam();
  const int64_t r = corrected_rate(c.rate, c.k);
  EXPECT_EQ(r, c.r_int);
  EXPECT_EQ(static_cast<double>(r) / static_cast<double>(c.rate), c.applied);
}

INSTANTIATE_TEST_SUITE_P(Cases, CorrectedRate,
                         ::testing::Values(RateCase{48000, 1.0, 48000, 1.0},
                                           RateCase{48000, 1.0000345, 48002, 1.0000416666666667},
                                           // 96000.5 exactly: the tie goes to the even 96000.
                                           RateCase{96000, 1.0000052083333333, 96000, 1.0},
                                           RateCase{44100, 0.9998, 44091, 44091.0 / 44100.0}));

TEST(CorrectedCopyCommand, ProgramArgumentsAreExact) {
  // Samples that are not numbers are silence before the resampler meets them.
  const std::string clean = "aeval=exprs=if(isnan(val(ch))+isinf(val(ch))\\,0\\,val(ch)):c=same";
  EXPECT_EQ(corrected_filter(48002, 48000),
            clean + ",asetrate=48002,aresample=48000:filter_size=64:phase_shift=10");
  // Only local files may be read: the input is limited to the file protocol.
  const std::vector<std::string> expected = {
      "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-protocol_whitelist", "file",
      "-i", "file:/in/a.wav", "-map", "0:a:0", "-vn", "-af",
      clean + ",asetrate=48002,aresample=48000:filter_size=64:phase_shift=10", "-c:a", "pcm_s24le",
      "-rf64", "auto", "-map_metadata", "-1", "-f", "wav", "file:/out/b.wav.X.parcial"};
  EXPECT_EQ(corrected_ffmpeg_argv("/usr/bin/ffmpeg", "file:/in/a.wav",
                                  "file:/out/b.wav.X.parcial", 48002, 48000, "pcm_s24le"),
            expected);

  const std::vector<std::string> probe = {
      "/usr/bin/ffprobe", "-v", "error", "-protocol_whitelist", "file", "-select_streams", "a:0",
      "-show_entries", "stream=sample_rate,codec_name,bits_per_raw_sample,bits_per_sample", "-of",
      "json", "file:/in/a.wav"};
  EXPECT_EQ(corrected_probe_argv("/usr/bin/ffprobe", "file:/in/a.wav"), probe);
}

// ---- both back ends on real files ----------------------------------------

enum class Backend { kLibraries, kPrograms };

class CorrectedCopy : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    media::set_backend_for_tests(GetParam() == Backend::kLibraries);
    ffmpeg_ = media::find_tool("ffmpeg");
    ffprobe_ = media::find_tool("ffprobe");
    ASSERT_TRUE(ffmpeg_ && ffprobe_);
  }
  void TearDown() override { media::reset_backend_for_tests(); }

  double copy(const std::string& src, const std::string& dst, double k,
              const core::CancelToken* cancel = nullptr) {
    return write_corrected(ffmpeg_, ffprobe_, src, dst, k, cancel);
  }

  void expect_nothing_left(const std::string& dst) {
    EXPECT_FALSE(file_exists(dst)) << dst;
    EXPECT_TRUE(partials_of(dst).empty()) << dst;
  }

  TempDir dir_;
  std::optional<std::string> ffmpeg_, ffprobe_;
};

struct FormatCase {
  const char* name;
  int rate;
  int channels;
  const char* src_codec;
  double k;
  double applied;
  const char* out_codec;
};

TEST_P(CorrectedCopy, KeepsRateAndChannelsAndPicksTheEncoding) {
  const FormatCase cases[] = {
      {"s16_stereo", 48000, 2, "pcm_s16le", 1.0000345, 1.0000416666666667, "pcm_s24le"},
      {"f32_mono", 48000, 1, "pcm_f32le", 1.0000345, 1.0000416666666667, "pcm_f32le"},
      {"s24_mono_96k_tie", 96000, 1, "pcm_s24le", 1.0000052083333333, 1.0, "pcm_s24le"},
      {"f64_stereo", 44100, 2, "pcm_f64le", 0.9998, 44091.0 / 44100.0, "pcm_s24le"},
      {"s16_5_1", 48000, 6, "pcm_s16le", 1.0002, 48010.0 / 48000.0, "pcm_s24le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir_ / (std::string(c.name) + ".wav");
    const std::string dst = dir_ / (std::string(c.name) + "-corr.wav");
    make_tone(src, c.rate, c.channels, c.src_codec, 2.0);
    const std::string before = read_all(src);
    EXPECT_EQ(copy(src, dst, c.k), c.applied);
    const auto in = probe_stream(src);
    const auto out = probe_stream(dst);
    EXPECT_EQ(out.codec, c.out_codec);
    EXPECT_EQ(out.rate, c.rate);
    EXPECT_EQ(out.channels, c.channels);
    if (!in.layout.empty()) {
      EXPECT_EQ(out.layout, in.layout);
    }
    // The copy runs 1/k as long as the source.
    EXPECT_NEAR(static_cast<double>(out.samples), in.samples / c.applied, 2.0);
    EXPECT_TRUE(partials_of(dst).empty());
    EXPECT_EQ(read_all(src), before);
  }
}

// A copy written aside is the very copy, left under its partial name beside
// the destination until it is put in place; the writer tells its rate and
// partial file as soon as it knows them.
TEST_P(CorrectedCopy, CopyWrittenAsideIsTheSameCopy) {
  const std::string src = dir_ / "aside.wav";
  make_tone(src, 44100, 2, "pcm_s16le", 2.0);
  const std::string dst = dir_ / "aside-corr.wav";
  const std::string direct = dir_ / "direct-corr.wav";
  ASSERT_EQ(copy(src, direct, 1.0003), 44113.0 / 44100.0);

  CopyStart told;
  const AsideCopy a = write_corrected_aside(ffmpeg_, ffprobe_, src, dst, 1.0003, nullptr,
                                            [&](const CopyStart& c) { told = c; });
  EXPECT_EQ(a.applied, 44113.0 / 44100.0);
  EXPECT_EQ(told.applied, a.applied);
  EXPECT_EQ(told.rate, 44100);
  EXPECT_EQ(told.partial, a.path);
  EXPECT_EQ(partials_of(dst), std::vector<std::string>{a.path});
  EXPECT_FALSE(file_exists(dst));
  put_in_place(a, dst);
  EXPECT_TRUE(partials_of(dst).empty());
  EXPECT_TRUE(read_all(dst) == read_all(direct));
}

TEST_P(CorrectedCopy, MultiTrackWithoutLayoutKeepsEveryTrack) {
  // Plain PCM WAVs with no channel mask: a recorder's 8 isolated tracks, and a
  // mono file, must come out as 8 tracks and 1, never folded to stereo.
  for (int channels : {8, 6, 1}) {
    SCOPED_TRACE(channels);
    const int rate = 48000;
    std::vector<int16_t> pcm(static_cast<std::size_t>(rate) * channels);
    for (int i = 0; i < rate; ++i)
      for (int c = 0; c < channels; ++c)
        pcm[static_cast<std::size_t>(i) * channels + c] =
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * (200.0 + 100.0 * c) * i / rate));
    const std::string src = dir_ / ("plain" + std::to_string(channels) + ".wav");
    const std::string dst = dir_ / ("plain" + std::to_string(channels) + "-corr.wav");
    drift_test::write_plain_wav(src, channels, rate, pcm);
    EXPECT_EQ(copy(src, dst, 1.0), 1.0);
    const auto out = probe_stream(dst);
    EXPECT_EQ(out.channels, channels);
    EXPECT_EQ(out.codec, "pcm_s24le");
    EXPECT_NEAR(static_cast<double>(out.samples), rate, 2.0);

    // Each track stays its own: track c still carries its own tone.
    if (channels > 1) {
      auto r = core::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", dst, "-af",
                                  "pan=mono|c0=c" + std::to_string(channels - 1), "-f", "s16le",
                                  "-c:a", "pcm_s16le", "-"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const auto* s = reinterpret_cast<const int16_t*>(r.out.data());
      const std::size_t n = r.out.size() / 2;
      ASSERT_GT(n, 4000u);
      // Correlate with the expected tone of the last track.
      double dot = 0, norm = 0;
      const double f = 200.0 + 100.0 * (channels - 1);
      for (std::size_t i = 1000; i < n - 1000; ++i) {
        dot += s[i] * std::sin(2 * M_PI * f * i / rate);
        norm += std::sin(2 * M_PI * f * i / rate) * std::sin(2 * M_PI * f * i / rate);
      }
      EXPECT_NEAR(dot / norm, 8000.0, 400.0);
    }
  }
}

TEST_P(CorrectedCopy, RequestsRf64ForLongCopies) {
  // "rf64=auto" reserves room for an RF64 header (a JUNK chunk right after
  // the RIFF header) so the copy can grow past 4 GiB.
  const std::string src = dir_ / "tone.wav";
  const std::string dst = dir_ / "tone-corr.wav";
  make_tone(src, 48000, 1, "pcm_s16le", 0.5);
  copy(src, dst, 1.0001);
  const std::string head = read_all(dst).substr(0, 16);
  EXPECT_EQ(head.substr(0, 4), "RIFF");
  EXPECT_EQ(head.substr(12, 4), "JUNK");
}

// A float recorder's samples that are not numbers (NaN, ±infinity) are
// silence in the copy: through the resampler's taps one of them would
// otherwise poison the samples around it, and the copy is what the timeline
// plays.
TEST_P(CorrectedCopy, SamplesThatAreNotNumbersBecomeSilence) {
  const std::string src = dir_ / "float-nan.wav";
  const std::string dst = dir_ / "float-nan-corr.wav";
  const int rate = 48000;
  kh_test::wav_float(src, rate, 2, 2 * rate, [&](int64_t i, int c) {
    if (i % 997 == 5) return std::numeric_limits<double>::quiet_NaN();
    if (i % 1777 == 3) return c == 0 ? HUGE_VAL : -HUGE_VAL;
    return 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate);
  });
  copy(src, dst, 1.0002);
  auto r = core::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", dst, "-f", "f32le",
                              "-c:a", "pcm_f32le", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<float> v(r.out.size() / sizeof(float));
  std::memcpy(v.data(), r.out.data(), v.size() * sizeof(float));
  ASSERT_GT(v.size(), static_cast<std::size_t>(3 * rate));
  std::size_t bad = 0;
  float peak = 0.0f;
  for (float x : v) {
    if (!std::isfinite(x)) ++bad;
    else peak = std::max(peak, std::fabs(x));
  }
  EXPECT_EQ(bad, 0u);
  // The tone is still there; the resampler rings a little at each gap.
  EXPECT_GT(peak, 0.45f);
  EXPECT_LT(peak, 0.7f);
}

TEST_P(CorrectedCopy, RefusesToWriteOverTheSource) {
  const std::string src = dir_ / "rec.wav";
  make_tone(src, 48000, 1, "pcm_s16le", 0.5);
  const std::string before = read_all(src);
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), (dir_ / "link").c_str()), 0);
  const std::string forms[] = {src, dir_.path() + "/./rec.wav", dir_.path() + "/sub/../rec.wav",
                               dir_.path() + "//rec.wav",
                               // The same file through a linked folder.
                               dir_.path() + "/link/rec.wav"};
  for (const auto& dst : forms) {
    SCOPED_TRACE(dst);
    try {
      copy(src, dst, 1.0001);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ruta de salida no válida");
    }
    EXPECT_TRUE(partials_of(src).empty());
  }
  // A source named like a partial file of the destination: the partial file
  // is made under a fresh name of its own, so the source is only read.
  const std::string tricky_src = dir_ / "x.wav.parcial";
  make_tone(dir_ / "tricky.wav", 48000, 1, "pcm_s16le", 0.5);
  ASSERT_EQ(std::rename((dir_ / "tricky.wav").c_str(), tricky_src.c_str()), 0);
  const std::string tricky_before = read_all(tricky_src);
  copy(tricky_src, dir_ / "x.wav", 1.0001);
  EXPECT_EQ(read_all(tricky_src), tricky_before);
  EXPECT_GT(probe_stream(dir_ / "x.wav").samples, 0);
  EXPECT_EQ(read_all(src), before);
}

TEST_P(CorrectedCopy, FailureLeavesNothingBehind) {
  const std::string src = dir_ / "broken.wav";
  {
    std::ofstream f(src, std::ios::binary);
    f << "RIFF this is not a wave file at all";
  }
  const std::string dst = dir_ / "broken-corr.wav";
  // A stale partial file from an earlier run is not ours: left as it is.
  { std::ofstream f(dst + ".parcial"); f << "old"; }
  EXPECT_THROW(copy(src, dst, 1.0001), std::exception);
  expect_nothing_left(dst);
  EXPECT_EQ(read_all(dst + ".parcial"), "old");
  // A missing source fails the same way.
  EXPECT_THROW(copy(dir_ / "missing.wav", dir_ / "missing-corr.wav", 1.0001), std::exception);
  expect_nothing_left(dir_ / "missing-corr.wav");
}

TEST_P(CorrectedCopy, LinkPlantedBesideTheCopyIsNeverFollowed) {
  const std::string src = dir_ / "tone.wav";
  make_tone(src, 48000, 1, "pcm_s16le", 0.5);
  const std::string victim = dir_ / "victima.txt";
  { std::ofstream f(victim); f << "intacto"; }
  const std::string dst = dir_ / "tone-corr.wav";
  ASSERT_EQ(::symlink(victim.c_str(), (dst + ".parcial").c_str()), 0);
  copy(src, dst, 1.0001);
  EXPECT_EQ(read_all(victim), "intacto");
  EXPECT_GT(probe_stream(dst).samples, 0);
  EXPECT_TRUE(partials_of(dst).empty());
}

TEST_P(CorrectedCopy, InvalidFactorIsRefused) {
  const std::string src = dir_ / "tone.wav";
  make_tone(src, 48000, 1, "pcm_s16le", 0.2);
  for (double k : {0.0, -1.0, std::nan("")}) {
    EXPECT_THROW(copy(src, dir_ / "bad.wav", k), std::invalid_argument);
    expect_nothing_left(dir_ / "bad.wav");
  }
}

TEST_P(CorrectedCopy, CancelLeavesNothingBehind) {
  const std::string src = dir_ / "long.wav";
  // Long enough that the copy is still running when it is cancelled.
  make_tone(src, 48000, 2, "pcm_s16le", 900.0);
  const std::string dst = dir_ / "long-corr.wav";

  core::CancelToken early;
  early.cancel();
  EXPECT_THROW(copy(src, dst, 1.0001, &early), media::Cancelled);
  expect_nothing_left(dst);

  // Cancelled while the partial file is being written.
  core::CancelToken token;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    auto writing = [&] {
      for (const auto& p : partials_of(dst))
        if (std::filesystem::file_size(p) > 0) return true;
      return false;
    };
    while (!done && !writing())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    token.cancel();
  });
  EXPECT_THROW(copy(src, dst, 1.0001, &token), media::Cancelled);
  done = true;
  watcher.join();
  expect_nothing_left(dst);
}

INSTANTIATE_TEST_SUITE_P(Backends, CorrectedCopy,
                         ::testing::Values(Backend::kLibraries, Backend::kPrograms),
                         [](const auto& info) {
                           return info.param == Backend::kLibraries ? "Libraries" : "Programs";
                         });

// ---- program back end with stand-in programs ------------------------------

class FakePrograms : public ::testing::Test {
 protected:
  // Writes an executable shell script standing in for ffmpeg or ffprobe.
  std::string script(const std::string& name, const std::string& body) {
    const std::string p = dir_ / name;
    {
      std::ofstream f(p);
      f << "#!/bin/sh\n" << body;
    }
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string probe_answer(const std::string& json) {
    return script("ffprobe", "cat <<'EOF'\n" + json + "\nEOF\n");
  }
  // An ffmpeg that records its arguments, writes its output file (the last
  // argument, a "file:" URL) and exits with the given status and error text.
  std::string ffmpeg(int status, const std::string& err_cmd = "") {
    return script("ffmpeg", "printf '%s\\n' \"$@\" > '" + (dir_ / "args") +
                                "'\nfor a; do last=$a; done\necho data > \"${last#file:}\"\n" +
                                err_cmd + "\nexit " + std::to_string(status) + "\n");
  }
  std::vector<std::string> recorded_args() {
    std::vector<std::string> v;
    std::ifstream f(dir_ / "args");
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
  }

  TempDir dir_;
};

TEST_F(FakePrograms, RateAndCodecComeFromTheProbe) {
  struct Case {
    const char* json;
    double k;
    const char* filter;
    const char* codec;
    double applied;
  };
  const Case cases[] = {
      {R"({"streams":[{"codec_name":"pcm_s16le","sample_rate":"48000"}]})", 1.0000345,
       "asetrate=48002,aresample=48000:filter_size=64:phase_shift=10", "pcm_s24le",
       1.0000416666666667},
      {R"({"streams":[{"codec_name":"pcm_f32le","sample_rate":"96000"}]})", 1.0000052083333333,
       "asetrate=96000,aresample=96000:filter_size=64:phase_shift=10", "pcm_f32le", 1.0},
      // No usable stream record: 48000 Hz and 24-bit.
      {R"({"streams":[]})", 1.0001, "asetrate=48005,aresample=48000:filter_size=64:phase_shift=10",
       "pcm_s24le", 48005.0 / 48000.0},
      {R"({})", 1.0, "asetrate=48000,aresample=48000:filter_size=64:phase_shift=10", "pcm_s24le",
       1.0},
      {R"({"streams":[{"codec_name":"aac","sample_rate":""}]})", 1.0,
       "asetrate=48000,aresample=48000:filter_size=64:phase_shift=10", "pcm_s24le", 1.0},
  };
  const std::string src = dir_ / "in.wav";
  { std::ofstream f(src); f << "x"; }
  const std::string ff = ffmpeg(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string fp = probe_answer(c.json);
    const std::string dst = dir_ / "out.wav";
    EXPECT_EQ(_write_corrected_cli(ff, fp, src, dst, c.k), c.applied);
    const auto args = recorded_args();
    const auto expected = corrected_ffmpeg_argv(ff, "file:" + src, "file:" + dst + ".parcial",
                                                0, 0, c.codec);
    // The output is a partial file of our own beside the copy.
    ASSERT_FALSE(args.empty());
    const std::string out_arg = args.back();
    EXPECT_EQ(out_arg.rfind("file:" + dst + ".", 0), 0u) << out_arg;
    EXPECT_EQ(out_arg.substr(out_arg.size() - 8), ".parcial") << out_arg;
    // The script sees the arguments after its own name.
    ASSERT_EQ(args.size() + 1, expected.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (expected[i + 1] == corrected_filter(0, 0))
        EXPECT_EQ(args[i], media::filtro_no_numeros() + "," + c.filter);
      else if (i + 1 == args.size())
        continue;
      else
        EXPECT_EQ(args[i], expected[i + 1]) << i;
    }
    EXPECT_TRUE(file_exists(dst));
    EXPECT_TRUE(partials_of(dst).empty());
  }
}

TEST_F(FakePrograms, FfmpegErrorQuotesTheLast300Characters) {
  const std::string src = dir_ / "in.wav";
  { std::ofstream f(src); f << "x"; }
  const std::string fp = probe_answer(R"({"streams":[{"sample_rate":"48000"}]})");
  // 1,000 characters of error output: 700 'a' then 300 'b'.
  const std::string ff =
      ffmpeg(1, "printf 'a%.0s' $(seq 700) >&2; printf 'b%.0s' $(seq 300) >&2");
  const std::string dst = dir_ / "out.wav";
  try {
    _write_corrected_cli(ff, fp, src, dst, 1.0001);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ffmpeg no pudo crear la copia corregida: " + std::string(300, 'b'));
  }
  EXPECT_FALSE(file_exists(dst));
  EXPECT_TRUE(partials_of(dst).empty());
}

TEST_F(FakePrograms, SuccessWithoutOutputFileIsAFailure) {
  const std::string src = dir_ / "in.wav";
  { std::ofstream f(src); f << "x"; }
  const std::string fp = probe_answer(R"({"streams":[{"sample_rate":"48000"}]})");
  const std::string ff = script("ffmpeg", "exit 0\n");
  try {
    _write_corrected_cli(ff, fp, src, dir_ / "out.wav", 1.0001);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ffmpeg no pudo crear la copia corregida: ");
  }
  EXPECT_FALSE(file_exists(dir_ / "out.wav"));
}

TEST_F(FakePrograms, UnreadableProbeAnswerIsAnError) {
  const std::string src = dir_ / "in.wav";
  { std::ofstream f(src); f << "x"; }
  const std::string fp = probe_answer("not json");
  const std::string ff = ffmpeg(0);
  EXPECT_THROW(_write_corrected_cli(ff, fp, src, dir_ / "out.wav", 1.0001), std::runtime_error);
  EXPECT_FALSE(file_exists(dir_ / "out.wav"));
  EXPECT_TRUE(partials_of(dir_ / "out.wav").empty());
}

}  // namespace
}  // namespace align
