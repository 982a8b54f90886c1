#include "sync/engine/drift_correct.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "core/cancel.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "sync/engine/constants.h"
#include "sync/engine/copy_notes.h"
#include "sync/engine/corrected_copy.h"
#include "sync/engine/fingerprint.h"
#include "sync/engine/slope_fit.h"
#include "sync/engine/span_offsets.h"
#include "sync/engine/syncjob.h"
#include "sync/engine/warped_audio.h"

namespace engine {

namespace {

constexpr int kMaxPasses = 5;
constexpr double kMinSpan = 40.0;        // seconds measured, first pass
constexpr double kMaxPpm = 3000.0;       // larger is a wrong match, not a clock
constexpr double kStopPpm = 3.0;         // a smaller correction ends the passes
constexpr double kSpaceMargin = 500000000.0;
constexpr double kFactorTol = 1e-9;
constexpr double kMinOverlap = 12.0;     // seconds of a camera clip inside the recording

// Measuring passes: span length and search half-width, seconds.
struct Pass {
  double seg;
  double search;
};
constexpr Pass kPasses[] = {{12.0, 0.4}, {6.0, 0.03}, {6.0, 0.015}};

// Lets a running copy writer see the job's cancellation, which is a plain
// flag on the job rather than a token.
class CancelBridge {
 public:
  explicit CancelBridge(const SyncJob& job) {
    watcher_ = std::thread([this, &job] {
      while (!stop_.wait_for(std::chrono::milliseconds(25))) {
        if (job.cancelled()) {
          token_.cancel();
          return;
        }
      }
    });
  }
  ~CancelBridge() {
    stop_.cancel();
    watcher_.join();
  }
  const core::CancelToken* token() const { return &token_; }

 private:
  core::CancelToken token_;
  core::CancelToken stop_;
  std::thread watcher_;
};

bool exists_on_disk(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string ppm_seconds_text(double ppm) {
  std::string s = core::fixed(std::fabs(ppm * 3600.0 / 1000000.0), 2);
  for (auto& ch : s)
    if (ch == '.') ch = ',';
  return s;
}

// One recorder chosen for correction.
struct Rate {
  std::size_t idx;  // in the job's clips
  double k;
  std::shared_ptr<const AudioReader> audio;
};

}  // namespace

std::optional<DriftMeasure> _measure_drift(const SyncJob& job, const AudioReader& R_raw,
                                           double R_pos, double k,
                                           const std::vector<const ClipRecord*>& cams) {
  const std::map<int, double> positions = job.positions;
  const double rec_len = static_cast<double>(R_raw.size()) / SR;
  std::vector<std::pair<const ClipRecord*, double>> used;
  for (const ClipRecord* c : cams) {
    auto it = positions.find(c->id);
    if (it == positions.end() || !c->raw) continue;
    const double start = (it->second - R_pos) / k;
    const double overlap = std::min(rec_len, start + c->duration) - std::max(0.0, start);
    if (overlap >= kMinOverlap) used.emplace_back(c, start);
  }
  if (used.empty()) return std::nullopt;

  std::map<int, double> starts;
  for (const auto& [c, s] : used) starts[c->id] = s;
  double slope = 0.0;
  std::optional<DriftMeasure> last;
  for (const Pass& p : kPasses) {
    job._check();
    std::vector<std::vector<DriftPoint>> series;
    std::vector<int> ids;
    for (const auto& [c, s0] : used) {
      auto pts = drift_points_seg(R_raw, *c->raw, starts[c->id], slope, p.seg, p.search);
      if (pts.size() < 2) continue;
      series.push_back(std::move(pts));
      ids.push_back(c->id);
    }
    auto fit = fit_slope(series);
    if (!fit) break;
    slope = fit->slope;
    for (std::size_t i = 0; i < ids.size() && i < fit->starts.size(); ++i)
      if (fit->starts[i]) starts[ids[i]] = *fit->starts[i];
    double span = 0.0;
    for (const auto& pts : series) span += pts.back().u - pts.front().u;
    last = DriftMeasure{fit->slope, fit->error, span};
  }
  return last;
}

void correct_drift(SyncJob& job, const std::string& out_dir_arg) {
  job.drift_info = std::vector<core::json>{};
  if (!job.clips) return;
  auto& cl = *job.clips;
  // Copies are media paths handed to FFmpeg later on: absolute from the start.
  const std::string out_dir = core::abspath(out_dir_arg);

  // Selection.
  const std::set<int> approx0 = job.approx;
  std::vector<std::size_t> recs;
  std::vector<const ClipRecord*> cams;
  for (std::size_t i = 0; i < cl.size(); ++i) {
    const ClipRecord& c = cl[i];
    if (!job.synced.count(c.id) || approx0.count(c.id) || !c.raw) continue;
    if (!c.video) {
      if (c.duration >= DRIFT_MIN_LEN && job.positions.count(c.id)) recs.push_back(i);
    } else {
      cams.push_back(&c);
    }
  }
  if (recs.empty() || cams.empty()) return;

  if (!job.tmp) job.tmp = core::make_temp_dir("korrelhaven_");
  int serial = 0;
  auto warp = [&](const AudioReader& base, double k, int id) -> std::shared_ptr<const AudioReader> {
    std::string path = core::join(*job.tmp, std::to_string(id) + ".reloj" +
                                                std::to_string(++serial) + ".f32");
    return warp_audio_to_file(base, k, path, [&job] { job._check(); });
  };

  // Measuring.
  std::vector<Rate> rates;
  const std::size_t n = recs.size();
  for (std::size_t r = 0; r < n; ++r) {
    const ClipRecord& rec = cl[recs[r]];
    job._p("drift", static_cast<double>(r) / (2.0 * static_cast<double>(n)),
           "Midiendo el reloj de " + rec.name + "…");
    // The analysis audio stays on disk; every re-timing starts from it.
    const std::shared_ptr<const AudioReader> base = rec.raw;
    const double pos = job.positions.at(rec.id);
    double k = 1.0;
    std::shared_ptr<const AudioReader> working = base;
    bool accepted = false;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      auto m = _measure_drift(job, *working, pos, k, cams);
      if (!m || !std::isfinite(m->slope) || !std::isfinite(m->error)) break;
      const double ppm = m->slope * 1000000.0;
      if (pass == 0) {
        const double err_ppm = m->error * 1000000.0;
        if (std::fabs(ppm) < DRIFT_MIN_PPM || m->span < kMinSpan ||
            err_ppm > std::fabs(ppm) / 4.0 || std::fabs(ppm) > kMaxPpm) {
          core::json rep = core::json::object();
          rep["name"] = rec.name;
          rep["ppm"] = ppm;
          rep["corrected"] = false;
          rep["err_ppm"] = err_ppm;
          rep["tramo_s"] = m->span;
          job.drift_info->push_back(std::move(rep));
          break;
        }
        accepted = true;
      }
      k *= 1.0 + m->slope;
      if (std::fabs(ppm) < kStopPpm) break;
      working.reset();  // its file goes before the next one is written
      working = warp(*base, k, rec.id);
    }
    if (accepted && std::fabs(k - 1.0) * 1000000.0 >= DRIFT_MIN_PPM)
      rates.push_back(Rate{recs[r], k, working});
  }
  if (rates.empty()) return;

  // Space for the copies.
  double need = 0.0;
  for (const Rate& rt : rates) {
    const ClipRecord& c = cl[rt.idx];
    const double bytes = static_cast<double>(std::filesystem::file_size(c.path));
    const double rate = c.audio ? static_cast<double>(c.audio->rate) : 48000.0;
    const double ch = c.audio ? static_cast<double>(c.audio->channels) : 2.0;
    need += std::max(1.6 * bytes, c.duration * rate * std::max(1.0, ch) * 4.2);
  }
  {
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (!ec) {
      const long long free = core::free_bytes(out_dir);
      if (free >= 0 && static_cast<double>(free) < need + kSpaceMargin) {
        job.warnings.push_back(
            "No hay espacio en el disco para las copias corregidas del audio (hacen falta " +
            core::fixed(need / 1000000000.0, 1) +
            " GB). La secuencia se ha hecho sin corregir el reloj.");
        return;
      }
    }
  }

  // Snapshot.
  std::map<std::size_t, ClipRecord> saved;
  for (const Rate& rt : rates) saved.emplace(rt.idx, cl[rt.idx]);
  const auto b_positions = job.positions;
  const auto b_synced = job.synced;
  const auto b_approx = job.approx;
  const auto b_conf = job.conf;
  const auto b_edges = job.edges;
  const auto b_warnings = job.warnings;
  const auto b_unsynced_start = job.unsynced_start;
  const int b_n_unsynced = job.n_unsynced;
  std::size_t n_audio_before = 0;
  for (int id : job.synced)
    if (!approx0.count(id)) ++n_audio_before;
  std::set<std::string> originals;
  for (const auto& c : cl) originals.insert(core::abspath(c.path));
  std::vector<std::string> made;
  std::vector<std::string> reusadas;

  auto restore = [&] {
    job.positions = b_positions;
    job.synced = b_synced;
    job.approx = b_approx;
    job.conf = b_conf;
    job.edges = b_edges;
    job.warnings = b_warnings;
    job.unsynced_start = b_unsynced_start;
    job.n_unsynced = b_n_unsynced;
    for (auto& [idx, rec] : saved) cl[idx] = rec;
  };

  try {
    // Copies.
    const std::size_t m = rates.size();
    for (std::size_t i = 0; i < m; ++i) {
      Rate& rt = rates[i];
      job._check();
      ClipRecord& rec = cl[rt.idx];
      job._p("drift", 0.5 + 0.3 * static_cast<double>(i) / static_cast<double>(m),
             "Creando copia corregida de " + rec.name + "…");
      const std::string stem = core::splitext(rec.name).first;
      const std::string src = rec.path;
      std::optional<std::string> dst;
      std::optional<double> k_eff;
      if (job.reutilizar_copias) std::tie(dst, k_eff) = _copia_reutilizable(out_dir, stem, src, rt.k);
      if (dst) {
        reusadas.push_back("Se ha reutilizado la copia corregida que ya existía de " + rec.name +
                           " (mismo ajuste).");
      } else {
        std::string cand = core::join(out_dir, stem + " - corregido Velmorante.wav");
        for (int num = 2; exists_on_disk(cand) || originals.count(core::abspath(cand)); ++num)
          cand = core::join(out_dir, stem + " - corregido Velmorante " + std::to_string(num) + ".wav");
        {
          CancelBridge bridge(job);
          k_eff = write_corrected(job.ffmpeg, job.ffprobe, src, cand, rt.k, bridge.token());
        }
        _marcar_copia(cand, src, rt.k, *k_eff);
        made.push_back(cand);
        dst = cand;
      }
      if (std::fabs(*k_eff - rt.k) > kFactorTol) {
        rt.k = *k_eff;
        rt.audio.reset();
        rt.audio = warp(*rec.raw, rt.k, rec.id);
      }
      // Switch the record to the copy.
      rec.orig_name = rec.name;
      rec.orig_path = rec.path;
      rec.path = *dst;
      rec.name = core::basename(*dst);
      rec.duration = rec.duration / rt.k;
      rec.raw = rt.audio;
      rec.fp = fingerprint(*rt.audio);
      rec.corrected = true;
      rec.k = rt.k;
    }

    // Match and solve again with the copies.
    job._p("drift", 0.85, "Sincronizando de nuevo con el audio corregido…");
    struct RemapOff {
      SyncJob& j;
      ~RemapOff() { j._remap.clear(); }
    };
    {
      job._remap = {{"match", "drift"}};
      RemapOff off{job};
      job.match();
      job.solve();
    }
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    restore();
    throw;
  }

  // Judgement: a tie keeps the correction.
  std::size_t n_audio_after = 0;
  for (int id : job.synced)
    if (!job.approx.count(id)) ++n_audio_after;
  if (n_audio_after < n_audio_before) {
    restore();
    for (const auto& p : made) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
      std::filesystem::remove(p + NOTE_SUFFIX, ec);
    }
    job.warnings.push_back(
        "Se midió un desfase de reloj en las grabadoras, pero al corregirlo sincronizaban peor, "
        "así que se ha usado el audio original.");
    return;
  }
  job.warnings.insert(job.warnings.end(), reusadas.begin(), reusadas.end());

  for (const Rate& rt : rates) {
    const ClipRecord& rec = cl[rt.idx];
    const double ppm = (rt.k - 1.0) * 1000000.0;
    core::json rep = core::json::object();
    rep["name"] = rec.orig_name.value_or(rec.name);
    rep["ppm"] = ppm;
    rep["corrected"] = true;
    rep["file"] = rec.path;
    job.drift_info->push_back(std::move(rep));
    job.warnings.push_back(rec.orig_name.value_or(rec.name) + " " +
                           (ppm > 0 ? "se adelanta" : "se retrasa") + " " +
                           ppm_seconds_text(ppm) +
                           " s por hora respecto a las cámaras: se ha usado una copia corregida "
                           "(tu archivo original no se ha tocado).");
  }
}

}  // namespace engine
