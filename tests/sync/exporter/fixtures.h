#pragma once
// Hand-made synchronisation results for the exporter tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sync/exporter/sync_result_view.h"

namespace exporter_test {

using exporter::ExportAudio;
using exporter::ExportClip;
using exporter::ExportVideo;
using exporter::SyncResultView;

inline ExportClip video_clip(int id, const std::string& group, const std::string& rel,
                             double duration, double fps, int w = 1920, int h = 1080,
                             int channels = 2) {
  ExportClip c;
  c.id = id;
  c.name = std::filesystem::path(rel).filename().string();
  c.rel = rel;
  c.path = "/bodas/ana/" + rel;
  c.group = group;
  c.duration = duration;
  c.video = ExportVideo{w, h, fps};
  if (channels > 0) c.audio = ExportAudio{channels, 48000};
  return c;
}

inline ExportClip audio_clip(int id, const std::string& group, const std::string& rel,
                             double duration, int channels = 2, int rate = 48000) {
  ExportClip c;
  c.id = id;
  c.name = std::filesystem::path(rel).filename().string();
  c.rel = rel;
  c.path = "/bodas/ana/" + rel;
  c.group = group;
  c.duration = duration;
  c.audio = ExportAudio{channels, rate};
  return c;
}

// Adds a clip placed at `pos` and counted as synchronised.
inline void place(SyncResultView& job, ExportClip c, double pos, bool synced = true) {
  job.positions[c.id] = pos;
  if (synced) job.synced.insert(c.id);
  job.clips.push_back(std::move(c));
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh folder under the system temporary directory, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kh_exporter_XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace exporter_test
