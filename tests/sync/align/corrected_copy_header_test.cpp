// What a corrected copy says about itself in its WAV header, the same through
// both back ends, and a copy whose data cannot be synced to the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "drift_media_util.h"
#include "media/tools.h"
#include "sync/align/corrected_copy.h"

namespace align {
namespace {

using drift_test::file_exists;
using drift_test::TempDir;

// Format tag, channel count and channel mask (0 when the format is not
// WAVE_FORMAT_EXTENSIBLE) of a WAV or RF64 file's "fmt " chunk.
struct WavFormat {
  int tag = -1;
  int channels = 0;
  uint32_t mask = 0;
};

WavFormat wav_format(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  const std::string b = ss.str();
  auto u16 = [&](std::size_t at) {
    return static_cast<int>(static_cast<unsigned char>(b[at]) |
                            static_cast<unsigned char>(b[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) {
    return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
  };
  WavFormat w;
  if (b.size() < 12 || b.compare(8, 4, "WAVE") != 0) return w;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = u32(at + 4);
    if (b.compare(at, 4, "fmt ") == 0 && at + 8 + 16 <= b.size()) {
      w.tag = u16(at + 8);
      w.channels = u16(at + 10);
      if (w.tag == 0xFFFE && size >= 40 && at + 8 + 24 <= b.size()) w.mask = u32(at + 8 + 20);
      return w;
    }
    at += 8 + size + (size & 1);
  }
  return w;
}

// Samples of one channel of a media file, as 16-bit integers.
std::vector<int16_t> channel_samples(const std::string& path, int channel) {
  auto r = core::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-af",
                              "pan=mono|c0=c" + std::to_string(channel), "-f", "s16le", "-c:a",
                              "pcm_s16le", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<int16_t> v(r.out.size() / 2);
  std::memcpy(v.data(), r.out.data(), v.size() * 2);
  return v;
}

// Amplitude of a tone of frequency f in x (least squares, phase 0).
double tone_amplitude(const std::vector<int16_t>& x, double f, int rate) {
  double dot = 0, norm = 0;
  for (std::size_t i = 1000; i + 1000 < x.size(); ++i) {
    const double s = std::sin(2 * M_PI * f * static_cast<double>(i) / rate);
    dot += x[i] * s;
    norm += s * s;
  }
  return norm > 0 ? dot / norm : 0.0;
}

enum class Backend { kLibraries, kPrograms };

class CorrectedCopyHeader : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    media::set_backend_for_tests(GetParam() == Backend::kLibraries);
    ffmpeg_ = media::find_tool("ffmpeg");
    ffprobe_ = media::find_tool("ffprobe");
    ASSERT_TRUE(ffmpeg_ && ffprobe_);
  }
  void TearDown() override {
    set_copy_sync_for_tests(nullptr);
    media::reset_backend_for_tests();
  }
  double copy(const std::string& src, const std::string& dst, double k) {
    return write_corrected(ffmpeg_, ffprobe_, src, dst, k);
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  TempDir dir_;
  std::optional<std::string> ffmpeg_, ffprobe_;
};

// A plain PCM WAV (no channel mask: the decoder reports a channel count but no
// layout), the usual recorder file: the copy names the usual layout for the
// count, as the ffmpeg program does, and every channel keeps its own sound.
TEST_P(CorrectedCopyHeader, SourceWithoutLayoutGetsTheUsualOne) {
  struct Case {
    int channels;
    uint32_t mask;
    const char* layout;
  };
  const int rate = 48000;
  for (const Case& c : {Case{2, 0x3, "stereo"}, Case{1, 0x4, "mono"}}) {
    SCOPED_TRACE(c.layout);
    std::vector<int16_t> pcm(static_cast<std::size_t>(rate) * c.channels);
    for (int i = 0; i < rate; ++i)
      for (int ch = 0; ch < c.channels; ++ch)
        pcm[static_cast<std::size_t>(i) * c.channels + ch] =
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * (300.0 + 200.0 * ch) * i / rate));
    const std::string src = dir_ / (std::string(c.layout) + ".wav");
    const std::string dst = dir_ / (std::string(c.layout) + "-corr.wav");
    drift_test::write_plain_wav(src, c.channels, rate, pcm);
    ASSERT_EQ(drift_test::probe_stream(src).layout, "");  // no layout in the source

    EXPECT_EQ(copy(src, dst, 1.0), 1.0);
    const WavFormat w = wav_format(dst);
    EXPECT_EQ(w.tag, 0xFFFE);  // 24-bit PCM is always written as extensible
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.mask, c.mask);
    EXPECT_EQ(drift_test::probe_stream(dst).layout, c.layout);
    for (int ch = 0; ch < c.channels; ++ch) {
      const auto x = channel_samples(dst, ch);
      EXPECT_NEAR(tone_amplitude(x, 300.0 + 200.0 * ch, rate), 8000.0, 400.0) << ch;
      if (c.channels == 2) {
        EXPECT_NEAR(tone_amplitude(x, 300.0 + 200.0 * (1 - ch), rate), 0.0, 400.0) << ch;
      }
    }
  }
}

int sync_fails(int) {
  errno = EIO;
  return -1;
}
int sync_unsupported(int) {
  errno = EINVAL;
  return -1;
}

// The data of a copy that cannot be synced may never have reached the disk:
// no copy, no partial file, an error for the caller. A file system that
// cannot sync at all is not a failure.
TEST_P(CorrectedCopyHeader, FailedSyncIsAFailedCopy) {
  const std::string src = dir_ / "rec.wav";
  drift_test::write_plain_wav(src, 2, 48000, std::vector<int16_t>(2 * 48000, 100));
  const std::string dst = dir_ / "rec - corregido Velmorante.wav";

  set_copy_sync_for_tests(&sync_fails);
  try {
    copy(src, dst, 1.0002);
    ADD_FAILURE() << "a copy that could not be synced was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("no se pudo guardar la copia corregida en el disco: ", 0),
              0u)
        << e.what();
  }
  EXPECT_FALSE(file_exists(dst));
  EXPECT_EQ(listing(), std::vector<std::string>{"rec.wav"});

  set_copy_sync_for_tests(&sync_unsupported);
  EXPECT_EQ(copy(src, dst, 1.0002), 48010.0 / 48000.0);
  EXPECT_TRUE(file_exists(dst));
  EXPECT_EQ(listing(), (std::vector<std::string>{"rec - corregido Velmorante.wav", "rec.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, CorrectedCopyHeader,
                         ::testing::Values(Backend::kLibraries, Backend::kPrograms),
                         [](const auto& info) {
                           return info.param == Backend::kLibraries ? "Libraries" : "Programs";
                         });

}  // namespace
}  // namespace align
