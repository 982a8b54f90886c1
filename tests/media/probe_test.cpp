// Media-info records through the libraries and through ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/paths.h"
#include "core/subprocess.h"
#include "fixture_cache.h"
#include "media/fixtures.h"
#include "media/media_info.h"
#include "media/tools.h"

namespace fs = std::filesystem;
using media::MediaInfo;

namespace {

// Moves the moov's "udta" box in front of its tracks, so the cover picture
// stored there becomes the container's first stream. Box sizes do not
// change, so the sample offsets stay valid.
void cover_first(const std::string& path) {
  // Opened for reading and writing without truncation, so the file can be read whole and then
  // overwritten in place.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), {});
  // A box starts with its size as four big-endian bytes, followed by a four-letter type. The casts
  // to uint8_t matter where char is signed: a byte such as 0x80 would otherwise widen to a
  // negative number and spoil the higher bytes.
  auto be32 = [&](std::size_t at) {
    return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
           (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
  };
  std::size_t pos = 0, moov = std::string::npos;
  // Steps over the top-level boxes by their sizes. The +8 keeps the reads of size and type inside
  // the data.
  while (pos + 8 <= d.size()) {
    if (d.compare(pos + 4, 4, "moov") == 0) moov = pos;
    pos += be32(pos);
  }
  ASSERT_NE(moov, std::string::npos);
  std::size_t end = moov + be32(moov);
  std::string head, traks, udta, rest;
  // The child boxes start 8 bytes in, after the moov's own size and type. They are sorted into
  // groups by type, and boxes of the same type keep their order, so the tracks stay in sequence.
  for (std::size_t p = moov + 8; p < end; p += be32(p)) {
    std::string box = d.substr(p, be32(p));
    std::string type = box.substr(4, 4);
    if (type == "mvhd") head += box;
    else if (type == "udta") udta += box;
    else if (type == "trak") traks += box;
    else rest += box;
  }
  ASSERT_FALSE(udta.empty());
  std::string moved = head + udta + traks + rest;
  // The groups together must fill the old space exactly. A child whose size ran past the end would
  // show up here, before anything is written.
  ASSERT_EQ(moved.size(), end - moov - 8);
  d.replace(moov + 8, moved.size(), moved);
  // Reading left the position at the end, and a file stream needs a seek between reading and
  // writing.
  f.seekp(0);
  f.write(d.data(), static_cast<std::streamsize>(d.size()));
}

// The probe fixtures, made once per build and shared by the test processes.
struct Files {
  // The maker is a static member because it runs while this object is still being built. It gets
  // the folder as an argument, since dir has no value until the call returns.
  std::string dir = kh_test::shared_fixture("probe", make);
  static void make(const std::string& d) {
    using fixtures::run_ffmpeg;
    const auto file = [&d](const std::string& name) { return core::join(d, name); };
    const std::string sine = "sine=frequency=440:sample_rate=48000:duration=2";
    // At the default 25 frames per second, 0.04 seconds is exactly one frame, which makes this a
    // still picture.
    const std::string pic = "color=c=red:s=64x64:d=0.04";
    run_ffmpeg({"-f", "lavfi", "-i", sine, "-f", "lavfi", "-i", pic, "-map", "0", "-map", "1",
                "-c:a", "aac", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                "-metadata", "date=2025", file("song.m4a")});
    // No cover flag is set on this picture, unlike in the m4a above, yet the song test expects no
    // video from either file.
    run_ffmpeg({"-f", "lavfi", "-i", sine, "-f", "lavfi", "-i", pic, "-map", "0", "-map", "1",
                "-c:a", "libmp3lame", "-c:v", "png", file("song.mp3")});
    // The picture is mapped first. The numbers in "-c:v:0" and "-c:v:1" count picture streams
    // only, so they name the still and the moving picture whatever else is mapped.
    run_ffmpeg({"-f", "lavfi", "-i", pic, "-f", "lavfi", "-i",
                "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i", sine, "-map",
                "0", "-map", "1", "-map", "2", "-c:v:0", "png", "-c:v:1", "mpeg4", "-c:a", "aac",
                "-disposition:v:0", "attached_pic", file("cover.mp4")});
    // The box order is changed in a copy, so cover.mp4 stays as ffmpeg wrote it.
    fs::copy_file(file("cover.mp4"), file("cover.mov"));
    cover_first(file("cover.mov"));
    fixtures::VideoOptions ntsc;
    ntsc.rate = "30000/1001";
    ntsc.extra = {"-metadata", "creation_time=2025-10-04T09:08:35.000000Z", "-metadata",
                  "make=Canon"};
    fixtures::make_video(file("ntsc.mov"), 2.0, ntsc);
    fixtures::VideoOptions silent;
    silent.audio = false;
    fixtures::make_video(file("silent.mp4"), 2.0, silent);
    fixtures::make_tone_wav(file("rec.wav"), 2.0, 44100, 2);
    // A one-picture PNG stream without any cover-art flag, then real video.
    run_ffmpeg({"-f", "lavfi", "-i", pic, "-f", "lavfi", "-i",
                "testsrc=size=320x240:rate=25:duration=2", "-map", "0", "-map", "1", "-c:v:0",
                "png", "-c:v:1", "mpeg4", file("still.mkv")});
    // PNG as a real moving picture (many frames) is video.
    fixtures::VideoOptions png;
    png.vcodec = "png";
    png.audio = false;
    fixtures::make_video(file("png.mov"), 1.0, png);
    // Four letters of text with a video ending, so only the content can reveal that it is not a
    // video.
    std::ofstream(file("junk.mp4")) << "junk";
    // Opening the stream is enough to create the file, which stays at zero bytes.
    std::ofstream(file("empty.mov")).flush();
  }
  // Joins the names without looking at the disk, so a test can also ask for a file that was never
  // made.
  std::string operator()(const std::string& name) const { return core::join(dir, name); }
};

// Built at the first call and kept for the rest of the process, so tests that do not ask for a
// fixture never start ffmpeg.
const Files& files() {
  static const Files f;
  return f;
}

// Runs each test twice with the same expectations: true reads the file through the libraries,
// false through the ffprobe program.
class Probe : public ::testing::TestWithParam<bool> {
 protected:
  std::optional<std::string> ffprobe = media::find_tool("ffprobe");
  void SetUp() override { media::set_backend_for_tests(GetParam()); }
  // The choice of back end outlives the test object, so it is undone here, before tests outside
  // this class run.
  void TearDown() override { media::reset_backend_for_tests(); }
  std::optional<MediaInfo> probe(const std::string& name) {
    return media::probe(ffprobe, files()(name));
  }
};

TEST_P(Probe, SongWithCoverArtHasNoVideo) {
  for (const char* name : {"song.m4a", "song.mp3"}) {
    auto m = probe(name);
    ASSERT_TRUE(m) << name;
    EXPECT_FALSE(m->video) << name;
    ASSERT_TRUE(m->audio) << name;
    EXPECT_EQ(m->audio->rate, 48000);
    // Lossy audio is stored in whole blocks, 1024 samples or about 21 ms for AAC at 48 kHz, so the
    // length can differ a little from two seconds.
    EXPECT_NEAR(m->duration, 2.0, 0.1);
  }
  // Only the m4a was given a date tag.
  EXPECT_EQ(probe("song.m4a")->fecha, "2025");
}

TEST_P(Probe, VideoComesFromTheFirstStreamThatIsNotCoverArt) {
  // The fixture really starts with the attached picture.
  auto m = probe("cover.mov");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->video);
  // The cover is a 64 by 64 PNG, so the size and the codec both show which stream was chosen.
  EXPECT_EQ(m->video->width, 320);
  EXPECT_EQ(m->video->height, 240);
  EXPECT_EQ(m->video->fps, 25.0);
  EXPECT_EQ(m->video->codec, "mpeg4");
}

TEST_P(Probe, StillImageCodecsAreVideoOnlyWithSeveralFrames) {
  // Its first stream is a PNG with a single frame and no cover flag, so the frame count has to
  // rule it out. The second stream is then taken.
  auto still = probe("still.mkv");
  ASSERT_TRUE(still && still->video);
  EXPECT_EQ(still->video->codec, "mpeg4");
  auto moving = probe("png.mov");
  ASSERT_TRUE(moving && moving->video);
  EXPECT_EQ(moving->video->codec, "png");
  EXPECT_EQ(moving->video->width, 320);
}

TEST_P(Probe, NtscRateAndTags) {
  auto m = probe("ntsc.mov");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->video);
  // 30000/1001 is 29.97003, so the exact comparison holds only because the rate was snapped to the
  // standard value.
  EXPECT_EQ(m->video->fps, 29.97);
  EXPECT_EQ(m->created, "2025-10-04T09:08:35.000000Z");
  EXPECT_EQ(m->make, "Canon");
  ASSERT_TRUE(m->audio);
  EXPECT_EQ(m->audio->codec, "aac");
}

TEST_P(Probe, SilentVideoHasNoAudio) {
  auto m = probe("silent.mp4");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->video);
  EXPECT_FALSE(m->audio);
  EXPECT_NEAR(m->duration, 2.0, 0.05);
}

TEST_P(Probe, RecorderFile) {
  auto m = probe("rec.wav");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->video);
  ASSERT_TRUE(m->audio);
  EXPECT_EQ(m->audio->channels, 2);
  EXPECT_EQ(m->audio->rate, 44100);
  EXPECT_EQ(m->audio->codec, "pcm_s16le");
  // PCM has no padding: 2 seconds at 44100 are 88200 samples, and the length divides back exactly.
  EXPECT_DOUBLE_EQ(m->duration, 2.0);
}

// An RF64 recorder file whose ds64 chunk claims 2^62 bytes lasts what its
// bytes hold, not the trillions of seconds its header says.
TEST_P(Probe, LyingRf64LastsWhatItsBytesHold) {
  fixtures::TempDir d;
  const std::string p = fixtures::make_lying_rf64(d.file("lie.wav"), "sine=frequency=440:sample_rate=48000:duration=20");
  // Calls the library function directly, because the helper above only finds files in the shared
  // fixture folder.
  const auto m = media::probe(media::find_tool("ffprobe"), p);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->audio);
  EXPECT_EQ(m->audio->codec, "pcm_s24le");
  EXPECT_NEAR(m->duration, 20.0, 0.01);
}

TEST_P(Probe, UnreadableFilesGiveNothing) {
  // Damaged, absent and empty files all give an empty result, and neither back end may throw.
  EXPECT_FALSE(probe("junk.mp4"));
  EXPECT_FALSE(probe("missing.mov"));
  EXPECT_FALSE(probe("empty.mov"));
}

INSTANTIATE_TEST_SUITE_P(Backends, Probe, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Libraries" : "Programs"; });

// Both back ends give the same record for the same file; the decoder name of
// MP3 ("mp3float") is one of the differences that are allowed.
TEST(ProbeBackends, Agree) {
  auto ffprobe = media::find_tool("ffprobe");
  for (const char* name :
       {"song.m4a", "song.mp3", "cover.mov", "ntsc.mov", "silent.mp4", "rec.wav", "still.mkv",
        "png.mov"}) {
    // Calls both readers by name instead of using the switch, so their answers can be compared
    // within one test.
    auto a = media::_probe_av(files()(name));
    auto b = media::_probe_cli(ffprobe, files()(name));
    ASSERT_TRUE(a && b) << name;
    // The names are char pointers, and == would compare addresses instead of text.
    if (std::strcmp(name, "song.mp3") == 0) {
      ASSERT_TRUE(a->audio && b->audio);
      EXPECT_EQ(b->audio->codec, "mp3");
      // Makes the one permitted difference equal, so the comparison below still covers the other
      // fields of the MP3.
      a->audio->codec = b->audio->codec;
    }
    EXPECT_EQ(media::to_json(*a).dump(), media::to_json(*b).dump()) << name;
  }
}

TEST(ProbeBackends, CoverFixtureStartsWithTheAttachedPicture) {
  // Guards the fixture itself: without it the test above proves nothing.
  core::ProcResult r = core::run_process(
      {"ffprobe", "-v", "error", "-select_streams", "0", "-show_entries",
       "stream_disposition=attached_pic", "-of", "csv=p=0", files()("cover.mov")});
  // The output is a bare 1 or 0 and a line end. Taking at most one character also copes with empty
  // output, which fails the check without throwing.
  EXPECT_EQ(r.out.substr(0, 1), "1");
}

}  // namespace
