#pragma once
// Analysis audio: the first audio stream of a media file as mono 32-bit float
// samples at SR, stored headerless and little-endian on disk, and read back
// range by range through RawAudio.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/audio_reader.h"

namespace media {

// A read-only view of an analysis-audio file. It keeps no file open: every
// read opens the file by its path, reads and closes it, so a wedding with
// hundreds of clips never holds hundreds of open files. Reads from several
// threads at once are fine.
class RawAudio final : public AudioReader {
 public:
  // Records path and the sample count (file size / 4, rounded down).
  // Throws std::filesystem::filesystem_error when the file is missing.
  explicit RawAudio(std::string path);

  const std::string& path() const { return path_; }
  // Sample count, fixed when the object was made.
  std::size_t n() const { return n_; }
  std::size_t size() const override { return n_; }
  // Packets that failed while the file was decoded (0 unless the library
  // back end counted some).
  int64_t damaged() const { return damaged_; }
  void set_damaged(int64_t d) { damaged_ = d; }
  // Whole seconds in which samples that were not numbers were read as
  // silence (NoNumeros).
  int64_t no_numbers() const { return no_numbers_; }
  void set_no_numbers(int64_t s) { no_numbers_ = s; }

  // Samples [start, start+count) clamped to n; returns the number copied.
  // One open, one positioned read, one close.
  std::size_t read(std::size_t start, std::size_t count, float* out) const override;

  // Python-style range [start:stop:step]; negative bounds count from the end
  // and are clamped. A step of 0 throws std::invalid_argument; negative steps
  // are not supported (std::invalid_argument).
  std::vector<float> range(std::optional<int64_t> start, std::optional<int64_t> stop,
                           std::optional<int64_t> step = std::nullopt) const;

  // The whole file, every whole sample, as 32-bit or 64-bit floats.
  std::vector<float> to_vector() const;
  std::vector<double> to_vector_f64() const;

 private:
  std::string path_;
  std::size_t n_ = 0;
  int64_t damaged_ = 0;
  int64_t no_numbers_ = 0;
};

// Time limit of an ffmpeg extraction run, seconds.
inline constexpr double EXTRACT_TIMEOUT_S = 7200.0;

// Analysis audio of path into out_raw: through the FFmpeg libraries when
// HAVE_AV(), else through the ffmpeg program at `ffmpeg`. None when the file
// has no audio, cannot be read or gives less than one second. Throws when the
// output cannot be written (disk full: std::system_error), and, for the
// program, when it cannot be started or exceeds its time limit.
std::optional<RawAudio> extract_audio(const std::optional<std::string>& ffmpeg,
                                      const std::string& path, const std::string& out_raw);

// Library back end: keeps going through damaged packets and counts them in
// damaged(); stops after 201 failed packets in a row. A long recording is
// read and decoded on the caller's thread while another thread resamples and
// writes; the result is the same as on one thread, bit for bit.
std::optional<RawAudio> _extract_av(const std::string& path, const std::string& out_raw);

// Test seam of the library back end: none decides by the recording's length
// whether reading and resampling run on two threads, true always does, false
// never does.
void set_extract_stages_for_tests(std::optional<bool> staged);
// Program back end.
std::optional<RawAudio> _extract_cli(const std::optional<std::string>& ffmpeg,
                                     const std::string& path, const std::string& out_raw);

}  // namespace media
