#pragma once
// The one way media files reach FFmpeg, in process or as a program argument.
//
// Only local files are ever read: the libraries are opened with the "file"
// protocol alone (also for any file a demuxer opens on its own, such as a
// reference inside a container), and the ffmpeg/ffprobe programs are given an
// absolute "file:" URL, so a file name can never be taken for an option, a
// network address or another protocol.
extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine {

// An error reported by the FFmpeg libraries, with its AVERROR code.
class AvError : public std::runtime_error {
 public:
  AvError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Text of an AVERROR code ("Invalid data found when processing input").
std::string av_error_text(int code);

struct AvInputCloser {
  void operator()(AVFormatContext* c) const noexcept;
};
// An open input container; closing it is automatic.
using AvInput = std::unique_ptr<AVFormatContext, AvInputCloser>;

// Opens a media file for reading and reads its stream parameters
// (avformat_find_stream_info), so streams, codec parameters, time bases, frame
// rates, dispositions, container metadata and duration are ready to use.
// abs_path must be absolute (std::invalid_argument otherwise). Throws AvError
// when the libraries cannot open or understand the file. Safe to call from
// many threads at once; every call has its own container.
AvInput open_input(const std::string& abs_path);

// The argv element naming a media file (input or output) for ffmpeg/ffprobe:
// "file:" followed by the absolute, lexically normalised path. Relative paths
// are made absolute against the current folder.
std::string program_path_arg(const std::string& path);

// Input options that restrict ffmpeg/ffprobe to local files; place them
// before the "-i" (ffmpeg) or before the path (ffprobe).
std::vector<std::string> program_input_options();

}  // namespace engine
