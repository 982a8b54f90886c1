#include "sync/engine/av_input.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <mutex>

#include "core/paths.h"

namespace engine {

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (av_strerror(code, buf, sizeof buf) < 0) return "FFmpeg error " + std::to_string(code);
  return buf;
}

void AvInputCloser::operator()(AVFormatContext* c) const noexcept {
  if (c) avformat_close_input(&c);
}

namespace {
// The libraries report every recoverable hiccup at warning level; only real
// errors belong in the log (like "-v error" for the programs).
void quiet_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}
}  // namespace

AvInput open_input(const std::string& abs_path) {
  if (abs_path.empty() || abs_path.front() != '/')
    throw std::invalid_argument("media path is not absolute: " + abs_path);
  quiet_library_log();

  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  // A path that begins with "/" is always read by the file protocol.
  int rc = avformat_open_input(&raw, abs_path.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) throw AvError(abs_path + ": " + av_error_text(rc), rc);
  AvInput in(raw);
  rc = avformat_find_stream_info(in.get(), nullptr);
  if (rc < 0) throw AvError(abs_path + ": " + av_error_text(rc), rc);
  return in;
}

std::string program_path_arg(const std::string& path) {
  return "file:" + core::abspath(path);
}

std::vector<std::string> program_input_options() {
  return {"-protocol_whitelist", "file"};
}

}  // namespace engine
