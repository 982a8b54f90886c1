// First stage: every listed file probed on the pool, unreadable ones left out
// (and named in a warning later), each kept clip given its device label, id
// and camera time. Results are taken in list order, so the same sources
// always give the same clips whatever the thread timing.
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/pytext.h"
#include "media/media_files.h"
#include "media/media_info.h"
#include "media/rates.h"
#include "media/tools.h"
#include "sync/engine/syncjob.h"
#include "sync/engine/syncjob_pool.h"

namespace engine {

namespace {

// The first n code points of UTF-8 text.
std::string first_codepoints(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string upper_ascii(std::string s) {
  for (auto& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

std::string last_line_trimmed(const std::string& report) {
  std::string t = core::py_strip(report);
  std::size_t nl = t.find_last_of('\n');
  std::string last = nl == std::string::npos ? t : t.substr(nl + 1);
  return core::py_strip(last);
}

}  // namespace

std::string _group_label(const ClipRecord& c) {
  if (c.is_explicit && c.device) return *c.device;
  return _kind_label(c);
}

std::string _kind_label(const ClipRecord& c) {
  if (c.video) {
    std::string cam = c.make.empty() ? std::string("Cámara") : c.make;
    cam = first_codepoints(core::py_strip(cam), 20);
    return cam + " " + std::to_string(c.video->width) + "x" + std::to_string(c.video->height) +
           " " + media::fps_label(c.video->fps) + "p";
  }
  std::string ext = upper_ascii(core::splitext(c.name).second);
  std::size_t k = ext.find_first_not_of('.');
  ext = k == std::string::npos ? "" : ext.substr(k);
  return "Audio " + ext;
}

std::vector<ClipRecord>& SyncJob::scan() {
  if (!media::tools_ok(ffmpeg, ffprobe)) {
    if (media::COMPILADO()) {
      std::string det = last_line_trimmed(media::AV_ERROR());
      if (det.empty()) det = "desconocido";
      throw std::runtime_error(
          "Velmorante no ha podido cargar su lector de vídeo. Reinstala la app. (Detalle: " + det +
          ")");
    }
    throw std::runtime_error("No encuentro ffmpeg. Ejecuta \"Instalar requisitos\" primero.");
  }
  media::SourcesList srcs = sources ? *sources : media::list_sources(folder);

  std::vector<ClipRecord> cand;
  for (const auto& g : srcs) {
    for (const auto& p : g.paths) {
      ClipRecord r;
      r.path = p;
      r.name = core::basename(p);
      r.device = g.device;
      r.is_explicit = g.device.has_value();
      r.rel = _relpath(p, folder);
      cand.push_back(std::move(r));
    }
  }
  if (cand.empty()) throw std::runtime_error("No hay vídeos ni audios que pueda leer.");

  const std::size_t n = cand.size();
  _p("scan", 0.0, "Leyendo " + std::to_string(n) + " archivos\u2026");
  std::mutex lock;
  std::size_t counter = 0;
  std::function<std::optional<media::MediaInfo>(std::size_t)> work = [&](std::size_t i) {
    _check();
    auto info = media::probe(ffprobe, cand[i].path);
    std::lock_guard<std::mutex> g(lock);
    ++counter;
    _p("scan", static_cast<double>(counter) / static_cast<double>(n),
       "Leyendo archivos (" + std::to_string(counter) + "/" + std::to_string(n) + ")");
    return info;
  };
  auto infos = syncjob_pool::run_ordered<std::optional<media::MediaInfo>>(n, workers, work);

  std::vector<ClipRecord> kept;
  std::vector<std::string> left_out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& info = infos[i];
    if (!info || !(info->duration > 0.0)) {
      left_out.push_back(cand[i].path);
      continue;
    }
    ClipRecord r = std::move(cand[i]);
    r.duration = info->duration;
    r.video = info->video;
    r.audio = info->audio;
    r.created = info->created;
    r.fecha = info->fecha;
    r.make = info->make;
    kept.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept[i].group = _group_label(kept[i]);
    kept[i].id = static_cast<int>(i);
    kept[i].ts = kept[i].created.empty() ? std::nullopt : media::parse_ts(kept[i].created);
  }
  duplicados = _duplicados(kept);
  omitted = std::move(left_out);
  clips = std::move(kept);
  return *clips;
}

}  // namespace engine
