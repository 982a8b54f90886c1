#pragma once
// The xmeml (version 4) timeline that Premiere Pro and other editors import:
// one sequence, one video track per lane holding picture and one (mono) or two
// (stereo pair) audio tracks per lane holding sound, the items of each clip
// linked, unplaced clips labelled and marked at the end.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "sync/exporter/layout.h"
#include "sync/exporter/markers.h"
#include "sync/exporter/sync_result_view.h"

namespace exporter {

// One placement of a clip on a track.
struct ClipItemRef {
  std::string id;     // "clipitem-N", numbered without gaps over the document
  std::string media;  // "video" or "audio"
  int track = 0;      // track number among the tracks of its media kind, from 1
  int index = 0;      // position in its track, from 1
  int ch = 0;         // audio items: the source channel the track plays (1 or 2)
};

// "file://localhost" and the percent-encoded absolute path.
std::string path_url(const std::string& p);

// The state of one xmeml document while it is built: the sequence rate, the
// numbered items of every clip and the file elements already written in full.
class XmemlDocument {
 public:
  XmemlDocument(const SyncResultView& job, RateTriple seq_rate,
                const ClipMarkers& marcadores_clip);

  // <rate> for the nominal rate f, or for the sequence rate without f.
  pugi::xml_node rate(pugi::xml_node parent, std::optional<double> f = std::nullopt) const;
  // <timecode> starting at zero, its rate chosen as in rate().
  void tc(pugi::xml_node parent, std::optional<double> f = std::nullopt) const;
  // <file id="file-(id+1)">: in full the first time in this document, bare afterwards.
  void file_el(pugi::xml_node parent, const ExportClip& c);
  // One <clipitem> of a laid-out clip for its numbered placement.
  void clipitem(pugi::xml_node track_el, const LaidClip& c, const ClipItemRef& it);
  // The clip's first item with that media kind and track number, or nullptr.
  const ClipItemRef* find_item(const ExportClip& c, std::string_view media, int track) const;

  // Clip id -> its items in numbering order (video first, then audio by track).
  std::map<int, std::vector<ClipItemRef>> items;
  std::set<std::string> file_written;

 private:
  const SyncResultView& job_;
  RateTriple seq_;
  const ClipMarkers& marcadores_clip_;
};

struct LaneSummary {
  std::string name;
  std::vector<int> ids;  // the lane's clips in lane order
};

// What a written xmeml timeline holds, for the caller's result record.
struct ExportSummary {
  double fps = 25.0;          // the chosen sequence rate
  std::string fps_label;      // "25", "29.97", "23.976"
  int width = 1920;
  int height = 1080;
  int64_t frames = 1;         // sequence length in frames
  int video_tracks = 0;
  int audio_tracks = 0;       // a stereo pair counts 2
  std::vector<LaneSummary> lanes;
  // Clip id -> start and length in sequence frames, as written. The job's own
  // records are never touched, so callers that report seconds read them here.
  std::map<int, ClipFrames> clip_frames;
};

// Writes the timeline to out_path (through a temporary file renamed into
// place, so a failure leaves any earlier file whole). `fps_choice` is "auto"
// or a fixed rate; a bad choice throws std::invalid_argument before any work.
// An empty seq_name gives the folder's base name followed by " (Velmorante)".
ExportSummary write_premiere_xml(const SyncResultView& job, const std::string& out_path,
                                 std::string_view fps_choice = "auto",
                                 const std::string& seq_name = {},
                                 const Markers& marcadores = {},
                                 const ClipMarkers& marcadores_clip = {});

// The xmeml document text without touching the disk (what write_premiere_xml writes).
std::string premiere_xml_text(const SyncResultView& job, std::string_view fps_choice,
                              const std::string& seq_name, const Markers& marcadores,
                              const ClipMarkers& marcadores_clip, ExportSummary* summary);

// The sequence name used when the caller gives none.
std::string default_sequence_name(const SyncResultView& job);

}  // namespace exporter
