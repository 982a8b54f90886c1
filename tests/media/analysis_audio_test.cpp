// The analysis-audio file reader and extraction through both back ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "core/paths.h"
#include "media/analysis_audio.h"
#include "media/constants.h"
#include "media/fixtures.h"
#include "media/tools.h"

namespace fs = std::filesystem;
using media::RawAudio;

namespace {

std::string write_samples(const std::string& path, std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n * 4));
  return path;
}

std::vector<float> seq(std::initializer_list<int> xs) {
  std::vector<float> v;
  for (int x : xs) v.push_back(static_cast<float>(x));
  return v;
}

TEST(RawAudio, LengthIsWholeSamples) {
  fixtures::TempDir tmp;
  std::string p = tmp.file("ten.f32");
  std::ofstream(p, std::ios::binary) << "0123456789";
  RawAudio r(p);
  EXPECT_EQ(r.n(), 2u);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.to_vector().size(), 2u);
  EXPECT_EQ(r.damaged(), 0);
  EXPECT_EQ(r.path(), p);
}

TEST(RawAudio, RangeReads) {
  fixtures::TempDir tmp;
  const int64_t n = 20000;
  RawAudio r(write_samples(tmp.file("a.f32"), n));
  EXPECT_TRUE(r.range(n + 5, n + 10).empty());
  auto tail = r.range(-8000, std::nullopt);
  ASSERT_EQ(tail.size(), 8000u);
  EXPECT_EQ(tail.front(), 12000.0f);
  EXPECT_EQ(tail.back(), 19999.0f);
  EXPECT_TRUE(r.range(100, 50).empty());
  EXPECT_EQ(r.range(0, 10, 3), seq({0, 3, 6, 9}));
  EXPECT_EQ(r.range(1, 10, 3), seq({1, 4, 7}));
  EXPECT_EQ(r.range(std::nullopt, std::nullopt).size(), 20000u);
  EXPECT_EQ(r.range(-3, -1), seq({19997, 19998}));
  EXPECT_THROW(r.range(0, 10, 0), std::invalid_argument);
  auto f64 = r.to_vector_f64();
  ASSERT_EQ(f64.size(), 20000u);
  EXPECT_EQ(f64[123], 123.0);
}

TEST(RawAudio, ShortFileWithLargeNegativeStart) {
  fixtures::TempDir tmp;
  RawAudio r(write_samples(tmp.file("b.f32"), 5000));
  EXPECT_EQ(r.range(-8000, std::nullopt).size(), 5000u);
}

TEST(RawAudio, KeepsNoFileOpenAndFailsWhenTheFileIsGone) {
  fixtures::TempDir tmp;
  std::string p = write_samples(tmp.file("c.f32"), 100);
  RawAudio r(p);
  EXPECT_EQ(r.slice(10, 12), seq({10, 11}));
  fs::remove(p);  // an open handle would still read; this must not
  EXPECT_THROW(r.slice(10, 12), fs::filesystem_error);
  EXPECT_TRUE(r.range(200, 300).empty());  // an empty range never opens the file
  EXPECT_THROW(RawAudio(tmp.file("missing.f32")), fs::filesystem_error);
}

// Every extraction case runs through both back ends on the same fixtures.
class Extract : public ::testing::TestWithParam<bool> {
 protected:
  fixtures::TempDir tmp;
  std::optional<std::string> ffmpeg = media::find_tool("ffmpeg");
  void SetUp() override { media::set_backend_for_tests(GetParam()); }
  void TearDown() override { media::reset_backend_for_tests(); }
  std::optional<RawAudio> extract(const std::string& src, const std::string& name = "out.f32") {
    return media::extract_audio(ffmpeg, src, tmp.file(name));
  }
};

TEST_P(Extract, OneSecondIsTheMinimum) {
  auto short_ = extract(fixtures::make_tone_wav(tmp.file("short.wav"), 0.9), "short.f32");
  EXPECT_FALSE(short_);
  if (GetParam()) {
    struct stat st {};
    ASSERT_EQ(stat(tmp.file("short.f32").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 28800);
  }
  auto one = extract(fixtures::make_tone_wav(tmp.file("one.wav"), 1.0, 44100, 2));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->n(), 8000u);
  EXPECT_EQ(one->damaged(), 0);
  EXPECT_EQ(one->path(), tmp.file("out.f32"));
}

TEST_P(Extract, MonoAtTheAnalysisRate) {
  auto r = extract(fixtures::make_video(tmp.file("cam.mp4"), 3.0));
  ASSERT_TRUE(r);
  // AAC adds a little priming at each end; the length stays about three seconds.
  EXPECT_NEAR(static_cast<double>(r->n()), 3.0 * media::SR, 0.05 * media::SR);
  auto v = r->range(media::SR, 2 * media::SR);
  float peak = 0;
  for (float x : v) peak = std::max(peak, std::fabs(x));
  EXPECT_GT(peak, 0.05f);  // the tone is there
  EXPECT_LT(peak, 1.01f);
}

TEST_P(Extract, NoAudioGivesNothingAndNoFileFromTheLibraries) {
  fixtures::VideoOptions o;
  o.audio = false;
  auto r = extract(fixtures::make_video(tmp.file("silent.mp4"), 2.0, o));
  EXPECT_FALSE(r);
  if (GetParam()) {
    EXPECT_FALSE(fs::exists(tmp.file("out.f32")));
  }
}

TEST_P(Extract, UnreadableFileGivesNothing) {
  std::ofstream(tmp.file("junk.mov")) << "not a movie at all";
  EXPECT_FALSE(extract(tmp.file("junk.mov")));
  EXPECT_FALSE(extract(tmp.file("missing.mov")));
}

TEST_P(Extract, OptionLikeAndRelativeNamesAreFilesOnly) {
  fixtures::make_tone_wav(tmp.file("-i.wav"), 1.5);
  char buf[4096];
  ASSERT_TRUE(getcwd(buf, sizeof buf));
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  std::optional<RawAudio> r;
  EXPECT_NO_THROW(r = media::extract_audio(ffmpeg, "-i.wav", "-y.f32"));
  ASSERT_EQ(chdir(buf), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n(), 12000u);
  EXPECT_TRUE(fs::exists(tmp.file("-y.f32")));
}

TEST_P(Extract, MissingOutputFolderGivesNothing) {
  auto src = fixtures::make_tone_wav(tmp.file("a.wav"), 1.5);
  EXPECT_FALSE(media::extract_audio(ffmpeg, src, tmp.file("nope/out.f32")));
}

TEST_P(Extract, DamagedPacketsAreSkippedAndCounted) {
  const std::string p = fixtures::make_damaged_aac(tmp.file("dmg.m4a"));
  auto r = extract(p);
  ASSERT_TRUE(r);
  if (GetParam()) {
    EXPECT_GE(r->damaged(), 1);
    // Lost packets leave no gap: the result is shorter than the source.
    EXPECT_LT(r->n(), 10u * media::SR);
  } else {
    EXPECT_EQ(r->damaged(), 0);  // the program says nothing about damage
  }
  EXPECT_GT(r->n(), 8u * media::SR);
}

INSTANTIATE_TEST_SUITE_P(Backends, Extract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Libraries" : "Programs"; });

TEST(ExtractCli, ProgramProblemsAreErrors) {
  fixtures::TempDir tmp;
  auto src = fixtures::make_tone_wav(tmp.file("a.wav"), 1.5);
  EXPECT_THROW(media::_extract_cli(std::nullopt, src, tmp.file("o.f32")), std::runtime_error);
  EXPECT_THROW(media::_extract_cli(tmp.file("no-ffmpeg"), src, tmp.file("o.f32")),
               std::runtime_error);
}

// A full disk must surface as an error, never as "damaged" or "no audio".
TEST(ExtractAv, WriteFailureIsAnError) {
  ASSERT_TRUE(fs::exists("/dev/full")) << "no /dev/full on this system";
  fixtures::TempDir tmp;
  auto src = fixtures::make_tone_wav(tmp.file("long.wav"), 120.0);
  EXPECT_THROW(media::_extract_av(src, "/dev/full"), std::system_error);
}

TEST(ExtractCli, WriteFailureIsAnError) {
  ASSERT_TRUE(fs::exists("/dev/full")) << "no /dev/full on this system";
  fixtures::TempDir tmp;
  auto src = fixtures::make_tone_wav(tmp.file("long.wav"), 120.0);
  EXPECT_THROW(media::_extract_cli(media::find_tool("ffmpeg"), src, "/dev/full"),
               std::system_error);
}

}  // namespace
