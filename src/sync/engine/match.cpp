// Third stage: every eligible pair of fingerprinted clips compared on the
// pool (longest shorter clip first, so the slow pairs start early), rescued
// by pieces when the whole comparison is unclear, refined on the audio.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync/align/compare.h"
#include "sync/align/refine.h"
#include "sync/align/rescue.h"
#include "sync/engine/syncjob.h"
#include "sync/engine/syncjob_pool.h"

namespace engine {

// A pair's outcome depends only on the two clips' fingerprints and analysis
// audio, so a pair whose two clips still hold the very same ones gives the
// same outcome again: after the drift correction only the corrected
// recorders' pairs are compared anew.
struct MatchMemo {
  struct Sound {
    std::uint64_t fp = 0;                     // Fingerprint::id()
    std::weak_ptr<const media::AudioReader> raw;     // the same object, still alive
    bool has_raw = false;
  };
  std::map<int, Sound> sound;                         // by clip id
  std::vector<std::uint64_t> compared;                // pair keys, sorted
  std::map<std::uint64_t, align::MatchResult> accepted;      // by pair key

  static std::uint64_t key(int a, int b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
           static_cast<std::uint32_t>(b);
  }
  static Sound of(const ClipRecord& c) {
    return Sound{c.fp ? c.fp->id() : 0, c.raw, static_cast<bool>(c.raw)};
  }
  bool same_sound(const ClipRecord& c) const {
    auto it = sound.find(c.id);
    if (it == sound.end() || !c.fp || it->second.fp != c.fp->id()) return false;
    if (it->second.has_raw != static_cast<bool>(c.raw)) return false;
    return !c.raw || it->second.raw.lock() == c.raw;
  }
  // The earlier outcome of the pair (a, b) when it still holds: accepted (with
  // its result) or not.
  std::optional<std::optional<align::MatchResult>> outcome(const ClipRecord& a,
                                                    const ClipRecord& b) const {
    const std::uint64_t k = key(a.id, b.id);
    if (!std::binary_search(compared.begin(), compared.end(), k)) return std::nullopt;
    if (!same_sound(a) || !same_sound(b)) return std::nullopt;
    auto it = accepted.find(k);
    if (it == accepted.end()) return std::optional<align::MatchResult>{};
    return std::optional<align::MatchResult>{it->second};
  }
};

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
  // The new matching with the corrected recordings counts its pairs afresh:
  // under a text of its own, so that no count the user saw seems to go back.
  const std::string que = _remap.count("match") ? "Comparando con el audio corregido (" : "Comparando audios (";
  std::vector<Edge> out;
  std::mutex lock;
  const std::shared_ptr<const MatchMemo> before = match_memo_;
  auto memo = std::make_shared<MatchMemo>();
  for (const ClipRecord* c : cands) memo->sound.emplace(c->id, MatchMemo::of(*c));
  memo->compared.reserve(pairs.size());
  for (const auto& [a, b] : pairs) memo->compared.push_back(MatchMemo::key(a->id, b->id));
  std::sort(memo->compared.begin(), memo->compared.end());
  if (pairs.empty()) {
    _p("match", 1.0, "Nada que comparar");
  } else {
    syncjob_pool::run_complete(pairs.size(), workers, [&](std::size_t k) {
      _check();
      const ClipRecord& a = *pairs[k].first;
      const ClipRecord& b = *pairs[k].second;
      std::optional<align::MatchResult> r;
      bool accepted = false;
      if (auto known = before ? before->outcome(a, b) : std::nullopt) {
        r = std::move(*known);
        accepted = r.has_value();
      } else {
        r = align::compare(*a.fp, *b.fp);
        accepted = align::_acepta(r);
        if (!accepted) {
          auto rr = align::rescate_por_trozos(*a.fp, *b.fp);
          if (rr) {
            r = std::move(rr);
            accepted = true;
          }
        }
        if (accepted) {
          double o = r->off, q = 0.0;
          if (a.raw && b.raw) std::tie(o, q) = align::refine(*a.raw, *b.raw, r->off);
          r->coarse = r->off;
          r->off = o;
          r->fine = q;
        }
      }
      std::lock_guard<std::mutex> g(lock);
      ++done;
      if (accepted) {
        out.push_back(Edge{a.id, b.id, *r});
        memo->accepted.emplace(MatchMemo::key(a.id, b.id), *r);
      }
      _p("match", static_cast<double>(done) / static_cast<double>(N),
         que + std::to_string(done) + "/" + std::to_string(N) + ")");
    });
  }
  edges = std::move(out);
  match_memo_ = std::move(memo);
  return *edges;
}

std::vector<std::string> SyncJob::_grupos_mezclados() const {
  std::vector<std::string> out;
  if (!clips) return out;
  for (std::size_t x = 0; x < clips->size(); ++x) {
    const ClipRecord& a = (*clips)[x];
    if (!a.is_explicit || !a.device || !a.fp) continue;
    if (std::find(out.begin(), out.end(), *a.device) != out.end()) continue;
    for (std::size_t y = x + 1; y < clips->size(); ++y) {
      const ClipRecord& b = (*clips)[y];
      if (!b.is_explicit || b.device != a.device || !b.fp) continue;
      if (synced.count(a.id) && synced.count(b.id)) continue;
      if (_kind_label(a) == _kind_label(b)) continue;
      _check();
      if (align::_acepta(align::compare(*a.fp, *b.fp)) || align::rescate_por_trozos(*a.fp, *b.fp)) {
        out.push_back(*a.device);
        break;
      }
    }
  }
  return out;
}

}  // namespace engine
