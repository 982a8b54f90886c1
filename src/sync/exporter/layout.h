#pragma once
// Sequence rate and size, and the placement of every clip in whole frames on
// lanes that never hold two overlapping clips. Both timeline writers use this
// one layout, so the xmeml and the FCPXML of a wedding show the same arrangement.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/exporter/sync_result_view.h"

namespace exporter {

// A nominal rate as editors store it: whole timebase, NTSC flag (a 1000/1001
// rate of the timebase) and the real rate used for every seconds-to-frames step.
struct RateTriple {
  int64_t tb = 0;
  bool ntsc = false;
  double real = 0.0;
  bool operator==(const RateTriple&) const = default;
};

// 23.976 -> (24, true, 24000/1001); 25 -> (25, false, 25.0); 24.0005 -> (24, false, 24.0).
// Throws std::invalid_argument for a rate that is not a finite number of sane size.
RateTriple _real_fps(double f);

// seconds x real rate, rounded half to even. Throws std::invalid_argument when
// the value is not finite or does not fit a frame count.
int64_t to_frames(double seconds, double real);

// The caller's frame-rate choice: "auto" or "" leaves the rate to the clips
// (nullopt); any other text must be a decimal number above zero ("25",
// "23.976"). Anything else (a comma decimal mark, "0", "-25", "nan") is refused
// with std::invalid_argument, so a bad choice stops an export before any work.
std::optional<double> fixed_fps_choice(std::string_view choice);

// The sequence rate: the fixed choice when one is given; otherwise the video
// rate with the largest summed duration (first seen wins ties); 25.0 without video.
double choose_fps(const std::vector<ExportClip>& clips, std::string_view choice = "auto");
// Same for a numeric choice, which must be a finite number above zero.
double choose_fps(const std::vector<ExportClip>& clips, double choice);

// The sequence size: the (width, height) with the largest summed duration
// among clips with video (first seen wins ties); 1920 x 1080 without video.
std::pair<int, int> choose_size(const std::vector<ExportClip>& clips);

struct ClipFrames {
  int64_t start_f = 0;  // first frame on the sequence (may be negative)
  int64_t dur_f = 1;    // length in sequence frames, at least 1
};

struct LaidClip {
  const ExportClip* clip = nullptr;  // points into the view handed to build_layout
  int64_t start_f = 0;
  int64_t dur_f = 1;
};

struct Lane {
  std::string name;  // the group name, or "G (n)" when the group needs n > 1 lanes
  std::vector<LaidClip> clips;  // ascending start, none overlapping the one before
};

// The layout refers to the view's clips: it must not outlive the view.
struct TrackLayout {
  std::vector<Lane> lanes;  // video groups first, then audio-only groups, each by lower-case name
  int64_t total = 1;        // end frame of the latest-ending clip; 1 without clips
  RateTriple rate;          // _real_fps of the sequence rate
  std::map<int, ClipFrames> frames;  // clip id -> its frames, for callers that report seconds
};

// Lays out every clip of the job at the nominal rate `fps`. The job is only
// read. Throws std::invalid_argument for a clip without a position, a
// duplicate clip id, or a position or duration that is not a finite number.
TrackLayout build_layout(const SyncResultView& job, double fps);

}  // namespace exporter
