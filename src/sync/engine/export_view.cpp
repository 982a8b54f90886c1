#include "sync/engine/export_view.h"

namespace engine {

exporter::SyncResultView view_of(const SyncResult& r) {
  exporter::SyncResultView v;
  v.clips.reserve(r.clips.size());
  for (const auto& c : r.clips) {
    exporter::ExportClip e;
    e.id = c.id;
    e.name = c.name;
    e.rel = c.rel;
    e.path = c.path;
    e.group = c.group;
    e.duration = c.duration;
    if (c.video)
      e.video = exporter::ExportVideo{static_cast<int>(c.video->width), static_cast<int>(c.video->height),
                                      c.video->fps};
    if (c.audio) e.audio = exporter::ExportAudio{static_cast<int>(c.audio->channels), static_cast<int>(c.audio->rate)};
    v.clips.push_back(std::move(e));
  }
  v.positions = r.positions;
  v.synced = r.synced;
  v.approx = r.approx;
  v.conf = r.conf;
  v.unsynced_start = r.unsynced_start;
  v.folder = r.folder;
  return v;
}

}  // namespace engine
