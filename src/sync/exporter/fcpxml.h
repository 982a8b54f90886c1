#pragma once
// The FCPXML 1.9 timeline (Final Cut Pro 10.6 and later, DaVinci Resolve): one
// gap on the storyline spanning the wedding, camera lanes above it, audio-only
// lanes below it, every time an exact multiple of the sequence frame.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sync/exporter/markers.h"
#include "sync/exporter/sync_result_view.h"

namespace exporter {

// One frame in seconds as an exact fraction: (1001, tb*1000) at an NTSC rate,
// else (100, tb*100).
using FrameDuration = std::pair<int64_t, int64_t>;
FrameDuration _fd(double fps);

// Rational time text of a whole number of frames: "0s", "12s" or "899899/15000s"
// (reduced). 64-bit throughout: long timelines outgrow 32 bits.
std::string _t(int64_t frames, FrameDuration fd);

// "file://" and the percent-encoded absolute path.
std::string file_url(const std::string& p);

struct FcpxmlSummary {
  double fps = 25.0;    // the chosen sequence rate
  int lanes_video = 0;  // lanes above the storyline
  int lanes_audio = 0;  // lanes below it
};

// Writes the document to out_path through a temporary file renamed into place.
// A bad fps_choice throws std::invalid_argument before any work; an empty
// seq_name gives the folder's base name followed by " (Velmorante)".
FcpxmlSummary write_fcpxml(const SyncResultView& job, const std::string& out_path,
                           std::string_view fps_choice = "auto",
                           const std::string& seq_name = {}, const Markers& marcadores = {},
                           const ClipMarkers& marcadores_clip = {});

// The document text that write_fcpxml writes.
std::string fcpxml_text(const SyncResultView& job, std::string_view fps_choice,
                        const std::string& seq_name, const Markers& marcadores,
                        const ClipMarkers& marcadores_clip, FcpxmlSummary* summary);

}  // namespace exporter
