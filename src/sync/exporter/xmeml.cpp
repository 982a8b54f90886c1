#include "sync/exporter/xmeml.h"

#include <algorithm>
#include <stdexcept>

#include "core/paths.h"
#include "media/rates.h"
#include "sync/exporter/url.h"
#include "sync/exporter/xml_text.h"

namespace exporter {

namespace {

std::string num(int64_t v) { return std::to_string(v); }

void add_marker(pugi::xml_node parent, const std::string& name, const std::string& comment,
                int64_t in) {
  pugi::xml_node m = add_el(parent, "marker");
  add_el(m, "name", name);
  add_el(m, "comment", comment);
  add_el(m, "in", num(in));
  add_el(m, "out", "-1");
}

enum class Role { mono, left, right };

struct VideoTrack {
  std::vector<const LaidClip*> clips;
};

struct AudioEntry {
  const LaidClip* clip;
  int ch;
};

struct AudioTrack {
  Role role;
  std::vector<AudioEntry> clips;
};

}  // namespace

std::string path_url(const std::string& p) { return "file://localhost" + encoded_abs_path(p); }

std::string default_sequence_name(const SyncResultView& job) {
  return core::basename(job.folder) + " (Velmorante)";
}

XmemlDocument::XmemlDocument(const SyncResultView& job, RateTriple seq_rate,
                             const ClipMarkers& marcadores_clip)
    : job_(job), seq_(seq_rate), marcadores_clip_(marcadores_clip) {}

pugi::xml_node XmemlDocument::rate(pugi::xml_node parent, std::optional<double> f) const {
  RateTriple r = f ? _real_fps(*f) : seq_;
  pugi::xml_node el = add_el(parent, "rate");
  add_el(el, "timebase", num(r.tb));
  add_el(el, "ntsc", r.ntsc ? "TRUE" : "FALSE");
  return el;
}

void XmemlDocument::tc(pugi::xml_node parent, std::optional<double> f) const {
  pugi::xml_node el = add_el(parent, "timecode");
  rate(el, f);
  add_el(el, "string", "00:00:00:00");
  add_el(el, "frame", "0");
  add_el(el, "displayformat", "NDF");
}

void XmemlDocument::file_el(pugi::xml_node parent, const ExportClip& c) {
  std::string fid = "file-" + num(static_cast<int64_t>(c.id) + 1);
  pugi::xml_node el = add_el(parent, "file");
  el.append_attribute("id").set_value(fid.c_str());
  if (!file_written.insert(fid).second) return;

  std::optional<double> own = c.video ? std::optional<double>(c.video->fps) : std::nullopt;
  double real = own ? _real_fps(*own).real : seq_.real;
  add_el(el, "name", c.name);
  add_el(el, "pathurl", path_url(c.path));
  rate(el, own);
  add_el(el, "duration", num(std::max<int64_t>(1, to_frames(c.duration, real))));
  tc(el, own);
  pugi::xml_node media = add_el(el, "media");
  if (c.video) {
    pugi::xml_node sc = add_el(add_el(media, "video"), "samplecharacteristics");
    rate(sc, c.video->fps);
    add_el(sc, "width", num(c.video->width));
    add_el(sc, "height", num(c.video->height));
    add_el(sc, "anamorphic", "FALSE");
    add_el(sc, "pixelaspectratio", "square");
    add_el(sc, "fielddominance", "none");
  }
  if (c.audio) {
    pugi::xml_node a = add_el(media, "audio");
    pugi::xml_node sc = add_el(a, "samplecharacteristics");
    add_el(sc, "depth", "16");
    add_el(sc, "samplerate", num(c.audio->rate));
    add_el(a, "channelcount", num(c.audio->channels));
  }
}

void XmemlDocument::clipitem(pugi::xml_node track_el, const LaidClip& lc, const ClipItemRef& it) {
  const ExportClip& c = *lc.clip;
  pugi::xml_node el = add_el(track_el, "clipitem");
  el.append_attribute("id").set_value(it.id.c_str());
  add_el(el, "name", c.name);
  add_el(el, "enabled", "TRUE");
  add_el(el, "duration", num(lc.dur_f));
  rate(el);
  add_el(el, "start", num(lc.start_f));
  add_el(el, "end", num(lc.start_f + lc.dur_f));
  add_el(el, "in", "0");
  add_el(el, "out", num(lc.dur_f));
  file_el(el, c);

  const auto& mine = items.at(c.id);
  // Markers ride on the clip's first item only, so an editor shows them once.
  auto mk = marcadores_clip_.find(c.id);
  if (mk != marcadores_clip_.end() && !mine.empty() && mine.front().id == it.id) {
    for (const auto& m : mk->second) {
      int64_t f = to_frames(m.seconds, seq_.real);
      if (f >= 0 && f < lc.dur_f) add_marker(el, m.name, m.comment, f);
    }
  }
  if (it.media == "audio") {
    pugi::xml_node st = add_el(el, "sourcetrack");
    add_el(st, "mediatype", "audio");
    add_el(st, "trackindex", num(it.ch));
  }
  if (mine.size() >= 2) {
    for (const auto& other : mine) {
      pugi::xml_node link = add_el(el, "link");
      add_el(link, "linkclipref", other.id);
      add_el(link, "mediatype", other.media);
      add_el(link, "trackindex", num(other.track));
      add_el(link, "clipindex", num(other.index));
    }
  }
  if (!job_.synced.count(c.id)) {
    add_el(add_el(el, "labels"), "label2", "Mango");
  } else if (job_.approx.count(c.id)) {
    add_el(add_el(el, "labels"), "label2", "Lavender");
  }
}

const ClipItemRef* XmemlDocument::find_item(const ExportClip& c, std::string_view media,
                                            int track) const {
  auto it = items.find(c.id);
  if (it == items.end()) return nullptr;
  for (const auto& ref : it->second) {
    if (ref.media == media && ref.track == track) return &ref;
  }
  return nullptr;
}

std::string premiere_xml_text(const SyncResultView& job, std::string_view fps_choice,
                              const std::string& seq_name, const Markers& marcadores,
                              const ClipMarkers& marcadores_clip, ExportSummary* summary) {
  const double fps = choose_fps(job.clips, fps_choice);
  const auto [width, height] = choose_size(job.clips);
  const TrackLayout layout = build_layout(job, fps);
  const RateTriple& seq = layout.rate;
  const std::string name = seq_name.empty() ? default_sequence_name(job) : seq_name;

  // Track plan: a video track per lane with picture; one audio track per lane
  // with sound, or a left/right pair when any of its clips has two or more channels.
  std::vector<VideoTrack> vtracks;
  std::vector<AudioTrack> atracks;
  for (const auto& lane : layout.lanes) {
    VideoTrack v;
    std::vector<const LaidClip*> with_audio;
    int max_ch = 0;
    for (const auto& lc : lane.clips) {
      if (lc.clip->video) v.clips.push_back(&lc);
      if (lc.clip->audio) {
        with_audio.push_back(&lc);
        max_ch = std::max(max_ch, lc.clip->audio->channels);
      }
    }
    if (!v.clips.empty()) vtracks.push_back(std::move(v));
    if (with_audio.empty()) continue;
    if (max_ch >= 2) {
      AudioTrack left{Role::left, {}}, right{Role::right, {}};
      for (const LaidClip* lc : with_audio) {
        left.clips.push_back({lc, 1});
        right.clips.push_back({lc, std::min(2, lc->clip->audio->channels)});
      }
      atracks.push_back(std::move(left));
      atracks.push_back(std::move(right));
    } else {
      AudioTrack mono{Role::mono, {}};
      for (const LaidClip* lc : with_audio) mono.clips.push_back({lc, 1});
      atracks.push_back(std::move(mono));
    }
  }

  XmemlDocument doc(job, seq, marcadores_clip);
  int counter = 0;
  for (std::size_t t = 0; t < vtracks.size(); ++t) {
    for (std::size_t i = 0; i < vtracks[t].clips.size(); ++i) {
      ClipItemRef ref{"clipitem-" + std::to_string(++counter), "video", static_cast<int>(t + 1),
                      static_cast<int>(i + 1), 0};
      doc.items[vtracks[t].clips[i]->clip->id].push_back(std::move(ref));
    }
  }
  for (std::size_t t = 0; t < atracks.size(); ++t) {
    for (std::size_t i = 0; i < atracks[t].clips.size(); ++i) {
      const AudioEntry& e = atracks[t].clips[i];
      ClipItemRef ref{"clipitem-" + std::to_string(++counter), "audio", static_cast<int>(t + 1),
                      static_cast<int>(i + 1), e.ch};
      doc.items[e.clip->clip->id].push_back(std::move(ref));
    }
  }

  pugi::xml_document tree;
  pugi::xml_node root = add_el(tree, "xmeml");
  root.append_attribute("version").set_value("4");
  pugi::xml_node sq = add_el(root, "sequence");
  sq.append_attribute("id").set_value("sequence-1");
  add_el(sq, "name", name);
  add_el(sq, "duration", num(layout.total));
  doc.rate(sq);
  doc.tc(sq);
  pugi::xml_node media = add_el(sq, "media");

  pugi::xml_node video = add_el(media, "video");
  {
    pugi::xml_node sc = add_el(add_el(video, "format"), "samplecharacteristics");
    doc.rate(sc);
    add_el(sc, "width", num(width));
    add_el(sc, "height", num(height));
    add_el(sc, "anamorphic", "FALSE");
    add_el(sc, "pixelaspectratio", "square");
    add_el(sc, "fielddominance", "none");
  }
  for (std::size_t t = 0; t < vtracks.size(); ++t) {
    pugi::xml_node tr = add_el(video, "track");
    for (const LaidClip* lc : vtracks[t].clips) {
      doc.clipitem(tr, *lc, *doc.find_item(*lc->clip, "video", static_cast<int>(t + 1)));
    }
    add_el(tr, "enabled", "TRUE");
    add_el(tr, "locked", "FALSE");
  }

  pugi::xml_node audio = add_el(media, "audio");
  add_el(audio, "numOutputChannels", "2");
  {
    pugi::xml_node sc = add_el(add_el(audio, "format"), "samplecharacteristics");
    add_el(sc, "depth", "16");
    add_el(sc, "samplerate", "48000");
  }
  for (std::size_t t = 0; t < atracks.size(); ++t) {
    pugi::xml_node tr = add_el(audio, "track");
    for (const AudioEntry& e : atracks[t].clips) {
      doc.clipitem(tr, *e.clip, *doc.find_item(*e.clip->clip, "audio", static_cast<int>(t + 1)));
    }
    add_el(tr, "enabled", "TRUE");
    add_el(tr, "locked", "FALSE");
    add_el(tr, "outputchannelindex", atracks[t].role == Role::right ? "2" : "1");
  }

  if (job.unsynced_start && !job.positions.empty()) {
    add_marker(sq, "SIN SINCRONIZAR",
               "A partir de aquí van los clips que Velmorante no ha podido sincronizar.",
               to_frames(*job.unsynced_start, seq.real));
  }
  for (const auto& m : marcadores) {
    add_marker(sq, m.name, m.comment, to_frames(m.seconds, seq.real));
  }

  if (summary) {
    summary->fps = fps;
    summary->fps_label = media::fps_label(fps);
    summary->width = width;
    summary->height = height;
    summary->frames = layout.total;
    summary->video_tracks = static_cast<int>(vtracks.size());
    summary->audio_tracks = static_cast<int>(atracks.size());
    summary->lanes.clear();
    for (const auto& lane : layout.lanes) {
      LaneSummary ls{lane.name, {}};
      for (const auto& lc : lane.clips) ls.ids.push_back(lc.clip->id);
      summary->lanes.push_back(std::move(ls));
    }
    summary->clip_frames = layout.frames;
  }
  return xml_document_text(root, "xmeml");
}

ExportSummary write_premiere_xml(const SyncResultView& job, const std::string& out_path,
                                 std::string_view fps_choice, const std::string& seq_name,
                                 const Markers& marcadores, const ClipMarkers& marcadores_clip) {
  ExportSummary summary;
  std::string text =
      premiere_xml_text(job, fps_choice, seq_name, marcadores, marcadores_clip, &summary);
  core::write_file_atomic(out_path, text);
  return summary;
}

}  // namespace exporter
