// Second stage: each clip's sound decoded to analysis audio in the job's own
// temporary folder and fingerprinted, on the pool; progress weighted by
// seconds of media, so one long recording does not look like one short clip.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/work_dirs.h"
#include "media/analysis_audio.h"
#include "sync/align/block_runner.h"
#include "sync/align/fingerprint.h"
#include "sync/engine/constants.h"
#include "sync/engine/syncjob.h"
#include "sync/engine/syncjob_pool.h"

namespace engine {

namespace {
// Seconds of analysis audio from which a fingerprint is spread over threads.
constexpr double kSpreadFingerprint = 600.0;
}  // namespace

void SyncJob::analyse() {
  if (!clips) throw std::logic_error("analyse antes de scan");
  // Held for the job's life; a crash leftover goes at the next start-up.
  tmp = core::make_work_dir("korrelhaven_");
  auto& cl = *clips;
  double total = 0.0;
  for (const auto& c : cl)
    if (c.audio) total += c.duration;
  if (total == 0.0) total = 1.0;
  double done = 0.0;
  std::mutex lock;
  const std::string dir = *tmp;
  // Longest first, so that a recording of hours does not start last and keep
  // the stage waiting long after the clips are done.
  std::vector<std::size_t> order(cl.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return cl[a].duration > cl[b].duration; });
  // The fingerprint of such a recording is worked on by several threads; by
  // then the clips are mostly done and their threads idle.
  const align::BlockRunner spread = [this](std::size_t n, const std::function<void(std::size_t)>& fn) {
    syncjob_pool::run_complete(n, workers, fn);
  };
  syncjob_pool::run_complete(cl.size(), workers, [&](std::size_t item) {
    _check();
    ClipRecord& c = cl[order[item]];
    c.raw.reset();
    c.fp.reset();
    c.no_numeros = 0;
    if (c.audio) {
      std::string out = core::join(dir, std::to_string(c.id) + ".f32");
      auto res = media::extract_audio(ffmpeg, c.path, out);
      if (res) {
        auto raw = std::make_shared<const media::RawAudio>(std::move(*res));
        c.raw = raw;
        c.no_numeros = raw->no_numbers();
        const bool long_one = raw->n() >= static_cast<std::size_t>(kSpreadFingerprint * media::SR);
        c.fp = align::fingerprint(*raw, long_one ? spread : align::BlockRunner{});
        if (c.fp) {
          c.adur = static_cast<double>(raw->n()) / media::SR;
          if (raw->damaged() > 0)
            c.danado = true;
          else if (*c.adur < c.duration - 2.0)
            c.danado = true;
        }
      }
    }
    std::lock_guard<std::mutex> g(lock);
    if (c.audio) done += c.duration;
    _p("audio", done / total, "Extrayendo audio: " + c.name);
  });
}

}  // namespace engine
