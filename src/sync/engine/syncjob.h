#pragma once
// One synchronisation of one wedding: scan the sources into clip records,
// decode and fingerprint their sound, compare every eligible pair, solve one
// common timeline. Heavy stages run on small worker pools, report progress by
// stage and can be cancelled from any thread; temporary files always go.
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/engine/clip_record.h"
#include "sync/engine/constants.h"

namespace engine {

// (stage, fraction 0..1, message); called from worker threads too.
using ProgressFn = std::function<void(const std::string&, double, const std::string&)>;

// Pool size: the requested count when given and not 0, else
// max(2, min(6, cores)) with 4 standing for an unknown (0) core count.
// A negative request is an error.
int _pool_size(std::optional<int> requested, unsigned cores);

// True when a folder is too general to name a wedding after it: empty, the
// home folder or above it, a root, a single path part, or a removable-media
// mount root ("/run/media", and "/media/<user>" or "/run/media/<user>" for
// the user running the program).
bool _carpeta_demasiado_general(const std::optional<std::string>& d);

// Path of `path` relative to `base`, lexically (both made absolute; ".." for
// every base component not shared).
std::string _relpath(const std::string& path, const std::string& base);

// (size, SHA-1 hex of the first MiB and, above 2 MiB, the last MiB).
// Throws std::system_error when the file cannot be sized, opened or read.
std::pair<long long, std::string> _huella_archivo(const std::string& path);

// Byte-identical copies among the clips' files: (first name, later name),
// every later copy paired with the first one seen.
std::vector<std::pair<std::string, std::string>> _duplicados(const std::vector<ClipRecord>& clips);

// Device label of a scanned clip: the device name; for a loose video
// "<make or Cámara, 20 characters> <w>x<h> <fps>p"; for a loose sound file
// "Audio <EXT>".
std::string _group_label(const ClipRecord& c);
// The label a clip would have as a loose file, whatever its device.
std::string _kind_label(const ClipRecord& c);

// Said when clips of one group sound at the same time: one camera or recorder
// records one thing at a time, so the group holds several of them, and such
// clips are never compared with each other. Names the groups (in the order
// given) and what to do; says nothing of folders, since a group may have
// been put together from anywhere.
std::string aviso_grupos_mezclados(const std::vector<std::string>& grupos);

// Why a result placed no clip at all, in one or two sentences for the user
// (pointing to the notice of aviso_grupos_mezclados when that is the cause).
std::string motivo_sin_colocar(const SyncResult& r);

struct MatchMemo;

class SyncJob {
 public:
  // Either a non-empty `sources` or a `folder` (a wedding folder with one
  // subfolder per device). Throws std::invalid_argument without either, or
  // for a negative `workers`.
  explicit SyncJob(std::optional<std::string> folder = std::nullopt,
                   std::string fps_choice = "auto", std::optional<int> workers = std::nullopt,
                   ProgressFn progress = nullptr,
                   std::optional<media::SourcesList> sources = std::nullopt);

  SyncJob(const SyncJob&) = delete;
  SyncJob& operator=(const SyncJob&) = delete;

  // Progress through the remap table, rescaled for the re-match, clamped 0..1.
  void _p(const std::string& stage, double frac, const std::string& msg) const;
  // Throws Cancelled once the job was cancelled.
  void _check() const;
  // Any thread, any time, any number of times.
  void cancel();
  bool cancelled() const { return cancel_flag_.load(); }

  std::vector<ClipRecord>& scan();
  void analyse();
  std::vector<Edge>& match();
  std::map<int, double>& solve();

  // Same-device guard of the camera-time placement: true when a clip of
  // newpos would overlap, by more than the tolerance, a clip of positions
  // (outside newpos) with the same group label.
  bool _clashes(const std::map<int, double>& newpos, const std::map<int, double>& positions,
                const std::map<int, const ClipRecord*>& by_id) const;

  // A component: clip id -> start relative to the component, in insertion order.
  using Component = std::vector<std::pair<int, double>>;

  // Places floating components by camera time (confirmed by sound where clear);
  // returns the components left unplaced, in the order of `rest`.
  std::vector<Component> _place_by_time(const std::vector<Component>& rest,
                                        std::map<int, double>& positions, std::set<int>& synced,
                                        std::set<int>& approx, std::set<int>& refined,
                                        std::map<int, double>& conf);

  // Sound search for clip c near a predicted timeline start, against placed
  // clips of other devices: (start, score) or none.
  std::optional<std::pair<double, double>> _refine_near(const ClipRecord& c, double pred,
                                                        const std::map<int, double>& positions,
                                                        const std::set<int>& synced,
                                                        double win = 2.0) const;

  // The named devices holding two clips, at least one of them not placed,
  // of different kinds (_kind_label), that have sound in common: one device
  // records one clip at a time, so such a group holds several devices. Such
  // pairs are never compared while matching. Each device once, in clip order.
  std::vector<std::string> _grupos_mezclados() const;

  void cleanup() noexcept;
  // The whole synchronisation on the calling thread. A non-empty drift_dir
  // turns on the clock-drift correction (`correct_drift`); its failures other
  // than Cancelled become a warning and the run still succeeds.
  void run(const std::optional<std::string>& drift_dir = std::nullopt);

  // A copy of the outcome for readers (without analysis data).
  SyncResult result() const;

  // Constructor attributes.
  std::optional<media::SourcesList> sources;
  std::string folder;
  std::string fps_choice;
  int workers = 4;
  ProgressFn progress_cb;
  std::optional<std::string> ffmpeg;
  std::optional<std::string> ffprobe;
  std::optional<std::string> tmp;

  // Stage results.
  std::optional<std::vector<ClipRecord>> clips;
  std::optional<std::vector<std::pair<std::string, std::string>>> duplicados;
  std::optional<std::vector<Edge>> edges;
  std::optional<double> unsynced_start;
  std::map<int, double> positions;
  std::set<int> synced;
  std::set<int> approx;
  std::map<int, double> conf;
  std::vector<std::string> warnings;
  int n_unsynced = 0;
  std::optional<std::vector<core::json>> drift_info;
  std::map<std::string, std::string> _remap;
  bool reutilizar_copias = true;

  // The clock-drift correction; the constructor sets engine::correct_drift
  // (drift_correct.h) and run calls it with drift_dir when given. Cleared, a
  // requested correction reports that it is not available.
  std::function<void(SyncJob&, const std::string&)> correct_drift;

  // Media files of the sources list that were gone when the job was made,
  // in the order given (absolute paths, each once).
  std::vector<std::string> missing;
  // Files the scan left out (unreadable, or no duration), in candidate order.
  std::vector<std::string> omitted;
  // Files the user added that could not be read even to be listed (names or
  // paths): never sources, but named with the unreadable ones.
  std::vector<std::string> no_leidos;
  // What the guard found at the end of run (_grupos_mezclados).
  std::vector<std::string> grupos_mezclados;

 private:
  std::atomic<bool> cancel_flag_{false};
  // What the last complete matching compared and found, so that matching
  // again (after the drift correction) redoes only the pairs whose sound
  // changed (match.cpp).
  std::shared_ptr<const MatchMemo> match_memo_;
};

}  // namespace engine
