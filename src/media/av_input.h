#pragma once
// The one way media files reach FFmpeg, in process or as a program argument.
//
// Only local files are ever read: the libraries read through our own input
// layer, which opens absolute file paths only (also for any file a demuxer
// opens on its own, such as a reference inside a container), and the
// ffmpeg/ffprobe programs are given an absolute "file:" URL, so a file name
// can never be taken for an option, a network address or another protocol.
//
// A read can block for ever (a hung network share, a device file behind a
// media name). Every open and read of the libraries is therefore done on a
// thread of the input's own and waited for with an interrupt check: the
// caller gives up when the job's stop condition holds or when one operation
// has made no progress for the stall limit (180 s, the probe limit of the
// program path), and the demuxer sees AVERROR_EXIT or AVERROR(ETIMEDOUT). A
// read that never returns only ever holds that thread and its descriptor.
extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/reasons.h"

namespace media {

// The user's sentence for an AVERROR code (core/reasons.h).
std::string motivo_av(int code);

// An error reported by the FFmpeg libraries, with its AVERROR code. Its text
// (what()) is the libraries' own, for the log; motivo() is the user's.
class AvError : public core::FalloConMotivo {
 public:
  AvError(const std::string& what, int code) : core::FalloConMotivo(what, motivo_av(code)), code_(code) {}
  AvError(const std::string& what, int code, std::string motivo)
      : core::FalloConMotivo(what, std::move(motivo)), code_(code) {}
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

// Index of the container's first audio stream, -1 when it has none: every
// reader of a file's sound takes that one.
int first_audio_stream(const AVFormatContext* ctx);

// The stop condition that inputs opened on this thread honour besides their
// own (a job's cancellation), for the life of the scope; scopes nest. Worker
// pools of a job hand their caller's condition to their threads (current()).
class AvStopScope {
 public:
  explicit AvStopScope(std::function<bool()> stop);
  ~AvStopScope();
  AvStopScope(const AvStopScope&) = delete;
  AvStopScope& operator=(const AvStopScope&) = delete;
  // This thread's condition; empty when none is set.
  static std::function<bool()> current();

 private:
  std::function<bool()> prev_;
};

// A shorter stall limit for inputs opened on this thread, for the life of the
// scope (the shorter of it and the program's applies); scopes nest. For work
// that must answer soon rather than wait out a slow share (a media listing).
class AvStallScope {
 public:
  explicit AvStallScope(double seconds);
  ~AvStallScope();
  AvStallScope(const AvStallScope&) = delete;
  AvStallScope& operator=(const AvStallScope&) = delete;

 private:
  std::optional<double> prev_;
};

// Opens a media file for reading and reads its stream parameters
// (avformat_find_stream_info), so streams, codec parameters, time bases, frame
// rates, dispositions, container metadata and duration are ready to use.
// abs_path must be absolute (std::invalid_argument otherwise). Throws AvError
// when the libraries cannot open or understand the file or when the stall
// limit passed (code AVERROR(ETIMEDOUT)), and media::Cancelled when `cancel`
// fired or the thread's stop condition held. The same conditions end every
// later read of the container (AVERROR(ETIMEDOUT), AVERROR_EXIT). Safe to call
// from many threads at once; every call has its own container.
AvInput open_input(const std::string& abs_path, const core::CancelToken* cancel = nullptr);

// open_input for a file that may simply be unreadable: none when the job was
// cancelled (nothing to report) or the file cannot be opened, which is
// reported on stderr as "<quien>: no se puede abrir: <reason>".
std::optional<AvInput> open_input_or_report(const std::string& path, const char* quien);

// For a file that a probe could not read: throws the AvError that says why
// (empty, damaged, gone, no permission…), or media::Cancelled. A file that
// opens after all is called damaged: its streams could not be understood.
[[noreturn]] void throw_unreadable(const std::string& path, const core::CancelToken* cancel = nullptr);

// The stall limit of one open or read of the libraries, in seconds.
double av_stall_limit_s();

// Test seam of the input layer.
namespace av_input_testing {
// Stands in for the reading of file bytes of inputs opened from now on:
// called on the input's I/O thread with the path, position and room; returns
// the number of bytes read, 0 at the end, -errno, or none to read the file
// itself. An empty function: the file itself.
using ReadFn =
    std::function<std::optional<long>(const std::string& path, int64_t pos, uint8_t* buf, int size)>;
void set_read(ReadFn fn);
// Replaces the stall limit (none: the program's).
void set_stall_limit(std::optional<double> seconds);
}  // namespace av_input_testing

// The argv element naming a media file (input or output) for ffmpeg/ffprobe:
// "file:" followed by the absolute, lexically normalised path. Relative paths
// are made absolute against the current folder.
std::string program_path_arg(const std::string& path);

// Input options that restrict ffmpeg/ffprobe to local files; place them
// before the "-i" (ffmpeg) or before the path (ffprobe).
std::vector<std::string> program_input_options();

}  // namespace media
