// Reading, resampling and writing at the same time on several threads gives
// the very bytes that one thread gives: the clock-corrected copies and the
// analysis audio of sources of every kind (sample formats, planar and packed,
// rates, channel counts, lengths from a part of one packet to many batches,
// damaged packets, a stream that changes its channels), for several clock
// factors, and the same failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "media/analysis_audio.h"
#include "media/av_input.h"
#include "media/fixtures.h"
#include "media/tools.h"
#include "sync/align/corrected_copy.h"

namespace align {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Source {
  const char* name;  // file name; its extension picks the container
  double seconds;
  int rate;
  int channels;
  const char* codec;
  std::vector<double> factors;  // clock factors its copy is made with
};

// Noise and a tone, so that the resampler has real work everywhere.
const Source kSources[] = {
    {"s16-mono.wav", 21.0, 48000, 1, "pcm_s16le", {1.0000416, 0.9999375}},
    {"s24-stereo.wav", 7.3, 48000, 2, "pcm_s24le", {1.0003, 1.0}},
    {"f32-mono.wav", 5.0, 44100, 1, "pcm_f32le", {0.997}},
    {"s16-three.wav", 4.0, 32000, 3, "pcm_s16le", {1.00021}},
    {"stereo.mp3", 6.0, 44100, 2, "libmp3lame", {1.0001}},
    {"mono.m4a", 6.0, 48000, 1, "aac", {0.99993}},
    {"stereo.flac", 3.0, 96000, 2, "flac", {1.0000052083333333, 1.00007}},
    // Less than one packet, and an odd number of bytes of 24-bit samples.
    {"tiny.wav", 0.02, 48000, 1, "pcm_s24le", {1.0001}},
    {"odd.wav", 1.00001, 48000, 1, "pcm_s24le", {0.9998}},
};

class StagedDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir();
    for (const Source& s : kSources) {
      const std::string d = std::to_string(s.seconds);
      const std::string r = std::to_string(s.rate);
      fixtures::run_ffmpeg(
          {"-f", "lavfi", "-i", "anoisesrc=d=" + d + ":c=pink:a=0.2:r=" + r + ":seed=7", "-f",
           "lavfi", "-i", "sine=frequency=523:sample_rate=" + r + ":duration=" + d,
           "-filter_complex", "[0:a][1:a]amix=inputs=2:normalize=0,aformat=channel_layouts=" +
                                  std::string(s.channels == 1 ? "mono"
                                              : s.channels == 2 ? "stereo"
                                                                : "3.0") + "[a]",
           "-map", "[a]", "-c:a", s.codec, dir_->file(s.name)});
    }
    // An AAC stream that goes from one channel to two half way.
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=2",
                          "-c:a", "aac", "-f", "adts", dir_->file("m.aac")});
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=2",
                          "-ac", "2", "-c:a", "aac", "-f", "adts", dir_->file("s.aac")});
    std::ofstream(dir_->file("changes.aac"), std::ios::binary)
        << slurp(dir_->file("m.aac")) << slurp(dir_->file("s.aac"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override {
    set_copy_on_one_thread_for_tests(false);
    media::set_extract_stages_for_tests(std::nullopt);
    media::reset_backend_for_tests();
  }

  // The copy of src made on one thread and on three: factor and bytes.
  static std::pair<double, std::string> copy(const std::string& src, double k, bool one,
                                             const std::string& tag) {
    set_copy_on_one_thread_for_tests(one);
    const std::string dst = dir_->file(tag + (one ? "-one.wav" : "-staged.wav"));
    const double applied = _write_corrected_av(src, dst, k);
    std::string bytes = slurp(dst);
    fs::remove(dst);
    return {applied, bytes};
  }

  static std::pair<std::optional<media::RawAudio>, std::string> extract(const std::string& src, bool staged,
                                                                 const std::string& tag) {
    media::set_extract_stages_for_tests(staged);
    const std::string out = dir_->file(tag + (staged ? "-staged.f32" : "-one.f32"));
    auto r = media::_extract_av(src, out);
    std::string bytes = r ? slurp(out) : std::string();
    return {std::move(r), std::move(bytes)};
  }

  static fixtures::TempDir* dir_;
};

fixtures::TempDir* StagedDecode::dir_ = nullptr;

TEST_F(StagedDecode, CorrectedCopiesAreTheSameBytes) {
  for (const Source& s : kSources)
    for (double k : s.factors) {
      SCOPED_TRACE(std::string(s.name) + " k=" + std::to_string(k));
      const auto one = copy(dir_->file(s.name), k, true, s.name);
      const auto staged = copy(dir_->file(s.name), k, false, s.name);
      EXPECT_EQ(one.first, staged.first);
      ASSERT_GT(one.second.size(), 44u);
      EXPECT_TRUE(one.second == staged.second)
          << one.second.size() << " bytes on one thread, " << staged.second.size() << " staged";
    }
}

TEST_F(StagedDecode, CopyOfAStreamThatChangesItsChannelsFailsTheSameWay) {
  for (bool one : {true, false}) {
    set_copy_on_one_thread_for_tests(one);
    const std::string dst = dir_->file(one ? "changes-one.wav" : "changes-staged.wav");
    try {
      _write_corrected_av(dir_->file("changes.aac"), dst, 1.0001);
      ADD_FAILURE() << "no failure, one thread: " << one;
    } catch (const media::AvError& e) {
      EXPECT_STREQ(e.what(), "the audio format changes inside the file");
    }
    EXPECT_FALSE(fs::exists(dst));
  }
  for (const auto& e : fs::directory_iterator(dir_->path()))
    EXPECT_EQ(e.path().string().find("parcial"), std::string::npos) << e.path();
}

TEST_F(StagedDecode, AnalysisAudioIsTheSameBytes) {
  std::vector<std::string> srcs;
  for (const Source& s : kSources) srcs.push_back(dir_->file(s.name));
  // A camera file (picture beside the sound), a stream that changes its
  // channels, and AAC with damaged packets.
  srcs.push_back(fixtures::make_video(dir_->file("cam.mp4"), 3.0));
  srcs.push_back(dir_->file("changes.aac"));
  const std::string dmg = fixtures::make_damaged_aac(dir_->file("damaged.m4a"));
  srcs.push_back(dmg);
  int n = 0;
  for (const std::string& src : srcs) {
    SCOPED_TRACE(src);
    const std::string tag = "x" + std::to_string(n++);
    const auto one = extract(src, false, tag);
    const auto staged = extract(src, true, tag);
    ASSERT_EQ(one.first.has_value(), staged.first.has_value());
    if (!one.first) continue;
    EXPECT_EQ(one.first->n(), staged.first->n());
    EXPECT_EQ(one.first->damaged(), staged.first->damaged());
    EXPECT_TRUE(one.second == staged.second);
  }
  // The damaged file did count damaged packets, the same on both.
  media::set_extract_stages_for_tests(true);
  auto r = media::_extract_av(dmg, dir_->file("dmg-again.f32"));
  ASSERT_TRUE(r);
  EXPECT_GE(r->damaged(), 1);
}

// A full disk surfaces as the same error, never as "damaged" or "no audio".
TEST_F(StagedDecode, WriteFailureOfStagedAnalysisAudioIsAnError) {
  ASSERT_TRUE(fs::exists("/dev/full")) << "no /dev/full on this system";
  media::set_extract_stages_for_tests(true);
  EXPECT_THROW(media::_extract_av(dir_->file("s16-mono.wav"), "/dev/full"), std::system_error);
}

}  // namespace
}  // namespace align
