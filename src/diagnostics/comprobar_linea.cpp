/*
 * Reads exported timelines back from disk and reports, in words, what an editor would stumble
 * over. check_xml and check_fcpxml follow the same path: load the document, index its media by id,
 * confirm that the media exist, then walk the clips for bad durations, overlaps and dangling
 * references. The FCPXML check also compares clip offsets with the job's positions. Problems found
 * are returned as a list, while a document too malformed to interpret throws, so callers must
 * handle both. FCPXML times are handled as fractions, because frame alignment cannot be decided
 * reliably in floating point.
 */
#include "diagnostics/comprobar_linea.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include <boost/multiprecision/cpp_int.hpp>
#include <pugixml.hpp>

#include "core/pytext.h"

namespace pruebas {

namespace {

using Rational = boost::multiprecision::cpp_rational;
using BigInt = boost::multiprecision::cpp_int;
using Opt = std::optional<std::string>;

// `root` is only a handle into the returned document, so callers must keep that document alive
// while they use any node, even if they do not touch it again.
pugi::xml_document load(const std::string& path, pugi::xml_node& root) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path.c_str(), pugi::parse_default);
  if (!r) throw std::runtime_error("XML ilegible " + path + ": " + r.description());
  root = doc.document_element();
  return doc;
}

// Keeps a missing attribute apart from an empty one; ids are compared in this form throughout.
Opt attr(pugi::xml_node n, const char* name) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) return std::nullopt;
  return std::string(a.value());
}

std::string shown(const Opt& o) { return o ? *o : "None"; }

void strip_ascii_space(std::string& s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  s.erase(0, i);
}

// Decimal integer, optionally signed, surrounding white space allowed.
long long parse_int(std::string s, const char* what) {
  strip_ascii_space(s);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // At most 18 digits: the largest such number, 10^18 - 1, fits in a long long, so stoll below
  // cannot overflow.
  if (i == s.size() || s.size() - i > 18) throw std::invalid_argument(std::string("no es un entero (") + what + "): '" + s + "'");
  for (std::size_t j = i; j < s.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(s[j])))
      throw std::invalid_argument(std::string("no es un entero (") + what + "): '" + s + "'");
  return std::stoll(s);
}

// Empty text is not a number. The cast matters because isdigit is undefined for negative char
// values, which non-ASCII bytes can be.
bool digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// An FCPXML time: trailing "s" removed, then "a/b" or a plain decimal.
Rational parse_time(const Opt& t, const char* what) {
  if (!t) throw std::invalid_argument(std::string("falta el atributo ") + what);
  std::string s = *t;
  while (!s.empty() && s.back() == 's') s.pop_back();
  strip_ascii_space(s);
  bool neg = false;
  std::string body = s;
  // The sign is taken off first, so the digit checks below reject a second sign.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.erase(0, 1);
  }
  Rational v;
  auto slash = body.find('/');
  if (slash != std::string::npos) {
    // "1001/30000s" becomes exactly 1001/30000. Arbitrary-size integers mean long numerators
    // cannot overflow.
    std::string a = body.substr(0, slash), b = body.substr(slash + 1);
    if (!digits(a) || !digits(b)) throw std::invalid_argument("tiempo no válido: " + *t);
    BigInt den(b);
    // Rejected here so that it reads as a bad time instead of an arithmetic error from the
    // fraction type.
    if (den == 0) throw std::invalid_argument("tiempo no válido: " + *t);
    v = Rational(BigInt(a), den);
  } else {
    auto dot = body.find('.');
    std::string ip = dot == std::string::npos ? body : body.substr(0, dot);
    std::string fp = dot == std::string::npos ? "" : body.substr(dot + 1);
    if ((ip.empty() && fp.empty()) || (!ip.empty() && !digits(ip)) || (!fp.empty() && !digits(fp)))
      throw std::invalid_argument("tiempo no válido: " + *t);
    // The denominator is ten for each decimal: "12.5" becomes 125 over 10, which reduces to 25/2.
    BigInt den = 1;
    for (std::size_t i = 0; i < fp.size(); ++i) den *= 10;
    v = Rational(BigInt((ip.empty() ? "0" : ip) + fp), den);
  }
  // Negation yields an expression object, so it is turned into a Rational to give both branches
  // one type.
  return neg ? Rational(-v) : v;
}

double to_double(const Rational& r) { return static_cast<double>(r); }

bool path_exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Removes every occurrence, not just a leading one. `what` must not be empty: an empty text is
// found at once each time and the loop would not end.
void remove_all_of(std::string& s, const std::string& what) {
  for (std::size_t i; (i = s.find(what)) != std::string::npos;) s.erase(i, what.size());
}

}  // namespace

// Works on bytes, so a multi-byte UTF-8 character written as several escapes comes out whole.
// "%20" gives 2 * 16 + 0 = 32, a blank. A percent sign without two hex digits after it is copied
// unchanged, and "+" stays "+".
std::string _pct_decode(const std::string& s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string o;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      o.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      // Skips the two digits; the loop's own step skips the percent sign.
      i += 2;
    } else {
      o.push_back(s[i]);
    }
  }
  return o;
}

std::vector<std::string> check_xml(const std::string& xml_path, const engine::SyncResult& job) {
  pugi::xml_node root;
  pugi::xml_document doc = load(xml_path, root);
  std::vector<std::string> p;
  pugi::xml_node seq = root.child("sequence");
  if (!seq) return {"no hay secuencia"};

  pugi::xml_node tbn = seq.child("rate").child("timebase");
  std::string tbt = tbn ? tbn.child_value() : "";
  // A missing or empty timebase becomes 0, which is not in the accepted set and is therefore
  // reported; other non-numeric text throws.
  long long tb = tbt.empty() ? 0 : parse_int(tbt, "timebase");
  static const std::set<long long> ok = {24, 25, 30, 48, 50, 60, 100, 120};
  if (!ok.count(tb)) p.push_back("timebase raro " + std::to_string(tb));

  // Clip ids anywhere (the root counts too, as the whole tree is walked).
  std::set<Opt> ids;
  bool any_clip = false;
  auto walk = [&](pugi::xml_node n, const char* tag, auto&& fn) {
    // The XPath below finds descendants only, so the starting node is tested by hand.
    if (std::string(n.name()) == tag) fn(n);
    for (pugi::xpath_node d : n.select_nodes((std::string(".//") + tag).c_str()))
      fn(d.node());
  };
  walk(root, "clipitem", [&](pugi::xml_node c) {
    any_clip = true;
    ids.insert(attr(c, "id"));
  });
  // The vector keeps document order for the messages and the map finds an id's slot. A repeated id
  // replaces the path but keeps its place.
  std::vector<std::pair<Opt, std::string>> files;
  std::map<Opt, std::size_t> file_at;
  walk(root, "file", [&](pugi::xml_node f) {
    pugi::xml_node pu = f.child("pathurl");
    std::string url = pu ? pu.child_value() : "";
    // In xmeml a file is described once and later mentioned by id alone, so an element without a
    // path is a mention, not an error.
    if (url.empty()) return;
    Opt id = attr(f, "id");
    auto it = file_at.find(id);
    if (it != file_at.end()) {
      files[it->second].second = url;
    } else {
      file_at[id] = files.size();
      files.emplace_back(id, url);
    }
  });
  for (auto& [id, url] : files) {
    std::string u = url;
    remove_all_of(u, "file://localhost");
    std::string path = _pct_decode(u);
    if (!path_exists(path)) p.push_back("el XML apunta a un archivo que no existe: " + path);
  }
  for (const char* kind : {"video", "audio"}) {
    int num = 0;
    for (pugi::xpath_node tn : seq.select_nodes((std::string("media/") + kind + "/track").c_str())) {
      ++num;
      // Starting below zero lets the first clip begin at frame 0. Each track is checked on its
      // own.
      long long last_end = -1;
      for (pugi::xml_node c : tn.node().children("clipitem")) {
        pugi::xml_node sn = c.child("start"), en = c.child("end");
        if (!sn || !en) throw std::invalid_argument("clipitem sin start o end");
        long long st = parse_int(sn.child_value(), "start");
        long long e = parse_int(en.child_value(), "end");
        pugi::xml_node nm = c.child("name");
        std::string name = nm ? nm.child_value() : "None";
        if (e <= st) p.push_back("clip con duración cero o negativa: " + name);
        // Touching clips are fine: after 0-100, a clip at 100-150 passes and one at 90-150 is
        // reported. Clips are taken in document order, so one written out of time order is
        // reported as well.
        if (st < last_end)
          p.push_back(std::string("clips solapados en la pista ") + kind + " " + std::to_string(num) + ": " + name);
        // The maximum matters when a short clip lies inside a long one: after 0-100 and 20-50, a
        // clip at 60-80 must still be measured against 100.
        last_end = std::max(last_end, e);
        pugi::xml_node fe = c.child("file");
        // The id must belong to a file element that carried a path somewhere in the document.
        if (!fe || !file_at.count(attr(fe, "id"))) p.push_back("clip sin archivo: " + name);
        for (pugi::xml_node ln : c.children("link")) {
          pugi::xml_node r = ln.child("linkclipref");
          Opt ref = r ? Opt(r.child_value()) : std::nullopt;
          // Links may point forwards or to another track, which is why all the ids were collected
          // before this loop.
          if (!ids.count(ref)) p.push_back("enlace roto en " + name);
        }
      }
    }
  }
  // An empty job may rightly produce an empty timeline.
  if (!any_clip && !job.clips.empty()) p.push_back("XML sin clips");
  return p;
}

std::vector<std::string> check_fcpxml(const std::string& path, const engine::SyncResult& job) {
  pugi::xml_node root;
  pugi::xml_document doc = load(path, root);
  if (std::string(root.name()) != "fcpxml") return {"no es un FCPXML"};
  std::vector<std::string> p;
  pugi::xml_node res = root.child("resources");
  if (!res) throw std::invalid_argument("FCPXML sin resources");
  std::map<Opt, pugi::xml_node> formats;
  for (pugi::xml_node f : res.children("format")) formats[attr(f, "id")] = f;
  // Same scheme as the files of check_xml: document order, and the last asset with a given id
  // wins.
  std::vector<std::pair<Opt, pugi::xml_node>> assets;
  std::map<Opt, std::size_t> asset_at;
  for (pugi::xml_node a : res.children("asset")) {
    Opt id = attr(a, "id");
    auto it = asset_at.find(id);
    if (it != asset_at.end()) {
      assets[it->second].second = a;
    } else {
      asset_at[id] = assets.size();
      assets.emplace_back(id, a);
    }
  }
  for (auto& [id, a] : assets) {
    pugi::xml_node mr = a.child("media-rep");
    // Once a media-rep is present its src is the one used; the asset's own src is not a fallback
    // for it.
    Opt src = mr ? attr(mr, "src") : attr(a, "src");
    if (!src) throw std::invalid_argument("asset sin src: " + shown(attr(a, "name")));
    std::string u = *src;
    remove_all_of(u, "file://");
    std::string fp = _pct_decode(u);
    if (!path_exists(fp)) p.push_back("FCPXML apunta a un archivo que no existe: " + fp);
    // Only assets that declare video need a format, so sound-only ones pass without it.
    Opt hv = attr(a, "hasVideo");
    if (hv && *hv == "1" && !formats.count(attr(a, "format")))
      p.push_back("asset sin formato válido: " + shown(attr(a, "name")));
  }
  pugi::xpath_node sq = root.select_node(".//sequence");
  if (!sq) throw std::invalid_argument("FCPXML sin sequence");
  auto fit = formats.find(attr(sq.node(), "format"));
  if (fit == formats.end()) throw std::invalid_argument("la secuencia no nombra un formato");
  Rational fdur = parse_time(attr(fit->second, "frameDuration"), "frameDuration");
  // Both alignment divisions below use this as the divisor.
  if (fdur == 0) throw std::invalid_argument("frameDuration cero");

  // Points into job.clips. Clips sharing a name leave only the last one to compare with.
  std::map<std::string, const engine::ClipRecord*> by_name;
  for (const auto& c : job.clips) by_name[c.name] = &c;
  struct Seg {
    Rational a, b;
    Opt name;
  };
  // Lanes are kept in order of appearance. Clips without a lane attribute form a group of their
  // own.
  std::vector<std::pair<Opt, std::vector<Seg>>> lanes;
  std::size_t count = 0;
  for (pugi::xpath_node xn : root.select_nodes(".//asset-clip")) {
    pugi::xml_node c = xn.node();
    ++count;
    Opt name = attr(c, "name");
    if (!asset_at.count(attr(c, "ref"))) p.push_back("clip sin asset: " + shown(name));
    Rational off = parse_time(attr(c, "offset"), "offset");
    Rational dur = parse_time(attr(c, "duration"), "duration");
    // A time falls on a frame exactly when its quotient by the frame duration reduces to a whole
    // number. With 1/25 s frames, 6/25 gives 6 and passes, while 1/10 gives 5/2 and is reported.
    if (boost::multiprecision::denominator(Rational(off / fdur)) != 1 ||
        boost::multiprecision::denominator(Rational(dur / fdur)) != 1)
      p.push_back("clip fuera de fotograma: " + shown(name));
    if (dur <= 0) p.push_back("clip con duración cero: " + shown(name));
    Opt lane = attr(c, "lane");
    auto lt = std::find_if(lanes.begin(), lanes.end(), [&](auto& l) { return l.first == lane; });
    if (lt == lanes.end()) {
      lanes.push_back({lane, {}});
      lt = std::prev(lanes.end());
    }
    lt->second.push_back(Seg{off, Rational(off + dur), name});
    if (name) {
      auto bn = by_name.find(*name);
      // A name unknown to the job is not compared here; a known clip without a position throws.
      if (bn != by_name.end()) {
        auto pos = job.positions.find(bn->second->id);
        if (pos == job.positions.end())
          throw std::out_of_range("el clip " + *name + " no tiene posición en el trabajo");
        double d = to_double(off) - pos->second;
        // Snapping to frames may move a clip by up to one frame; the extra microsecond absorbs
        // rounding in the doubles. At 25 fps the limit is 0.040001 s.
        if (std::fabs(d) > to_double(fdur) + 0.000001) {
          p.push_back("FCPXML: " + *name + " desplazado " + core::fixed_es(d, 3) + " s");
        }
      }
    }
  }
  for (auto& [lane, segs] : lanes) {
    // Overlap is judged by time, not by the order in the document. Start, end and name together
    // make the order repeatable; the comparator throws when a named and an unnamed clip tie, which
    // ends the whole check.
    std::stable_sort(segs.begin(), segs.end(), [](const Seg& x, const Seg& y) {
      if (x.a != y.a) return x.a < y.a;
      if (x.b != y.b) return x.b < y.b;
      if (x.name.has_value() != y.name.has_value())
        throw std::invalid_argument("clips sin nombre empatados en un carril");
      return x.name && *x.name < *y.name;
    });
    // Comparing neighbours is enough to notice that a lane overlaps: if a later clip starts before
    // an earlier one ends, so does the one right after the earlier. It does not list every
    // overlapping pair: for 0-10, 2-3 and 5-6 only the first two are named.
    for (std::size_t i = 1; i < segs.size(); ++i)
      if (segs[i].a < segs[i - 1].b)
        p.push_back("clips solapados en el carril " + shown(lane) + ": " + shown(segs[i - 1].name) +
                    " / " + shown(segs[i].name));
  }
  // Compares totals only, so extra clips are reported with the same message as lost ones.
  if (count != job.clips.size()) p.push_back("el FCPXML no tiene todos los clips");
  return p;
}

}  // namespace pruebas
