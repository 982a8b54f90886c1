#pragma once
// Media fixtures made at test time with the ffmpeg program, in a temporary
// folder that is removed with the fixture object.
#include <string>
#include <vector>

namespace fixtures {

// A fresh private folder, removed (with everything in it) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Runs "ffmpeg -nostdin -v error -y" followed by args; throws
// std::runtime_error with ffmpeg's messages when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

// A sine tone as 16-bit PCM WAV with an exact number of samples
// (round(seconds × rate)). Returns path.
std::string make_tone_wav(const std::string& path, double seconds, int rate = 48000,
                          int channels = 1, double freq = 440.0);

struct VideoOptions {
  std::string rate = "25";        // frame rate, e.g. "30000/1001"
  std::string size = "320x240";
  std::string vcodec = "mpeg4";
  bool audio = true;              // a sine tone alongside
  std::string acodec = "aac";
  int audio_rate = 48000;
  std::vector<std::string> extra;  // more output options (metadata, ...)
};
// A test-pattern video (with a sine tone unless told otherwise). Returns path.
std::string make_video(const std::string& path, double seconds, const VideoOptions& o = {});

// Ten seconds of a sine tone as AAC in an M4A file whose middle stretch of
// packet data (3000 bytes) is overwritten with noise. Returns path.
std::string make_damaged_aac(const std::string& path);

// An RF64 recording (24-bit PCM) of the lavfi source `lavfi`, whose "ds64"
// chunk claims 2^62 bytes of data: the header says trillions of seconds, the
// file holds only what the source made. Returns path.
std::string make_lying_rf64(const std::string& path, const std::string& lavfi);

}  // namespace fixtures
