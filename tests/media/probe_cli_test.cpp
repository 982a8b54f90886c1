// How ffprobe's JSON report becomes a media-info record, on canned reports
// printed by a stand-in program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "media/fixtures.h"
#include "media/media_info.h"

using media::MediaInfo;

namespace {

// Each test supplies its own report text, so the step from JSON to record is checked without
// ffprobe and with reports that real files rarely produce.
class CliReport : public ::testing::Test {
 protected:
  fixtures::TempDir tmp;
  // Numbers the report and program files, so a test that calls run twice gets report1.json and
  // ffprobe1, then report2.json and ffprobe2.
  int count = 0;
  // A stand-in ffprobe that prints `report` and exits with `status`.
  std::string fake(const std::string& report, int status = 0) {
    std::string data = tmp.file("report" + std::to_string(++count) + ".json");
    std::ofstream(data) << report;
    std::string prog = tmp.file("ffprobe" + std::to_string(count));
    // The script prints the report from a separate file, so quotes inside the JSON need no shell
    // escaping. It ignores its arguments. The stream must be closed before the program starts,
    // because Linux refuses to run a file still open for writing; as a temporary it closes at the
    // end of this statement.
    std::ofstream(prog) << "#!/bin/sh\ncat '" << data << "'\nexit " << status << "\n";
    chmod(prog.c_str(), 0755);
    return prog;
  }
  std::optional<MediaInfo> run(const std::string& report, const std::string& name = "clip.mov",
                               int status = 0) {
    // The media file itself is never created. Only its name can matter, as with the song case in
    // PictureStreams.
    return media::_probe_cli(fake(report, status), tmp.file(name));
  }
};

TEST_F(CliReport, FailuresAreSilentNone) {
  EXPECT_FALSE(media::_probe_cli(std::nullopt, tmp.file("a.mov")));
  EXPECT_FALSE(media::_probe_cli(tmp.file("no-such-program"), tmp.file("a.mov")));
  // The report is valid JSON here, so the exit status alone makes the result empty.
  EXPECT_FALSE(run("{}", "clip.mov", 1));
  EXPECT_FALSE(run("this is not json"));
  // Valid JSON too, but the top level must be an object, not an array.
  EXPECT_FALSE(run("[1, 2]"));
}

TEST_F(CliReport, EmptyOutputGivesTheDefaults) {
  auto m = run("");
  ASSERT_TRUE(m);
  // Success with no output counts as a report without members, unlike text that fails to parse.
  // Comparing the dumped text fixes each default: null for a missing stream, an empty string for a
  // missing tag.
  EXPECT_EQ(media::to_json(*m).dump(),
            R"({"duration":0.0,"video":null,"audio":null,"created":"","make":"","fecha":""})");
}

TEST_F(CliReport, DurationFallsBackToTheSelectedStream) {
  // "N/A" is not a number, so the length comes from a stream. The data stream is passed over
  // although it stands first, which gives 12.5 and not 99.
  auto m = run(R"({"format": {"duration": "N/A"}, "streams": [
      {"codec_type": "data", "duration": "99.0"},
      {"codec_type": "audio", "duration": "12.5", "sample_rate": "48000", "channels": 2}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->duration, 12.5);
  m = run(R"({"format": {"duration": "7.250000"}, "streams": [
      {"codec_type": "audio", "duration": "12.5"}]})");
  // A usable container length wins over the stream's 12.5.
  EXPECT_EQ(m->duration, 7.25);
}

// The rate and width are compared only when a picture is expected, so the zeros in the other rows
// are fillers.
struct VideoCase {
  const char* name;
  const char* file;
  const char* stream;  // JSON members of the picture stream
  bool video;
  double fps;
  int64_t width;
};

TEST_F(CliReport, PictureStreams) {
  // Three things stop a stream from being video: the cover flag, a song's file ending, and PNG
  // without a count of several frames. Once it is video, the average rate is tried first, then
  // r_frame_rate, then 25. A rate near a standard one snaps to it, so 30000/1001 becomes 29.97,
  // while 36 has none close and stays.
  const VideoCase cases[] = {
      {"attached picture", "clip.mp4", R"("codec_name": "mjpeg", "disposition": {"attached_pic": 1})", false, 0, 0},
      {"any picture of a song", "song.m4a", R"("codec_name": "h264", "width": 640)", false, 0, 0},
      {"png without frame count", "clip.mov", R"("codec_name": "png", "width": 64)", false, 0, 0},
      {"png N/A frames", "clip.mov", R"("codec_name": "PNG", "nb_frames": "N/A", "width": 64)", false, 0, 0},
      {"png two frames", "clip.mov", R"("codec_name": "png", "nb_frames": "2", "width": 64)", true, 25.0, 64},
      {"rate from r_frame_rate", "clip.mov", R"("codec_name": "h264", "width": 1920, "avg_frame_rate": "0/0", "r_frame_rate": "25/1")", true, 25.0, 1920},
      {"no rate at all", "clip.mov", R"("codec_name": "h264", "width": 1920, "avg_frame_rate": "0/0", "r_frame_rate": "0/0")", true, 25.0, 1920},
      {"ntsc", "clip.mov", R"("codec_name": "h264", "width": 1920, "avg_frame_rate": "30000/1001")", true, 29.97, 1920},
      {"odd rate kept", "clip.mov", R"("codec_name": "h264", "width": 1920, "avg_frame_rate": "36/1")", true, 36.0, 1920},
      {"no width still video", "clip.mov", R"("codec_name": "h264", "avg_frame_rate": "25/1")", true, 25.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row holds only the members of one stream object. The text around them opens and closes
    // the object and the list, so a row must not end with a comma.
    auto m = run(std::string(R"({"streams": [{"codec_type": "video", )") + c.stream + "}]}",
                 c.file);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->video.has_value(), c.video);
    if (c.video) {
      EXPECT_EQ(m->video->fps, c.fps);
      EXPECT_EQ(m->video->width, c.width);
    }
  }
}

TEST_F(CliReport, SecondPictureStreamAfterCoverArt) {
  auto m = run(R"({"streams": [
      {"codec_type": "video", "codec_name": "png", "disposition": {"attached_pic": 1}, "duration": "1"},
      {"codec_type": "video", "codec_name": "h264", "width": 1280, "height": 720, "duration": "3.5"}]})");
  ASSERT_TRUE(m && m->video);
  EXPECT_EQ(m->video->width, 1280);
  EXPECT_EQ(m->video->codec, "h264");
  EXPECT_EQ(m->duration, 3.5);  // not from the cover picture
}

TEST_F(CliReport, AudioDefaults) {
  auto m = run(R"({"streams": [{"codec_type": "audio", "codec_name": "aac"}]})");
  ASSERT_TRUE(m && m->audio);
  // The stream gives neither value, so both come from the defaults.
  EXPECT_EQ(m->audio->rate, 48000);
  EXPECT_EQ(m->audio->channels, 1);
  // A text zero counts as given.
  m = run(R"({"streams": [{"codec_type": "audio", "sample_rate": "0", "channels": 0}]})");
  ASSERT_TRUE(m && m->audio);
  EXPECT_EQ(m->audio->rate, 0);
  // The numeric zero is treated as missing and becomes 1, while the text "0" above is kept as the
  // rate.
  EXPECT_EQ(m->audio->channels, 1);
  EXPECT_EQ(m->audio->codec, "");
}

TEST_F(CliReport, Tags) {
  // Tag names match in any letter case, as "DATE" shows. The long QuickTime key wins over the
  // plain "Make" although it comes second in the report, so the order of keys does not decide.
  auto m = run(R"({"format": {"tags": {"Make": "Sony", "com.apple.quicktime.make": "Apple",
      "Creation_Time": "", "DATE": "2024-06-01"}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->make, "Apple");
  EXPECT_EQ(m->created, "");
  EXPECT_EQ(m->fecha, "2024-06-01");
  m = run(R"({"format": {"tags": {"com.android.manufacturer": "Google", "make": ""}}})");
  // An empty "make" does not block the manufacturer key.
  EXPECT_EQ(m->make, "Google");
}

TEST_F(CliReport, KeyOrderOfTheJsonView) {
  // The audio stream comes first in the report but the picture is printed first, so the order of
  // the output does not follow the order of the streams.
  auto m = run(R"({"format": {"duration": "1.5"}, "streams": [
      {"codec_type": "audio", "codec_name": "pcm_s24le", "sample_rate": "96000", "channels": 2},
      {"codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080, "avg_frame_rate": "24000/1001"}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(media::to_json(*m).dump(),
            R"({"duration":1.5,"video":{"width":1920,"height":1080,"fps":23.976,"codec":"h264"},)"
            R"("audio":{"channels":2,"rate":96000,"codec":"pcm_s24le"},"created":"","make":"","fecha":""})");
}

}  // namespace
