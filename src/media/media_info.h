#pragma once
// The media-info record of a file and the two ways of making it.
#include <cstdint>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/pytext.h"

extern "C" {
struct AVStream;
}

namespace media {

// The first picture stream that is not cover art.
struct VideoInfo {
  int64_t width = 0;   // pixels
  int64_t height = 0;  // pixels
  double fps = 25.0;   // snapped to a standard rate when near one
  std::string codec;   // short codec name; may be empty
  bool operator==(const VideoInfo&) const = default;
};

// The first sound stream.
struct AudioInfo {
  int64_t channels = 1;
  int64_t rate = 48000;  // samples per second
  std::string codec;
  bool operator==(const AudioInfo&) const = default;
};

struct MediaInfo {
  double duration = 0.0;  // seconds; 0.0 when the file gives none
  std::optional<VideoInfo> video;
  std::optional<AudioInfo> audio;
  std::string created;  // container tag "creation_time", as stored
  std::string make;     // maker of the recording device
  std::string fecha;    // container tag "date", as stored
  bool operator==(const MediaInfo&) const = default;
};

// The record as a JSON object with the keys in their fixed order:
// duration, video {width, height, fps, codec}, audio {channels, rate, codec},
// created, make, fecha (video/audio null when absent).
core::json to_json(const MediaInfo& m);

// Probes a media file: through the FFmpeg libraries when HAVE_AV(), else
// through the ffprobe program (ffprobe is its path, unused by the libraries).
// None when the file cannot be read; never throws for a bad file.
std::optional<MediaInfo> probe(const std::optional<std::string>& ffprobe,
                               const std::string& path);

// probe for a file that has to be read: a file that cannot be throws the
// AvError that says why (empty, damaged, gone, no permission, not answering),
// and media::Cancelled when `cancel` fired. The libraries open the file
// once: a file that stopped answering is waited for once, not twice.
MediaInfo probe_or_throw(const std::optional<std::string>& ffprobe, const std::string& path,
                         const core::CancelToken* cancel = nullptr);

// The longest the sound of `path` can last by the file's bytes: every byte
// taken for an uncompressed sample of `a`'s format. None for compressed
// sound (or a format without a fixed sample size), which no byte count
// bounds. A header may claim any length (an RF64 "ds64" chunk any number of
// bytes); what the file holds cannot lie.
std::optional<double> seconds_the_bytes_hold(const std::string& path, const AudioInfo& a);

// A sound-only file's duration no longer than its bytes can hold (both back
// ends of the probe). With a picture the bytes are shared, and a long video
// with a short uncompressed sound would be cut: files with video are left
// as they are.
void bound_duration_by_bytes(MediaInfo& m, const std::string& path);

// Library back end; prints one error report to stderr on failure.
std::optional<MediaInfo> _probe_av(const std::string& path);
// Program back end; silent on failure. The run is limited to 180 s.
std::optional<MediaInfo> _probe_cli(const std::optional<std::string>& ffprobe,
                                    const std::string& path);

// Whether a picture stream of an open container is cover art (an attached
// picture, any picture of a sound-only file, or a one-frame still image).
bool _es_caratula(const AVStream* st, const std::string& path);

// Time limit of an ffprobe run, seconds.
inline constexpr double PROBE_TIMEOUT_S = 180.0;

// Lower-cased extension of the last path component, dot included, with the
// rules of os.path.splitext ("" when none).
std::string lower_ext(const std::string& path);

// Text with every byte sequence that is not valid UTF-8 dropped.
std::string utf8_drop_invalid(std::string_view s);

}  // namespace media
