#include "sync/engine/drift_correct.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/cancel.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "core/work_dirs.h"
#include "media/av_input.h"
#include "media/output_names.h"
#include "sync/align/copy_notes.h"
#include "sync/align/corrected_copy.h"
#include "sync/align/fingerprint.h"
#include "sync/align/slope_fit.h"
#include "sync/align/span_offsets.h"
#include "sync/align/warped_audio.h"
#include "sync/engine/constants.h"
#include "sync/engine/syncjob.h"
#include "sync/engine/syncjob_pool.h"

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
// flag on the job rather than a token, and, when given, a token of the
// caller's own.
class CancelBridge {
 public:
  explicit CancelBridge(const SyncJob& job, const core::CancelToken* also = nullptr) {
    watcher_ = std::thread([this, &job, also] {
      while (!stop_.wait_for(std::chrono::milliseconds(25))) {
        if (job.cancelled() || (also && also->cancelled())) {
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

// A corrected copy written on a thread of its own. The factor it applies is
// known as soon as the source's rate is read, and all that depends on the
// copy (re-timing the analysis audio by that factor, its fingerprint, for the
// last copy matching and solving again) goes on meanwhile; only the note and
// the list of copies made wait for the copy to be complete.
//
// A copy may also be begun ahead of time, while its recorder is still being
// measured, with the factor of the first measuring pass ("aside"): later
// passes mostly move the factor by a few parts per million, which leaves the
// whole-hertz rate of the copy as it was, and the copy the stage then asks
// for is this very one, under way or done. Such a copy stays under its
// partial name until the stage puts it in place; one that is not wanted is
// stopped and removed.
class BackgroundCopy {
 public:
  BackgroundCopy(const SyncJob& job, std::string src, std::string dst, double k, bool aside = false,
                 bool fail_once_started = false, bool hold_until_stopped = false,
                 std::function<void()> on_waiting = {})
      : k_(k), aside_(aside), start_(start_p_.get_future().share()) {
    // The copy reads its source under the job's media stop condition, as it
    // would on the job's own thread.
    thread_ = std::thread([this, &job, src = std::move(src), dst = std::move(dst),
                           fail_once_started, hold_until_stopped, on_waiting = std::move(on_waiting),
                           media_stop = media::AvStopScope::current()] {
      media::AvStopScope scope(media_stop);
      bool told = false;
      try {
        CancelBridge bridge(job, aside_ ? &unwanted_ : nullptr);
        auto started = [&](const align::CopyStart& c) {
          {
            std::lock_guard<std::mutex> g(m_);
            partial_ = c.partial;
          }
          start_p_.set_value(c);
          told = true;
          if (fail_once_started) throw std::runtime_error("copia fallida a propósito");
          if (hold_until_stopped)
            while (!bridge.token()->wait_for(std::chrono::seconds(1))) {
            }
        };
        align::AsideCopy done;
        if (aside_) {
          done = align::write_corrected_aside(job.ffmpeg, job.ffprobe, src, dst, k_, bridge.token(), started);
        } else {
          done.applied =
              align::write_corrected(job.ffmpeg, job.ffprobe, src, dst, k_, bridge.token(), started);
        }
        if (!told) start_p_.set_value(align::CopyStart{done.applied, 0, done.path});
        applied_ = done.applied;
        // A copy begun ahead stays held by this object until it is placed
        // or goes with it.
        done_ = std::move(done);
        if (on_waiting) on_waiting();
      } catch (...) {
        failure_ = std::current_exception();
        if (!told) start_p_.set_exception(failure_);
      }
    });
  }
  ~BackgroundCopy() {
    if (aside_ && !placed_) unwanted_.cancel();
    if (thread_.joinable()) thread_.join();
    // An unplaced copy goes with done_ (its holder removes it).
  }
  BackgroundCopy(const BackgroundCopy&) = delete;
  BackgroundCopy& operator=(const BackgroundCopy&) = delete;

  // The factor the copy applies, or the copy's failure when it failed before
  // the factor was known.
  double factor() const { return start_.get().applied; }
  // Waits for the copy: the factor applied, or the copy's failure.
  double finish() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return applied_;
  }

  // A copy begun ahead: whether it is the copy that factor k gives (the
  // same rate of the source relabelled to the same whole hertz). False when
  // it failed before it knew.
  bool gives(double k) const {
    try {
      const align::CopyStart& s = start_.get();
      return s.rate > 0 && align::corrected_rate(s.rate, k) == align::corrected_rate(s.rate, k_);
    } catch (...) {
      return false;
    }
  }
  // A copy begun ahead: the disk space its file holds now.
  long long bytes_held() const {
    std::lock_guard<std::mutex> g(m_);
    struct stat st {};
    if (partial_.empty() || ::lstat(partial_.c_str(), &st) != 0) return 0;
    return static_cast<long long>(st.st_blocks) * 512;
  }
  // A copy begun ahead: waits for it and moves it to dst; the factor
  // applied, none when it failed (nothing of it is left).
  std::optional<double> put_at(const std::string& dst) {
    if (thread_.joinable()) thread_.join();
    if (failure_) return std::nullopt;
    placed_ = true;
    align::put_in_place(done_, dst);
    return applied_;
  }

 private:
  double k_;
  bool aside_;
  bool placed_ = false;
  core::CancelToken unwanted_;
  std::promise<align::CopyStart> start_p_;
  std::shared_future<align::CopyStart> start_;
  mutable std::mutex m_;
  std::string partial_;
  align::AsideCopy done_;
  double applied_ = 0.0;
  std::exception_ptr failure_;
  std::thread thread_;
};

bool exists_on_disk(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string ppm_seconds_text(double ppm) {
  return core::fixed_es(std::fabs(ppm * 3600.0 / 1000000.0), 2);
}

// The copies' folder, when this run makes it, goes again on the way out if
// nothing is left in it (cancelled, failed, rolled back, no room): an empty
// "audio corregido" folder beside the media only puzzles the user. A folder
// that was there before is never touched, and one holding anything stays.
class FolderOfThisRun {
 public:
  explicit FolderOfThisRun(std::string dir) : dir_(std::move(dir)), made_(!exists_on_disk(dir_)) {}
  ~FolderOfThisRun() {
    if (made_) ::rmdir(dir_.c_str());  // removes an empty folder only
  }
  FolderOfThisRun(const FolderOfThisRun&) = delete;
  FolderOfThisRun& operator=(const FolderOfThisRun&) = delete;

 private:
  std::string dir_;
  bool made_;
};

// One recorder chosen for correction.
struct Rate {
  std::size_t idx;  // in the job's clips
  std::size_t r;    // among the recorders measured
  double k;
  std::shared_ptr<const media::AudioReader> audio;
};

// Bytes of disk the corrected copy of a recording is expected to need.
double copy_need(const ClipRecord& c) {
  const double bytes = static_cast<double>(std::filesystem::file_size(c.path));
  const double rate = c.audio ? static_cast<double>(c.audio->rate) : 48000.0;
  const double ch = c.audio ? static_cast<double>(c.audio->channels) : 2.0;
  return std::max(1.6 * bytes, c.duration * rate * std::max(1.0, ch) * 4.2);
}

// The name a recording's corrected copy gets when no file has it yet.
std::string copy_name(const std::string& out_dir, const std::string& stem) {
  return core::join(out_dir, stem + " - " + media::output_suffix::DRIFT_CORRECTED + ".wav");
}

std::mutex& trace_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(const DriftPassTrace&)>& trace_fn() {
  static std::function<void(const DriftPassTrace&)> fn;
  return fn;
}

std::atomic<bool> tracing{false};

std::mutex& ahead_mutex() {
  static std::mutex m;
  return m;
}

std::optional<CopiesAheadForTests>& ahead_for_tests() {
  static std::optional<CopiesAheadForTests> t;
  return t;
}

std::optional<CopiesAheadForTests> copies_ahead_for_tests() {
  std::lock_guard<std::mutex> g(ahead_mutex());
  return ahead_for_tests();
}

void trace(const DriftPassTrace& t) {
  std::lock_guard<std::mutex> g(trace_mutex());
  if (trace_fn()) trace_fn()(t);
}

// Analysis audio on disk read through one descriptor held open while a
// recorder is measured: a pass reads thousands of span windows from the same
// few files. Audio held in memory, or a file that cannot be opened now, is
// read through its own reader.
class HeldOpen final : public media::AudioReader {
 public:
  explicit HeldOpen(const media::AudioReader& r) : r_(r) {
    const std::string* path = nullptr;
    if (const auto* a = dynamic_cast<const media::RawAudio*>(&r)) path = &a->path();
    if (const auto* w = dynamic_cast<const align::WarpedAudio*>(&r)) path = &w->path();
    if (path) {
      fd_ = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      path_ = *path;
    }
  }
  ~HeldOpen() override {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  std::size_t size() const override { return r_.size(); }
  // Same range and the same short-read rule as the reader it stands for.
  std::size_t read(std::size_t start, std::size_t count, float* out) const override {
    if (fd_ < 0) return r_.read(start, count, out);
    const std::size_t n = r_.size();
    if (start >= n) return 0;
    count = std::min(count, n - start);
    char* buf = reinterpret_cast<char*>(out);
    const std::size_t bytes = count * sizeof(float);
    std::size_t done = 0;
    while (done < bytes) {
      const ssize_t got = ::pread(fd_, buf + done, bytes - done,
                                  static_cast<off_t>(start * sizeof(float) + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::filesystem::filesystem_error(
            "RawAudio read", path_, std::error_code(errno, std::generic_category()));
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done / sizeof(float);
  }

 private:
  const media::AudioReader& r_;
  std::string path_;
  int fd_ = -1;
};

// Where a measurement runs and how it reports: the pool for its spans, the
// cancellation check before each pass, and who it is for the trace.
struct MeasureCtx {
  syncjob_pool::SharedPool& pool;
  const std::function<void()>& check;
  int recorder = -1;
  int round = 0;
};

std::optional<DriftMeasure> measure_drift(const SyncJob& job, const media::AudioReader& R_raw,
                                          double R_pos, double k,
                                          const std::vector<const ClipRecord*>& cams,
                                          const MeasureCtx& ctx) {
  const std::map<int, double> positions = job.positions;
  const double rec_len = static_cast<double>(R_raw.size()) / media::SR;
  std::vector<std::pair<const ClipRecord*, double>> used;
  for (const ClipRecord* c : cams) {
    auto it = positions.find(c->id);
    if (it == positions.end() || !c->raw) continue;
    const double start = (it->second - R_pos) / k;
    const double overlap = std::min(rec_len, start + c->duration) - std::max(0.0, start);
    if (overlap >= kMinOverlap) used.emplace_back(c, start);
  }
  if (used.empty()) return std::nullopt;

  const HeldOpen rec(R_raw);
  std::vector<std::unique_ptr<const HeldOpen>> clip_audio;
  for (const auto& u : used) clip_audio.push_back(std::make_unique<const HeldOpen>(*u.first->raw));

  std::map<int, double> starts;
  for (const auto& [c, s] : used) starts[c->id] = s;
  double slope = 0.0;
  std::optional<DriftMeasure> last;
  int pass_no = 0;
  for (const Pass& p : kPasses) {
    ctx.check();
    // Every span of every clip is one item on the pool; the points are then
    // put together clip by clip, span by span, as one loop would have.
    std::vector<std::vector<align::DriftSpan>> spans(used.size());
    std::vector<std::pair<std::size_t, std::size_t>> items;
    for (std::size_t c = 0; c < used.size(); ++c) {
      spans[c] = align::drift_spans(rec.size(), clip_audio[c]->size(), starts[used[c].first->id], slope,
                             p.seg);
      for (std::size_t j = 0; j < spans[c].size(); ++j) items.emplace_back(c, j);
    }
    std::vector<std::optional<align::DriftPoint>> got(items.size());
    ctx.pool.run(items.size(), [&](std::size_t t) {
      const auto [c, j] = items[t];
      got[t] = align::drift_point(rec, *clip_audio[c], spans[c][j], p.seg, p.search);
    });
    std::vector<std::vector<align::DriftPoint>> series;
    std::vector<int> ids;
    std::size_t t = 0;
    for (std::size_t c = 0; c < used.size(); ++c) {
      std::vector<align::DriftPoint> pts;
      for (std::size_t j = 0; j < spans[c].size(); ++j, ++t)
        if (got[t]) pts.push_back(*got[t]);
      if (pts.size() < 2) continue;
      series.push_back(std::move(pts));
      ids.push_back(used[c].first->id);
    }
    auto fit = align::fit_slope(series);
    if (tracing.load()) trace(DriftPassTrace{ctx.recorder, ctx.round, pass_no, k, ids, series, fit});
    ++pass_no;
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

// Thrown into a recorder's measurement once an earlier recorder has failed:
// a loop over the recorders would never have started it.
struct Abandoned {};

}  // namespace

void set_copies_ahead_for_tests(std::optional<CopiesAheadForTests> t) {
  std::lock_guard<std::mutex> g(ahead_mutex());
  ahead_for_tests() = std::move(t);
}

void set_drift_trace_for_tests(std::function<void(const DriftPassTrace&)> fn) {
  std::lock_guard<std::mutex> g(trace_mutex());
  tracing.store(static_cast<bool>(fn));
  trace_fn() = std::move(fn);
}

std::optional<DriftMeasure> _measure_drift(const SyncJob& job, const media::AudioReader& R_raw,
                                           double R_pos, double k,
                                           const std::vector<const ClipRecord*>& cams) {
  syncjob_pool::SharedPool pool(job.workers);
  const std::function<void()> check = [&job] { job._check(); };
  return measure_drift(job, R_raw, R_pos, k, cams, MeasureCtx{pool, check});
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

  // The copies' folder may be made while measuring, for a copy begun ahead.
  const FolderOfThisRun folder_guard(out_dir);
  const std::size_t n = recs.size();
  // Copies begun ahead, by recorder; what is left of them goes (stopped,
  // their files removed) whenever the stage ends, before the folder.
  std::vector<std::unique_ptr<BackgroundCopy>> early(n);
  std::mutex early_mu;
  double early_need = 0.0;
  // A copy begun ahead, once the first measuring pass accepted a drift worth
  // correcting. Only where it cannot change what the stage decides later:
  // not when an earlier copy might be reused, and only when the disk has
  // room for it beside the copies begun before, with the margin to spare.
  const std::optional<CopiesAheadForTests> ahead_test = copies_ahead_for_tests();
  auto begin_early = [&](std::size_t r, double k) {
    if (std::fabs(k - 1.0) * 1000000.0 < DRIFT_MIN_PPM) return;
    if (ahead_test && !ahead_test->begin) return;
    if (ahead_test) k *= ahead_test->factor_scale;
    try {
      const ClipRecord& rec = cl[recs[r]];
      const std::string stem = core::splitext(rec.name).first;
      if (job.reutilizar_copias && align::_copia_reutilizable(out_dir, stem, rec.path, k).first) return;
      const double need = copy_need(rec);
      std::lock_guard<std::mutex> g(early_mu);
      std::error_code ec;
      std::filesystem::create_directories(out_dir, ec);
      if (ec) return;
      const long long free = core::free_bytes(out_dir);
      if (free < 0 || static_cast<double>(free) < early_need + need + kSpaceMargin) return;
      early[r] = std::make_unique<BackgroundCopy>(job, rec.path, copy_name(out_dir, stem), k, true,
                                                  ahead_test && ahead_test->fail_once_started,
                                                  ahead_test && ahead_test->hold_until_stopped,
                                                  ahead_test ? ahead_test->on_waiting : std::function<void()>());
      early_need += need;
    } catch (const std::exception&) {
      // Nothing begun: the stage writes the copy when it gets there.
    }
  };

  if (!job.tmp) job.tmp = core::make_work_dir("korrelhaven_");
  // One pool for the measuring and the re-timing (span measurements, blocks
  // of samples). It goes before the wedding is matched again, which runs on
  // a pool of its own, with the buffers its threads kept.
  std::optional<syncjob_pool::SharedPool> pool;
  pool.emplace(job.workers);
  const align::BlockRunner on_pool = [&pool](std::size_t count,
                                      const std::function<void(std::size_t)>& fn) {
    pool->run(count, fn);
  };
  std::atomic<int> serial{0};
  auto warp = [&](const media::AudioReader& base, double k, int id,
                  const std::function<void()>& check) -> std::shared_ptr<const media::AudioReader> {
    std::string path = core::join(*job.tmp, std::to_string(id) + ".reloj" +
                                                std::to_string(++serial) + ".f32");
    return align::warp_audio_to_file(base, k, path, check, on_pool);
  };

  // Measuring. Every recorder is measured on a thread of its own, their spans
  // sharing the pool; the results are then taken in the recorders' order, as
  // if they had been measured one after another: reports, refusals, and the
  // first failure, after which later recorders count for nothing.
  struct Measured {
    std::optional<core::json> refusal;
    bool rate = false;
    double k = 1.0;
    std::shared_ptr<const media::AudioReader> working;
    std::exception_ptr failure;
  };
  std::vector<Measured> measured(n);
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::vector<char> done(n, 0);
  std::atomic<std::size_t> first_failed{n};
  std::atomic<bool> leaving{false};
  auto measure_recorder = [&](std::size_t r) {
    Measured& out = measured[r];
    try {
      const std::function<void()> check = [&, r] {
        job._check();
        if (leaving.load() || first_failed.load() < r) throw Abandoned{};
      };
      const ClipRecord& rec = cl[recs[r]];
      // The analysis audio stays on disk; every re-timing starts from it.
      const std::shared_ptr<const media::AudioReader> base = rec.raw;
      const double pos = job.positions.at(rec.id);
      double k = 1.0;
      std::shared_ptr<const media::AudioReader> working = base;
      bool accepted = false;
      for (int pass = 0; pass < kMaxPasses; ++pass) {
        auto m = measure_drift(job, *working, pos, k, cams, MeasureCtx{*pool, check, rec.id, pass});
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
            out.refusal = std::move(rep);
            break;
          }
          accepted = true;
        }
        k *= 1.0 + m->slope;
        if (pass == 0) begin_early(r, k);
        if (std::fabs(ppm) < kStopPpm) break;
        working.reset();  // its file goes before the next one is written
        working = warp(*base, k, rec.id, check);
      }
      if (accepted && std::fabs(k - 1.0) * 1000000.0 >= DRIFT_MIN_PPM) {
        out.rate = true;
        out.k = k;
        out.working = std::move(working);
      }
    } catch (...) {
      out.failure = std::current_exception();
      for (std::size_t f = first_failed.load(); r < f && !first_failed.compare_exchange_weak(f, r);) {
      }
    }
    {
      std::lock_guard<std::mutex> g(done_mu);
      done[r] = 1;
    }
    done_cv.notify_all();
  };
  {
    std::vector<std::thread> measuring;
    // However the job's thread leaves this block, the measuring threads are
    // told to stop and are waited for.
    struct Join {
      std::vector<std::thread>& ts;
      std::atomic<bool>& leaving;
      ~Join() {
        leaving.store(true);
        for (auto& t : ts) t.join();
      }
    } join{measuring, leaving};
    measuring.reserve(n);
    for (std::size_t r = 0; r < n; ++r) measuring.emplace_back(measure_recorder, r);
    for (std::size_t r = 0; r < n; ++r) {
      job._p("drift", static_cast<double>(r) / (2.0 * static_cast<double>(n)),
             "Midiendo el reloj de " + cl[recs[r]].name + "…");
      std::unique_lock<std::mutex> l(done_mu);
      done_cv.wait(l, [&] { return done[r] != 0; });
      if (measured[r].failure) break;
    }
    // Recorders after a failed one are not waited for: they stop at their
    // next check.
    leaving.store(true);
  }
  std::vector<Rate> rates;
  for (std::size_t r = 0; r < n; ++r) {
    Measured& m = measured[r];
    if (m.failure) std::rethrow_exception(m.failure);
    if (m.refusal) job.drift_info->push_back(std::move(*m.refusal));
    if (m.rate)
      rates.push_back(Rate{recs[r], r, m.k, std::move(m.working)});
    else
      early[r].reset();
  }
  if (rates.empty()) return;

  // Space for the copies.
  double need = 0.0;
  for (const Rate& rt : rates) need += copy_need(cl[rt.idx]);
  {
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (!ec) {
      // The disk as it would be without the copies begun ahead.
      long long held = 0;
      for (const auto& e : early)
        if (e) held += e->bytes_held();
      long long free = core::free_bytes(out_dir);
      if (free >= 0) free += held;
      if (free >= 0 && static_cast<double>(free) < need + kSpaceMargin) {
        job.warnings.push_back(
            "No hay espacio en el disco para las copias corregidas del audio (hacen falta " +
            core::fixed_es(need / 1000000000.0, 1) +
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
    // Copies. Each copy is written in the background while the recorder's
    // analysis audio is re-timed and fingerprinted for the factor the copy
    // applies; the last one also while the wedding is matched and solved
    // again. Failures still count in the order of a one-by-one run: a copy's
    // failure before anything that came after it.
    const std::size_t m = rates.size();
    struct Pending {
      std::unique_ptr<BackgroundCopy> copy;
      std::string dst, src;
      double k = 1.0;  // the factor asked for
      bool ahead = false;  // begun ahead, put in place when done
    };
    // A finished copy gets its note and counts as made by this run. A copy
    // begun ahead that failed is written again now, as it would have been
    // written here in the first place (and fails the same way, if it does).
    auto settle = [&](Pending& p) {
      if (!p.copy) return;
      double applied;
      if (p.ahead) {
        auto placed = p.copy->put_at(p.dst);
        p.copy.reset();
        if (placed) {
          applied = *placed;
          if (ahead_test && ahead_test->on_used) ahead_test->on_used();
        } else {
          job._check();
          CancelBridge bridge(job);
          applied = align::write_corrected(job.ffmpeg, job.ffprobe, p.src, p.dst, p.k, bridge.token());
        }
      } else {
        applied = p.copy->finish();
        p.copy.reset();
      }
      align::_marcar_copia(p.dst, p.src, p.k, applied);
      made.push_back(p.dst);
    };
    Pending last;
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
      Pending writing;
      if (job.reutilizar_copias) std::tie(dst, k_eff) = align::_copia_reutilizable(out_dir, stem, src, rt.k);
      std::unique_ptr<BackgroundCopy> ahead = std::move(early[rt.r]);
      if (dst) {
        reusadas.push_back("Se ha reutilizado la copia corregida que ya existía de " + rec.name +
                           " (mismo ajuste).");
      } else {
        std::string cand = copy_name(out_dir, stem);
        for (int num = 2; exists_on_disk(cand) || originals.count(core::abspath(cand)); ++num)
          cand = core::join(out_dir, stem + " - " + media::output_suffix::DRIFT_CORRECTED + " " + std::to_string(num) + ".wav");
        if (ahead && ahead->gives(rt.k)) {
          writing = Pending{std::move(ahead), cand, src, rt.k, true};
        } else {
          ahead.reset();
          writing = Pending{std::make_unique<BackgroundCopy>(job, src, cand, rt.k), cand, src, rt.k};
        }
        k_eff = writing.copy->factor();
        dst = cand;
      }
      ahead.reset();
      try {
        if (std::fabs(*k_eff - rt.k) > kFactorTol) {
          rt.k = *k_eff;
          rt.audio.reset();
          rt.audio = warp(*rec.raw, rt.k, rec.id, [&job] { job._check(); });
        }
        auto fp = align::fingerprint(*rt.audio, on_pool);
        // Switch the record to the copy.
        rec.orig_name = rec.name;
        rec.orig_path = rec.path;
        rec.path = *dst;
        rec.name = core::basename(*dst);
        rec.duration = rec.duration / rt.k;
        rec.raw = rt.audio;
        rec.fp = std::move(fp);
        rec.corrected = true;
        rec.k = rt.k;
      } catch (...) {
        settle(writing);  // the copy was under way first
        throw;
      }
      if (i + 1 < m)
        settle(writing);
      else
        last = std::move(writing);
    }

    pool.reset();

    // Match and solve again with the copies.
    std::exception_ptr resync_failure;
    try {
      job._p("drift", 0.85, "Sincronizando de nuevo con el audio corregido…");
      struct RemapOff {
        SyncJob& j;
        ~RemapOff() { j._remap.clear(); }
      };
      job._remap = {{"match", "drift"}};
      RemapOff off{job};
      job.match();
      job.solve();
    } catch (...) {
      resync_failure = std::current_exception();
    }
    settle(last);
    if (resync_failure) std::rethrow_exception(resync_failure);
  } catch (const media::Cancelled&) {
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
      std::filesystem::remove(p + align::NOTE_SUFFIX, ec);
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
