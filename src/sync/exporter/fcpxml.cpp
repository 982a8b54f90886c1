/*
 * Builds an FCPXML document in memory from the placed clips of a job and saves it. fcpxml_text
 * picks the rate and size, has build_layout place the clips, then fills the resources with formats
 * and one asset per clip. After that it hangs the lanes on a single gap as connected clips. Clips
 * refer to assets by id, and video assets to formats, so the resources must be filled before the
 * lanes are walked.
 */
#include "sync/exporter/fcpxml.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

#include "core/numeric.h"
#include "core/paths.h"
#include "sync/exporter/layout.h"
#include "sync/exporter/url.h"
#include "sync/exporter/xmeml.h"
#include "sync/exporter/xml_text.h"

namespace exporter {

namespace {

std::string num(int64_t v) { return std::to_string(v); }

void set_attr(pugi::xml_node el, const char* name, const std::string& value) {
  el.append_attribute(name).set_value(value.c_str());
}

void add_marker(pugi::xml_node parent, int64_t f, FrameDuration fd, const Marker& m) {
  pugi::xml_node el = add_el(parent, "marker");
  set_attr(el, "start", _t(f, fd));
  set_attr(el, "duration", _t(1, fd));
  set_attr(el, "value", m.name);
  if (!m.comment.empty()) set_attr(el, "note", m.comment);
}

// Formats of one document: ids "r1", "r2", ... by (width, height, rate to
// three decimals), each element appended to resources on first use.
class Formats {
 public:
  Formats(pugi::xml_node resources, double seq_fps) : resources_(resources), seq_fps_(seq_fps) {}

  // The rate is rounded only for the lookup, so 23.976 and 24000/1001 share one format, whose
  // frameDuration comes from the rate seen first. A rate of 0 stands for the sequence rate.
  std::string fmt_id(int w, int h, double f) {
    double r = f != 0.0 ? f : seq_fps_;
    auto key = std::make_tuple(w, h, core::round_to(r, 3));
    auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    std::string id = "r" + std::to_string(ids_.size() + 1);
    pugi::xml_node el = add_el(resources_, "format");
    set_attr(el, "id", id);
    set_attr(el, "frameDuration", _t(1, _fd(r)));
    set_attr(el, "width", num(w));
    set_attr(el, "height", num(h));
    ids_.emplace(key, id);
    return id;
  }

 private:
  pugi::xml_node resources_;
  double seq_fps_;
  std::map<std::tuple<int, int, double>, std::string> ids_;
};

}  // namespace

// 29.97 has timebase 30 and gives 1001/30000; 25 gives 100/2500.
FrameDuration _fd(double fps) {
  RateTriple r = _real_fps(fps);
  return r.ntsc ? FrameDuration{1001, r.tb * 1000} : FrameDuration{100, r.tb * 100};
}

// The fraction is reduced, never rounded: with 100/2500 per frame, 50 frames give 5000/2500 and so
// 2s, while one frame gives 1/25s. std::gcd returns no negative value, so the sign stays in the
// numerator.
std::string _t(int64_t frames, FrameDuration fd) {
  int64_t n = frames * fd.first;
  int64_t d = fd.second;
  if (n == 0) return "0s";
  int64_t g = std::gcd(n, d);
  n /= g;
  d /= g;
  if (d < 0) {
    n = -n;
    d = -d;
  }
  if (d == 1) return num(n) + "s";
  return num(n) + "/" + num(d) + "s";
}

std::string file_url(const std::string& p) { return "file://" + encoded_abs_path(p); }

std::string fcpxml_text(const SyncResultView& job, std::string_view fps_choice,
                        const std::string& seq_name, const Markers& marcadores,
                        const ClipMarkers& marcadores_clip, FcpxmlSummary* summary) {
  const double fps = choose_fps(job.clips, fps_choice);
  const auto [width, height] = choose_size(job.clips);
  // Throws on duplicate ids or missing positions before any XML exists, so the id lookups further
  // down can rely on one asset per clip.
  const TrackLayout layout = build_layout(job, fps);
  const FrameDuration fd = _fd(fps);
  const double real = layout.rate.real;
  const std::string name = seq_name.empty() ? default_sequence_name(job) : seq_name;

  pugi::xml_document tree;
  pugi::xml_node root = add_el(tree, "fcpxml");
  set_attr(root, "version", "1.9");
  pugi::xml_node resources = add_el(root, "resources");
  Formats formats(resources, fps);
  // This must be the first format asked for, because the sequence refers to it below by the
  // literal id r1.
  formats.fmt_id(width, height, fps);

  std::map<int, std::string> assets;
  // Asset ids count up from r101, apart from the format ids that count up from r1, because both
  // share the document's ids.
  int n_res = 100;
  for (const auto& c : job.clips) {
    std::string id = "r" + std::to_string(++n_res);
    std::string fmt;
    if (c.video) {
      // A width or height of 0 falls back to the sequence's, each on its own.
      fmt = formats.fmt_id(c.video->width ? c.video->width : width,
                           c.video->height ? c.video->height : height, c.video->fps);
    }
    pugi::xml_node a = add_el(resources, "asset");
    set_attr(a, "id", id);
    set_attr(a, "name", c.name);
    set_attr(a, "start", "0s");
    // Asset lengths keep the 48000 denominator: it is the audio sample clock.
    set_attr(a, "duration", num(to_frames(c.duration, 48000.0)) + "/48000s");
    set_attr(a, "hasVideo", c.video ? "1" : "0");
    set_attr(a, "hasAudio", c.audio ? "1" : "0");
    if (c.video) {
      set_attr(a, "format", fmt);
      set_attr(a, "videoSources", "1");
    }
    if (c.audio) {
      set_attr(a, "audioSources", "1");
      int ch = c.audio->channels > 0 ? std::min(c.audio->channels, 24) : 2;
      set_attr(a, "audioChannels", num(ch));
      set_attr(a, "audioRate", num(c.audio->rate > 0 ? c.audio->rate : 48000));
    }
    pugi::xml_node rep = add_el(a, "media-rep");
    set_attr(rep, "kind", "original-media");
    set_attr(rep, "src", file_url(c.path));
    assets[c.id] = id;
  }

  pugi::xml_node event = add_el(add_el(root, "library"), "event");
  set_attr(event, "name", name);
  pugi::xml_node project = add_el(event, "project");
  set_attr(project, "name", name);
  pugi::xml_node sequence = add_el(project, "sequence");
  set_attr(sequence, "format", "r1");
  set_attr(sequence, "duration", _t(layout.total, fd));
  set_attr(sequence, "tcStart", "0s");
  set_attr(sequence, "tcFormat", "NDF");
  set_attr(sequence, "audioLayout", "stereo");
  set_attr(sequence, "audioRate", "48k");
  pugi::xml_node gap = add_el(add_el(sequence, "spine"), "gap");
  set_attr(gap, "name", "Velmorante");
  set_attr(gap, "offset", "0s");
  set_attr(gap, "start", "0s");
  set_attr(gap, "duration", _t(layout.total, fd));

  int up = 0, down = 0;
  for (const auto& lane : layout.lanes) {
    // One clip with video puts the whole lane above the storyline. Lanes above are numbered 1, 2
    // and so on, lanes below -1, -2 and so on, so an audio-only lane goes below even when its
    // group has video in another lane.
    bool video_lane = std::any_of(lane.clips.begin(), lane.clips.end(),
                                  [](const LaidClip& lc) { return lc.clip->video.has_value(); });
    int number = video_lane ? ++up : -(++down);
    for (const auto& lc : lane.clips) {
      const ExportClip& c = *lc.clip;
      pugi::xml_node ac = add_el(gap, "asset-clip");
      set_attr(ac, "ref", assets.at(c.id));
      set_attr(ac, "lane", num(number));
      set_attr(ac, "name", c.name);
      set_attr(ac, "offset", _t(lc.start_f, fd));
      set_attr(ac, "start", "0s");
      set_attr(ac, "duration", _t(lc.dur_f, fd));
      if (!c.video) set_attr(ac, "audioRole", "dialogue");
      // The note goes before the markers: the FCPXML grammar puts it first in
      // a clip, and editors refuse the whole file otherwise.
      if (!job.synced.count(c.id)) {
        // Tested first, so approx matters only for clips that count as synced.
        add_el(ac, "note", "SIN SINCRONIZAR");
      } else if (job.approx.count(c.id)) {
        add_el(ac, "note", "Colocado por la hora de la cámara (aprox. ±1 s)");
      }
      auto mk = marcadores_clip.find(c.id);
      if (mk != marcadores_clip.end()) {
        for (const auto& m : mk->second) {
          // Clip markers count from the clip's own start, so the clip's offset is not added. The
          // end is exclusive: in a clip of 250 frames at 25 fps, 9.96 s is frame 249 and stays,
          // while 10 s is frame 250 and is dropped.
          int64_t f = to_frames(m.seconds, real);
          if (f >= 0 && f < lc.dur_f) add_marker(ac, f, fd, m);
        }
      }
    }
  }

  if (job.unsynced_start && !job.positions.empty()) {
    add_marker(gap, to_frames(*job.unsynced_start, real), fd, Marker{0.0, "SIN SINCRONIZAR", ""});
  }
  for (const auto& m : marcadores) {
    // Sequence markers follow the same rule against the total length.
    int64_t f = to_frames(m.seconds, real);
    if (f >= 0 && f < layout.total) add_marker(gap, f, fd, m);
  }

  if (summary) {
    summary->fps = fps;
    summary->lanes_video = up;
    summary->lanes_audio = down;
  }
  return xml_document_text(root, "fcpxml");
}

FcpxmlSummary write_fcpxml(const SyncResultView& job, const std::string& out_path,
                           std::string_view fps_choice, const std::string& seq_name,
                           const Markers& marcadores, const ClipMarkers& marcadores_clip) {
  FcpxmlSummary summary;
  // The text is complete before the file is touched, so an exception while building it leaves
  // out_path as it was.
  std::string text =
      fcpxml_text(job, fps_choice, seq_name, marcadores, marcadores_clip, &summary);
  core::write_file_atomic(out_path, text);
  return summary;
}

}  // namespace exporter
