// Floating components placed by camera time: a device's clock is mapped onto
// the timeline through its clips already placed by sound, the prediction is
// checked by a sound search nearby, and a component moves as a whole.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/numeric.h"
#include "sync/align/corr_curve.h"
#include "sync/align/refine.h"
#include "sync/engine/syncjob.h"

namespace engine {

std::vector<SyncJob::Component> SyncJob::_place_by_time(const std::vector<Component>& rest,
                                                        std::map<int, double>& positions_w,
                                                        std::set<int>& synced_w,
                                                        std::set<int>& approx_w,
                                                        std::set<int>& refined_w,
                                                        std::map<int, double>& conf_w) {
  std::map<int, const ClipRecord*> by_id;
  if (clips)
    for (const auto& c : *clips) by_id[c.id] = &c;

  std::vector<Component> left;
  for (const Component& comp : rest) {
    // Members by relative path; equal paths keep the component's order.
    std::vector<std::size_t> idx(comp.size());
    for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = k;
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) {
      return by_id.at(comp[x].first)->rel < by_id.at(comp[y].first)->rel;
    });
    bool placed = false;
    for (std::size_t k : idx) {
      int m = comp[k].first;
      double relm = comp[k].second;
      const ClipRecord& c = *by_id.at(m);
      if (!c.ts) continue;
      std::vector<std::pair<double, double>> anchors;
      for (int s : synced_w) {
        const ClipRecord* r = by_id.at(s);
        if (r->group != c.group || !r->ts) continue;
        anchors.emplace_back(*r->ts, positions_w.at(s) - *r->ts);
      }
      if (anchors.empty()) continue;
      std::vector<double> offs;
      for (auto& a : anchors) offs.push_back(a.second);
      double med = core::median(offs);
      std::vector<std::pair<double, double>> kept;
      for (auto& a : anchors)
        if (std::fabs(a.second - med) < 5.0) kept.push_back(a);
      if (kept.empty()) continue;
      std::optional<std::pair<double, double>> before, after;
      for (auto& a : kept) {
        if (a.first <= *c.ts) {
          if (!before || a > *before) before = a;
        } else {
          if (!after || a < *after) after = a;
        }
      }
      double sum = 0.0;
      int cnt = 0;
      if (before) sum += before->second, ++cnt;
      if (after) sum += after->second, ++cnt;
      double pred = *c.ts + sum / cnt;
      double shift = pred - relm;
      auto make = [&](double sh) {
        std::map<int, double> np;
        for (const auto& [id, p] : comp) np[id] = p + sh;
        return np;
      };
      std::map<int, double> newpos = make(shift);
      auto found = _refine_near(c, newpos.at(m), positions_w, synced_w);
      if (found) {
        shift += found->first - newpos.at(m);
        newpos = make(shift);
      }
      // Only the member whose camera time placed the component must not start
      // before the timeline: its partners may (a camera that was already
      // recording when the first recorder started), and the timelines take
      // negative starts as they are.
      if (newpos.at(m) < 0.0) continue;
      if (_clashes(newpos, positions_w, by_id)) continue;
      for (const auto& [id, p] : newpos) {
        positions_w[id] = p;
        synced_w.insert(id);
        if (found) {
          refined_w.insert(id);
          auto it = conf_w.find(id);
          double cur = it == conf_w.end() ? 0.0 : it->second;
          conf_w[id] = std::max(cur, found->second);
        } else {
          approx_w.insert(id);
        }
      }
      placed = true;
      break;
    }
    if (!placed) left.push_back(comp);
  }
  return left;
}

std::optional<std::pair<double, double>> SyncJob::_refine_near(
    const ClipRecord& c, double pred, const std::map<int, double>& positions_w,
    const std::set<int>& synced_w, double win) const {
  if (!c.fp) return std::nullopt;
  std::map<int, const ClipRecord*> by_id;
  if (clips)
    for (const auto& r : *clips) by_id[r.id] = &r;

  struct Hit {
    double start, z, ratio;
    int id;
  };
  std::vector<Hit> hits;
  for (int s : synced_w) {
    const ClipRecord* p = by_id.at(s);
    if (p->group == c.group || !p->fp) continue;
    double ps = positions_w.at(s);
    double ov = std::min(ps + p->duration, pred + c.duration) - std::max(ps, pred);
    if (ov < 5.0) continue;
    auto pk = align::local_peak(*p->fp, *c.fp, pred - ps, win);
    if (!pk) continue;
    hits.push_back({ps + pk->off, pk->z, pk->ratio, s});
  }
  if (hits.empty()) return std::nullopt;
  auto zkey = [](double z) { return std::isnan(z) ? -std::numeric_limits<double>::infinity() : z; };
  std::stable_sort(hits.begin(), hits.end(),
                   [&](const Hit& x, const Hit& y) { return zkey(x.z) > zkey(y.z); });

  std::vector<Hit> agree;
  if (hits[0].z >= 9.0 && hits[0].ratio >= 1.4) {
    agree = {hits[0]};
  } else {
    for (const Hit& centre : hits) {
      std::vector<Hit> cand;
      std::set<std::string> groups;
      for (const Hit& h : hits) {
        if (std::fabs(h.start - centre.start) <= 0.06 && h.z >= 4.0) {
          cand.push_back(h);
          groups.insert(by_id.at(h.id)->group);
        }
      }
      if (groups.size() >= 2 && cand.size() > agree.size()) agree = cand;
    }
    if (agree.empty()) return std::nullopt;
  }
  double sum = 0.0;
  for (const Hit& h : agree) sum += h.start;
  double start = sum / static_cast<double>(agree.size());
  const ClipRecord* ref = by_id.at(agree[0].id);
  if (c.raw && ref->raw) {
    double ref_start = positions_w.at(ref->id);
    double off0 = start - ref_start;
    double roff = align::refine(*ref->raw, *c.raw, off0).first;
    if (std::fabs(roff - off0) < 0.05) start = ref_start + roff;
  }
  return std::make_pair(start, agree[0].z);
}

}  // namespace engine
