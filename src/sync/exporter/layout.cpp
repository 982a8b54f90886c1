/*
 * Chooses the sequence rate and size by weighing clips by duration, converts seconds to frames and
 * packs clips into lanes. build_layout derives the real rate once and uses it for each start and
 * length, so overlaps are judged on whole frames, not on seconds. It works in three passes: order
 * the groups, give each clip its frames, then fill the lanes group by group.
 */
#include "sync/exporter/layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>

#include "core/numeric.h"
#include "core/paths.h"

namespace exporter {

namespace {

// Frame counts and timebases far beyond any real timeline; keeps every
// double-to-integer step defined and leaves room for 64-bit time products.
constexpr double kMaxFrames = 1e15;
constexpr double kMaxRate = 1e6;

bool has_video(const ExportClip& c) { return c.video.has_value(); }

}  // namespace

RateTriple _real_fps(double f) {
  if (!std::isfinite(f) || std::fabs(f) > kMaxRate) {
    throw std::invalid_argument("frame rate is not a usable number");
  }
  RateTriple r;
  r.tb = static_cast<int64_t>(core::round_half_even(f));
  r.ntsc = std::fabs(f - static_cast<double>(r.tb)) > 0.001;
  r.real = r.ntsc ? static_cast<double>(r.tb) * 1000.0 / 1001.0 : static_cast<double>(r.tb);
  return r;
}

int64_t to_frames(double seconds, double real) {
  double v = seconds * real;
  // The bound is tested before the cast, since converting a NaN or out-of-range double to an
  // integer is undefined.
  if (!std::isfinite(v) || std::fabs(v) > kMaxFrames) {
    throw std::invalid_argument("la secuencia sería demasiado larga: un tiempo no cabe en fotogramas");
  }
  return static_cast<int64_t>(core::round_half_even(v));
}

std::optional<double> fixed_fps_choice(std::string_view choice) {
  if (choice.empty() || choice == "auto") return std::nullopt;
  std::string_view s = choice;
  // Surrounding blanks and a leading "+" are accepted, as a decimal reader would.
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0.0;
  bool ok = false;
  if (!s.empty() && s.front() != '-') {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be consumed: "23,976" parses as 23, stops at the comma and is refused.
    ok = ec == std::errc() && ptr == s.data() + s.size();
  }
  // from_chars also reads "inf" and "nan", so a successful parse is not enough.
  if (!ok || !std::isfinite(v) || !(v > 0.0) || v > kMaxRate) {
    throw std::invalid_argument("frecuencia de fotogramas no válida: \"" + std::string(choice) + "\"");
  }
  return v;
}

double choose_fps(const std::vector<ExportClip>& clips, std::string_view choice) {
  if (auto fixed = fixed_fps_choice(choice)) return *fixed;
  // Weight per exact rate value, in order of first appearance.
  std::vector<std::pair<double, double>> weights;
  for (const auto& c : clips) {
    if (!c.video || c.video->fps == 0.0 || std::isnan(c.video->fps)) continue;
    auto it = std::find_if(weights.begin(), weights.end(),
                           [&](const auto& w) { return w.first == c.video->fps; });
    if (it == weights.end()) {
      weights.emplace_back(c.video->fps, c.duration);
    } else {
      it->second += c.duration;
    }
  }
  if (weights.empty()) return 25.0;
  auto best = weights.begin();
  for (auto it = weights.begin(); it != weights.end(); ++it) {
    // Only a strictly larger sum replaces the leader; >= would hand ties to the rate seen last.
    if (it->second > best->second) best = it;
  }
  return best->first;
}

double choose_fps(const std::vector<ExportClip>& clips, double choice) {
  if (!std::isfinite(choice) || !(choice > 0.0) || choice > kMaxRate) {
    throw std::invalid_argument("frecuencia de fotogramas no válida");
  }
  return choice;
}

std::pair<int, int> choose_size(const std::vector<ExportClip>& clips) {
  std::vector<std::pair<std::pair<int, int>, double>> weights;
  for (const auto& c : clips) {
    // A clip with either dimension 0 adds no weight, so a half-known size cannot win.
    if (!c.video || c.video->width == 0 || c.video->height == 0) continue;
    std::pair<int, int> key{c.video->width, c.video->height};
    auto it = std::find_if(weights.begin(), weights.end(),
                           [&](const auto& w) { return w.first == key; });
    if (it == weights.end()) {
      weights.emplace_back(key, c.duration);
    } else {
      it->second += c.duration;
    }
  }
  if (weights.empty()) return {1920, 1080};
  auto best = weights.begin();
  for (auto it = weights.begin(); it != weights.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  return best->first;
}

TrackLayout build_layout(const SyncResultView& job, double fps) {
  TrackLayout out;
  out.rate = _real_fps(fps);
  const double real = out.rate.real;

  // Group order: groups with any video first, then by full Unicode lower-case
  // name (UTF-8 byte order is code point order). The original name breaks ties
  // between names equal after lower-casing, so the order is always the same.
  struct GroupKey {
    bool no_video;
    std::string lower;
    std::string name;
  };
  std::map<std::string, bool> group_has_video;
  // A new entry starts as false and |= keeps a true once set, so one clip with video makes the
  // whole group a video group.
  for (const auto& c : job.clips) group_has_video[c.group] |= has_video(c);
  std::vector<GroupKey> groups;
  for (const auto& [name, video] : group_has_video) {
    groups.push_back({!video, core::lower_unicode(name), name});
  }
  std::sort(groups.begin(), groups.end(), [](const GroupKey& a, const GroupKey& b) {
    return std::tie(a.no_video, a.lower, a.name) < std::tie(b.no_video, b.lower, b.name);
  });
  std::map<std::string, std::vector<LaidClip>> by_group;

  // Every clip gets its frames before any lane is formed.
  std::set<int> seen;
  bool any = false;
  int64_t total = 0;
  for (const auto& c : job.clips) {
    // Positions and frames are keyed by id, so a second clip with the same id would overwrite the
    // frames of the first.
    if (!seen.insert(c.id).second) {
      throw std::invalid_argument("duplicate clip id " + std::to_string(c.id));
    }
    auto pos = job.positions.find(c.id);
    if (pos == job.positions.end()) {
      throw std::invalid_argument("clip " + std::to_string(c.id) + " has no position");
    }
    LaidClip lc;
    lc.clip = &c;
    lc.start_f = to_frames(pos->second, real);
    // Very short clips still get one frame: 0.01 s at 25 fps is 0.25 and would round to 0.
    lc.dur_f = std::max<int64_t>(1, to_frames(c.duration, real));
    out.frames[c.id] = {lc.start_f, lc.dur_f};
    by_group[c.group].push_back(lc);
    // The first clip sets the total outright instead of being compared with the initial 0, so
    // clips lying wholly before frame 0 keep a negative end.
    total = any ? std::max(total, lc.start_f + lc.dur_f) : lc.start_f + lc.dur_f;
    any = true;
  }
  out.total = any ? total : 1;

  for (const auto& g : groups) {
    auto& clips = by_group[g.name];
    // Start order lets the lane search below look at just the last clip of each lane.
    std::stable_sort(clips.begin(), clips.end(), [](const LaidClip& a, const LaidClip& b) {
      if (a.start_f != b.start_f) return a.start_f < b.start_f;
      return a.clip->rel < b.clip->rel;
    });
    std::vector<std::vector<LaidClip>> lanes;
    for (const auto& lc : clips) {
      bool placed = false;
      for (auto& lane : lanes) {
        const auto& last = lane.back();
        // Touching is not overlapping. With clips at frames 0-100, 50-150 and 100-120, the second
        // opens a new lane, and the third starts where the first ends and joins the first lane.
        if (last.start_f + last.dur_f <= lc.start_f) {
          lane.push_back(lc);
          placed = true;
          break;
        }
      }
      if (!placed) lanes.push_back({lc});
    }
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      std::string name =
          lanes.size() == 1 ? g.name : g.name + " (" + std::to_string(i + 1) + ")";
      out.lanes.push_back({std::move(name), std::move(lanes[i])});
    }
  }
  return out;
}

}  // namespace exporter
