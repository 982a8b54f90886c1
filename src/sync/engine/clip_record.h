#pragma once
// What a synchronisation job knows about each media file (the clip record),
// the accepted sound matches between clips (edges) and the outcome of a run
// (the sync result). Records are typed; keys that only some stages set are
// optional and read with a default (absent counts as none or false).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/pytext.h"
#include "media/audio_reader.h"
#include "media/media_files.h"
#include "media/media_info.h"
#include "sync/align/compare.h"
#include "sync/align/fingerprint.h"

namespace engine {

struct ClipRecord {
  // Set by the scan.
  std::string path;                   // as listed in the sources
  std::string name;                   // last component of path
  std::optional<std::string> device;  // device name of the source group
  bool is_explicit = false;           // device is set
  std::string rel;                    // path relative to the job's base folder
  double duration = 0.0;              // seconds, > 0
  std::optional<media::VideoInfo> video;  // picture, none for a sound-only file
  std::optional<media::AudioInfo> audio;  // sound, none for a silent file
  std::string created;                // container creation time, "" when absent
  std::string fecha;                  // container date tag
  std::string make;                   // camera make tag
  std::string group;                  // device label
  int id = 0;                         // index in the job's clips
  std::optional<double> ts;           // camera time, seconds since the epoch

  // Set by the analysis; dropped by the clean-up.
  std::shared_ptr<const media::AudioReader> raw;  // null: none
  std::optional<align::Fingerprint> fp;
  std::optional<double> adur;         // seconds of analysis audio (only with fp)
  bool danado = false;                // damaged or cut short
  int64_t no_numeros = 0;             // seconds whose samples were not all numbers

  // Set by the drift correction on a recorder switched to its corrected copy.
  std::optional<std::string> orig_name;
  std::optional<std::string> orig_path;
  bool corrected = false;
  std::optional<double> k;

  // Keys in the order the stages set them; absent optional keys are left out
  // (danado and corrected only when true). Analysis audio and fingerprint are
  // working data, not results: they are left out.
  core::json to_json() const;
};

// An accepted match: clip a's id < clip b's id; r.off is b's start minus a's.
struct Edge {
  int a = 0;
  int b = 0;
  align::MatchResult r;
  core::json to_json() const;  // [a, b, {match}]
};

// The outcome of a finished job, as its readers take it.
struct SyncResult {
  std::vector<ClipRecord> clips;
  std::map<int, double> positions;
  std::set<int> synced;
  std::set<int> approx;
  std::map<int, double> conf;
  std::vector<std::string> warnings;
  int n_unsynced = 0;
  std::optional<double> unsynced_start;
  std::vector<Edge> edges;
  std::vector<std::pair<std::string, std::string>> duplicados;
  std::vector<core::json> drift_info;
  std::string folder;
  std::string fps_choice;
  // Groups whose clips sound at the same time (SyncJob::grupos_mezclados).
  std::vector<std::string> grupos_mezclados;

  // Map keys (clip ids) become decimal texts; sets become sorted id lists.
  core::json to_json() const;
};

}  // namespace engine
