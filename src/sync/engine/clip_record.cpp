/*
 * Turns clip records, accepted matches and the outcome of a run into JSON, with the result's
 * conversion calling those of its clips and edges. A missing value takes one of two forms: some
 * keys are written as null, while others are left out, so a reader has to handle both.
 */
#include "sync/engine/clip_record.h"

#include <string>

namespace engine {

core::json ClipRecord::to_json() const {
  core::json j = core::json::object();
  j["path"] = path;
  j["name"] = name;
  j["device"] = device ? core::json(*device) : core::json(nullptr);
  j["explicit"] = is_explicit;
  j["rel"] = rel;
  j["duration"] = duration;
  // Without a picture the key stays, holding null, so it can be looked up in each record; sound
  // below is treated alike.
  if (video) {
    core::json v = core::json::object();
    v["width"] = video->width;
    v["height"] = video->height;
    v["fps"] = video->fps;
    v["codec"] = video->codec;
    j["video"] = v;
  } else {
    j["video"] = nullptr;
  }
  if (audio) {
    core::json a = core::json::object();
    a["channels"] = audio->channels;
    a["rate"] = audio->rate;
    a["codec"] = audio->codec;
    j["audio"] = a;
  } else {
    j["audio"] = nullptr;
  }
  j["created"] = created;
  j["fecha"] = fecha;
  j["make"] = make;
  j["group"] = group;
  j["id"] = id;
  j["ts"] = ts ? core::json(*ts) : core::json(nullptr);
  // From here on absent values leave no key. Optionals are tested for presence, not value: an adur
  // of 0.0 is still written, whereas a false danado is not.
  if (adur) j["adur"] = *adur;
  if (danado) j["danado"] = true;
  if (orig_name) j["orig_name"] = *orig_name;
  if (orig_path) j["orig_path"] = *orig_path;
  if (corrected) j["corrected"] = true;
  if (k) j["k"] = *k;
  return j;
}

core::json Edge::to_json() const { return core::json::array({a, b, r.to_json()}); }

core::json SyncResult::to_json() const {
  core::json j = core::json::object();
  core::json cl = core::json::array();
  for (const auto& c : clips) cl.push_back(c.to_json());
  j["clips"] = cl;
  core::json pos = core::json::object();
  // JSON object keys must be text, so id 12 becomes "12"; conf below uses the same keys, letting
  // the two be joined by clip.
  for (const auto& [id, p] : positions) pos[std::to_string(id)] = p;
  j["positions"] = pos;
  // A std::set iterates in ascending order without repeats, so the copied list is sorted by
  // number.
  j["synced"] = core::json(std::vector<int>(synced.begin(), synced.end()));
  j["approx"] = core::json(std::vector<int>(approx.begin(), approx.end()));
  core::json cf = core::json::object();
  for (const auto& [id, s] : conf) cf[std::to_string(id)] = s;
  j["conf"] = cf;
  j["warnings"] = warnings;
  j["n_unsynced"] = n_unsynced;
  j["unsynced_start"] = unsynced_start ? core::json(*unsynced_start) : core::json(nullptr);
  core::json ed = core::json::array();
  for (const auto& e : edges) ed.push_back(e.to_json());
  j["edges"] = ed;
  core::json du = core::json::array();
  for (const auto& [a, b] : duplicados) du.push_back(core::json::array({a, b}));
  j["duplicados"] = du;
  j["drift_info"] = drift_info;
  j["folder"] = folder;
  j["fps_choice"] = fps_choice;
  return j;
}

}  // namespace engine
