#pragma once
// The one way a muxer writes a file: through a descriptor of ours.
//
// Nothing is opened by name through a protocol. The muxer writes to the
// descriptor the caller opened (so the caller decides how: exclusively, never
// through a link), and the only file it may open on its own is that same file,
// for reading ("faststart" reads it back to move the index to the front).
extern "C" {
#include <libavformat/avformat.h>
}

#include <functional>
#include <string>

namespace media {

class AvOutput {
 public:
  // A muxer of `format` ("mp4", "mov", ...) for the file at `path`. Once the
  // muxer is set up, `open_fd` gives the descriptor to write to; the output
  // takes it (it closes with the output, also when this throws). `open_fd`
  // throws when it cannot give one. Library failures throw AvError
  // "<what>: <library text>".
  AvOutput(const std::string& path, const char* format, const std::string& what,
           const std::function<int()>& open_fd);
  ~AvOutput() { close(); }
  AvOutput(const AvOutput&) = delete;
  AvOutput& operator=(const AvOutput&) = delete;

  AVFormatContext* get() const noexcept { return oc_; }

  // Frees the muxer and closes the descriptor; what was written stays.
  void close() noexcept;

 private:
  static int reopen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** opts);
  static int close_io(AVFormatContext* s, AVIOContext* pb);

  std::string path_;
  AVFormatContext* oc_ = nullptr;
};

}  // namespace media
