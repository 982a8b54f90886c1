#pragma once
// What the timeline and report writers read from a finished synchronisation.
// The sync job fills one of these from its own clip records; the light jobs of
// the tools (variant copies, the one-song tempo timeline, the one-file music
// analysis) build one by hand. The writers never modify it: the frame values
// they compute live in their own layout, so one view can be written many times.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace exporter {

// Picture of a media file as probed. Zero means "not given" for every field:
// a zero rate does not count when the sequence rate is chosen, and a zero size
// falls back to the sequence size in the FCPXML format of the clip.
struct ExportVideo {
  int width = 0;     // pixels
  int height = 0;    // pixels
  double fps = 0.0;  // nominal frames per second (23.976, 25.0, ...)
};

// Sound of a media file as probed. Zero means "not given": the FCPXML asset
// then declares 2 channels at 48000 Hz.
struct ExportAudio {
  int channels = 0;  // channel count
  int rate = 0;      // sample rate in Hz
};

// One media file of the wedding, as the writers need it.
struct ExportClip {
  int id = 0;                 // unique within the job; keys positions, synced, approx, conf, markers
  std::string name;           // the media file's base name, shown by editors
  std::string rel;            // path relative to `folder`; sorts clips and names report rows
  std::string path;           // the media file (made absolute when written as a URL)
  std::string group;          // device group: one camera or one recorder; clips of a group share lanes
  double duration = 0.0;      // seconds, finite
  std::optional<ExportVideo> video;  // absent for an audio-only file
  std::optional<ExportAudio> audio;  // absent for a silent file
};

struct SyncResultView {
  // Every readable media file, in scan order. Asset and file ids follow this order.
  std::vector<ExportClip> clips;
  // Clip id -> start on the common timeline in seconds (finite; may be negative).
  // Every clip needs an entry.
  std::map<int, double> positions;
  // Ids of the clips placed on the timeline, by sound or by camera time.
  // A clip outside it is marked as not synchronised.
  std::set<int> synced;
  // Ids placed by camera time only (a subset of `synced`); empty when the job
  // does not tell the two apart.
  std::set<int> approx;
  // Clip id -> confidence of the placement by sound; a missing entry reads as 0.
  // Absent on light jobs that carry no scores; the report needs it.
  std::optional<std::map<int, double>> conf;
  // Second where the clips left unplaced begin; absent when all were placed or
  // the job does not say. Marked on the timelines when `positions` is not empty.
  std::optional<double> unsynced_start;
  // The wedding's folder (absolute); its base name names the sequence when the
  // caller gives no name.
  std::string folder;
};

}  // namespace exporter
