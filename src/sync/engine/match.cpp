// Third stage: every eligible pair of fingerprinted clips compared on the
// pool (longest shorter clip first, so the slow pairs start early), rescued
// by pieces when the whole comparison is unclear, refined on the audio.
#include <algorithm>
#include <mutex>
#include <string>

#include "sync/engine/compare.h"
#include "sync/engine/refine.h"
#include "sync/engine/rescue.h"
#include "sync/engine/syncjob.h"
#include "sync/engine/syncjob_pool.h"

namespace engine {

std::vector<Edge>& SyncJob::match() {
  std::vector<const ClipRecord*> cands;
  if (clips)
    for (const auto& c : *clips)
      if (c.fp) cands.push_back(&c);

  std::vector<std::pair<const ClipRecord*, const ClipRecord*>> pairs;
  for (std::size_t x = 0; x < cands.size(); ++x)
    for (std::size_t y = x + 1; y < cands.size(); ++y) {
      const ClipRecord* a = cands[x];
      const ClipRecord* b = cands[y];
      // One device records one clip at a time: its clips never overlap.
      if (a->is_explicit && b->is_explicit && a->device == b->device) continue;
      pairs.emplace_back(a, b);
    }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& p, const auto& q) {
    return std::min(p.first->duration, p.second->duration) >
           std::min(q.first->duration, q.second->duration);
  });

  std::size_t done = 0;
  const std::size_t N = std::max<std::size_t>(1, pairs.size());
  std::vector<Edge> out;
  std::mutex lock;
  if (pairs.empty()) {
    _p("match", 1.0, "Nada que comparar");
  } else {
    syncjob_pool::run_complete(pairs.size(), workers, [&](std::size_t k) {
      _check();
      const ClipRecord& a = *pairs[k].first;
      const ClipRecord& b = *pairs[k].second;
      std::optional<MatchResult> r = compare(*a.fp, *b.fp);
      bool accepted = _acepta(r);
      if (!accepted) {
        auto rr = rescate_por_trozos(*a.fp, *b.fp);
        if (rr) {
          r = std::move(rr);
          accepted = true;
        }
      }
      if (accepted) {
        double o = r->off, q = 0.0;
        if (a.raw && b.raw) std::tie(o, q) = refine(*a.raw, *b.raw, r->off);
        r->coarse = r->off;
        r->off = o;
        r->fine = q;
      }
      std::lock_guard<std::mutex> g(lock);
      ++done;
      if (accepted) out.push_back(Edge{a.id, b.id, *r});
      _p("match", static_cast<double>(done) / static_cast<double>(N),
         "Comparando audios (" + std::to_string(done) + "/" + std::to_string(N) + ")");
    });
  }
  edges = std::move(out);
  return *edges;
}

}  // namespace engine
