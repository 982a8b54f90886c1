// One common timeline from the pairwise sound matches: components joined
// strongest match first, never letting two clips of one device overlap; the
// biggest component (by recorded seconds) becomes the timeline, camera time
// places what sound could not, and the rest is laid after the end.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "media/no_numeros.h"
#include "sync/engine/constants.h"
#include "sync/engine/syncjob.h"

namespace engine {

namespace {

double overlap(double pa, double da, double pm, double dm) {
  return std::min(pa + da, pm + dm) - std::max(pa, pm);
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  std::size_t n = std::min<std::size_t>(names.size(), 8);
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += ", ";
    out += names[k];
  }
  if (names.size() > 8) out += "\u2026";
  return out;
}

}  // namespace

bool SyncJob::_clashes(const std::map<int, double>& newpos, const std::map<int, double>& placed,
                       const std::map<int, const ClipRecord*>& by_id) const {
  for (const auto& [m, pm] : newpos) {
    const ClipRecord* cm = by_id.at(m);
    for (const auto& [a, pa] : placed) {
      if (newpos.count(a)) continue;
      const ClipRecord* ca = by_id.at(a);
      if (ca->group != cm->group) continue;
      if (overlap(pa, ca->duration, pm, cm->duration) > SAME_DEVICE_TOL) return true;
    }
  }
  return false;
}

std::map<int, double>& SyncJob::solve() {
  static const std::vector<ClipRecord> kNone;
  const std::vector<ClipRecord>& cl = clips ? *clips : kNone;

  std::map<int, const ClipRecord*> by_id;
  for (const auto& c : cl) by_id[c.id] = &c;
  auto dur = [&](int cid) { return by_id.at(cid)->duration; };

  // Components: members in insertion order, keyed by the founding clip; each
  // clip's start within its component lives in `rel`.
  std::vector<int> keys;
  std::unordered_map<int, std::vector<int>> comps;
  std::unordered_map<int, bool> alive;
  std::unordered_map<int, int> owner;
  std::unordered_map<int, double> rel;
  std::map<int, double> conf_w;
  for (const auto& c : cl) {
    keys.push_back(c.id);
    comps[c.id] = {c.id};
    alive[c.id] = true;
    owner[c.id] = c.id;
    rel[c.id] = 0.0;
    conf_w[c.id] = 0.0;
  }
  int rejected = 0, inconsistent = 0;

  // Same-device guard of the merges: clips of named devices only, by name.
  // Clips of the receiving component are indexed by device so that a merge
  // costs the pairs of one device, not every pair.
  auto clash = [&](const std::vector<int>& compA,
                   const std::vector<std::pair<int, double>>& posB) {
    std::unordered_map<std::string, std::vector<int>> by_dev;
    for (const auto& [m, pm] : posB) {
      const ClipRecord* cm = by_id.at(m);
      if (cm->is_explicit && cm->device) by_dev.try_emplace(*cm->device);
    }
    if (by_dev.empty()) return false;
    for (int a : compA) {
      const ClipRecord* ca = by_id.at(a);
      if (!ca->is_explicit || !ca->device) continue;
      auto it = by_dev.find(*ca->device);
      if (it != by_dev.end()) it->second.push_back(a);
    }
    for (const auto& [m, pm] : posB) {
      const ClipRecord* cm = by_id.at(m);
      if (!cm->is_explicit || !cm->device) continue;
      for (int a : by_dev[*cm->device]) {
        if (overlap(rel.at(a), dur(a), pm, cm->duration) > SAME_DEVICE_TOL) return true;
      }
    }
    return false;
  };

  // Strongest matches first; equal scores keep their order.
  std::vector<const Edge*> order;
  if (edges)
    for (const auto& e : *edges) order.push_back(&e);
  auto zkey = [](const Edge* e) {
    return std::isnan(e->r.z) ? -std::numeric_limits<double>::infinity() : e->r.z;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const Edge* x, const Edge* y) { return zkey(x) > zkey(y); });

  for (const Edge* e : order) {
    int i = e->a, j = e->b;
    double off = e->r.off, z = e->r.z;
    int A = owner.at(i), B = owner.at(j);
    if (A == B) {
      double resid = rel[j] - rel[i] - off;
      if (std::fabs(resid) > 0.12) ++inconsistent;
      continue;
    }
    double shift = rel[i] + off - rel[j];
    std::vector<std::pair<int, double>> cand;
    for (int m : comps[B]) cand.emplace_back(m, rel[m] + shift);
    if (!clash(comps[A], cand)) {
      for (const auto& [m, p] : cand) {
        rel[m] = p;
        comps[A].push_back(m);
        owner[m] = A;
      }
      comps[B].clear();
      alive[B] = false;
      conf_w[i] = std::max(conf_w[i], z);
      conf_w[j] = std::max(conf_w[j], z);
      continue;
    }
    bool small_is_b = comps[B].size() <= comps[A].size();
    int small = small_is_b ? B : A, big = small_is_b ? A : B;
    int clip = small_is_b ? j : i;
    double p = small_is_b ? rel[i] + off : rel[j] - off;
    if (comps[small].size() > 1 && !clash(comps[big], {{clip, p}})) {
      auto& sv = comps[small];
      sv.erase(std::find(sv.begin(), sv.end(), clip));
      rel[clip] = p;
      comps[big].push_back(clip);
      owner[clip] = big;
      conf_w[clip] = std::max(conf_w[clip], z);
    } else {
      ++rejected;
    }
  }

  // Main component: several clips before single ones, then most seconds.
  struct Comp {
    int key;
    std::vector<int> members;
    double total;
  };
  std::vector<Comp> all;
  for (int k : keys) {
    if (!alive[k]) continue;
    double t = 0.0;
    for (int m : comps[k]) t += dur(m);
    all.push_back({k, comps[k], t});
  }
  std::stable_sort(all.begin(), all.end(), [](const Comp& x, const Comp& y) {
    bool xs = x.members.size() > 1, ys = y.members.size() > 1;
    if (xs != ys) return xs;
    return x.total > y.total;
  });
  bool has_main = !all.empty() && all[0].members.size() > 1;
  auto as_component = [&](const Comp& c) {
    Component out;
    for (int m : c.members) out.emplace_back(m, rel[m]);
    return out;
  };
  std::vector<Component> rest;
  for (std::size_t k = has_main ? 1 : 0; k < all.size(); ++k) rest.push_back(as_component(all[k]));

  std::map<int, double> pos;
  std::set<int> syn, apx, refined;
  double t_end = 0.0;
  if (has_main) {
    double mn = std::numeric_limits<double>::infinity();
    for (int m : all[0].members) mn = std::min(mn, rel[m]);
    for (int m : all[0].members) {
      pos[m] = rel[m] - mn;
      syn.insert(m);
      t_end = std::max(t_end, pos[m] + dur(m));
    }
    rest = _place_by_time(rest, pos, syn, apx, refined, conf_w);
  }

  if (!rest.empty()) {
    if (!pos.empty()) {
      t_end = -std::numeric_limits<double>::infinity();
      for (const auto& [m, p] : pos) t_end = std::max(t_end, p + dur(m));
    }
    double cursor = has_main ? t_end + 10.0 : 0.0;
    auto sort_key = [&](const Component& c) {
      std::pair<std::string, std::string> best;
      bool first = true;
      for (const auto& [m, p] : c) {
        const ClipRecord* r = by_id.at(m);
        std::pair<std::string, std::string> kk{r->created.empty() ? std::string("~") : r->created,
                                              r->rel};
        if (first || kk < best) best = kk;
        first = false;
      }
      return best;
    };
    std::vector<std::pair<std::pair<std::string, std::string>, Component>> keyed;
    for (auto& c : rest) keyed.emplace_back(sort_key(c), std::move(c));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    unsynced_start = cursor;
    for (const auto& [kk, c] : keyed) {
      double mn = std::numeric_limits<double>::infinity();
      for (const auto& [m, p] : c) mn = std::min(mn, p);
      double end = -std::numeric_limits<double>::infinity();
      for (const auto& [m, p] : c) {
        pos[m] = cursor + (p - mn);
        end = std::max(end, pos[m] + dur(m));
      }
      cursor = end + 2.0;
    }
  } else {
    unsynced_start.reset();
  }

  int n_un = static_cast<int>(cl.size()) - static_cast<int>(syn.size());

  std::vector<std::string> w;
  // Counted as a person says it: "1 coincidencia que no encajaba", "3 … encajaban".
  if (inconsistent == 1)
    w.push_back("Se ignoró 1 coincidencia que no encajaba con el resto (pasa si suena la misma canción "
                "dos veces). Revisa a ojo los clips de música.");
  else if (inconsistent > 1)
    w.push_back("Se ignoraron " + std::to_string(inconsistent) +
                " coincidencias que no encajaban con el resto (pasa si suena la misma canción "
                "dos veces). Revisa a ojo los clips de música.");
  if (rejected == 1)
    w.push_back("Se descartó 1 coincidencia dudosa porque hacía solapar clips de la misma cámara.");
  else if (rejected > 1)
    w.push_back("Se descartaron " + std::to_string(rejected) +
                " coincidencias dudosas porque hacían solapar clips de la misma cámara.");
  std::vector<std::string> damaged, silent;
  for (const auto& c : cl) {
    if (c.danado) damaged.push_back(c.name);
    // A clip without sound that the camera's clock placed does not go to the
    // end: the notice of the clips placed by the clock counts it.
    if ((!c.audio || !c.fp) && !syn.count(c.id)) silent.push_back(c.name);
  }
  if (!damaged.empty())
    w.push_back(std::string(damaged.size() == 1 ? "Archivo" : "Archivos") +
                " con partes dañadas o cortadas (se ha aprovechado el audio que se podía leer): " +
                name_list(damaged) + (damaged.size() == 1 ? ". Revísalo en el editor." : ". Revísalos en el editor."));
  // The tools' own notice, for each file it concerns.
  for (const auto& c : cl)
    if (c.no_numeros > 0) w.push_back("«" + c.name + "»: " + media::aviso_no_numeros(c.no_numeros));
  if (duplicados)
    for (const auto& [a, b] : *duplicados)
      w.push_back("«" + b + "» es una copia idéntica de «" + a + "»: sobra uno de los dos.");
  // A file that was gone or could not be read must not vanish without a
  // word: the user would look for that camera file on the timeline.
  std::vector<std::string> unread;
  for (const auto* list : {&missing, &omitted, &no_leidos})
    for (const auto& p : *list) {
      std::string n = p.substr(p.rfind('/') + 1);
      if (std::find(unread.begin(), unread.end(), n) == unread.end()) unread.push_back(std::move(n));
    }
  if (unread.size() == 1) {
    w.push_back("«" + unread[0] + "» no se ha podido leer y se ha dejado fuera de la secuencia.");
  } else if (unread.size() > 1) {
    w.push_back(std::to_string(unread.size()) +
                " archivos no se han podido leer y se han dejado fuera de la secuencia: " +
                name_list(unread));
  }
  if (!silent.empty()) w.push_back("Sin audio utilizable (van al final): " + name_list(silent));
  if (refined.size() == 1)
    w.push_back("1 clip se ha encontrado buscando su audio cerca de la hora de la cámara.");
  else if (refined.size() > 1)
    w.push_back(std::to_string(refined.size()) +
                " clips se han encontrado buscando su audio cerca de la hora de la cámara.");
  if (apx.size() == 1)
    w.push_back("1 clip no tiene sonido en común con nadie y se ha colocado por la hora de la "
                "cámara (morado, precisión aprox. ±1 s): ajústalo a ojo si hace falta.");
  else if (apx.size() > 1)
    w.push_back(std::to_string(apx.size()) +
                " clips no tienen sonido en común con nadie y se han colocado por la hora de la "
                "cámara (morados, precisión aprox. ±1 s): ajústalos a ojo si hace falta.");

  positions = std::move(pos);
  synced = std::move(syn);
  approx = std::move(apx);
  conf = std::move(conf_w);
  warnings = std::move(w);
  n_unsynced = n_un;
  return positions;
}

}  // namespace engine
