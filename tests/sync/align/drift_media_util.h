#pragma once
// Media fixtures for the clock-drift tests, generated with ffmpeg/sox in a
// private temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/pytext.h"
#include "core/subprocess.h"

namespace align::drift_test {

inline bool file_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Runs a tool and fails the test when it does not succeed.
inline void run_ok(const std::vector<std::string>& argv) {
  auto r = core::run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
}

// ffprobe's view of the first audio stream.
struct StreamInfo {
  std::string codec;
  int rate = 0;
  int channels = 0;
  std::string layout;
  long long samples = -1;  // duration_ts of the stream
};

inline StreamInfo probe_stream(const std::string& path) {
  auto r = core::run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                              "stream=codec_name,sample_rate,channels,channel_layout,duration_ts",
                              "-of", "json", path});
  StreamInfo s;
  auto doc = core::json::parse(r.out.empty() ? "{}" : r.out);
  if (!doc.contains("streams") || doc["streams"].empty()) return s;
  auto& st = doc["streams"][0];
  s.codec = st.value("codec_name", "");
  s.rate = std::stoi(st.value("sample_rate", "0"));
  s.channels = st.value("channels", 0);
  s.layout = st.value("channel_layout", "");
  if (st.contains("duration_ts")) s.samples = st["duration_ts"].get<long long>();
  return s;
}

// Mono analysis audio (8000 Hz, float) of a media file.
inline std::vector<float> analysis_audio(const std::string& path) {
  auto r = core::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ac", "1", "-ar",
                              "8000", "-f", "f32le", "-c:a", "pcm_f32le", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<float> v(r.out.size() / sizeof(float));
  std::memcpy(v.data(), r.out.data(), v.size() * sizeof(float));
  return v;
}

// A plain (non-extensible) 16-bit PCM WAV: with more than two channels it
// carries no channel mask, so decoders report no layout for it.
inline void write_plain_wav(const std::string& path, int channels, int rate,
                            const std::vector<int16_t>& interleaved) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
  f.write("RIFF", 4);
  u32(36 + data_bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  f.write("data", 4);
  u32(data_bytes);
  f.write(reinterpret_cast<const char*>(interleaved.data()), data_bytes);
}

// A private folder removed with the fixture.
class TempDir {
 public:
  TempDir() : path_(core::make_temp_dir("kh-drift-")) {}
  ~TempDir() { core::remove_tree(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace align::drift_test
