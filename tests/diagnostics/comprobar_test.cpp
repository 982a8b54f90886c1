// The two timeline checks on small hand-written documents.
#include <gtest/gtest.h>

#include <fstream>

#include "core/paths.h"
#include "diagnostics/comprobar_linea.h"

namespace {

struct Dir {
  Dir() : path(core::make_temp_dir("kh-pruebas-xml-")) {}
  ~Dir() { core::remove_tree(path); }
  std::string put(const std::string& name, const std::string& text) const {
    std::string p = core::join(path, name);
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

engine::SyncResult job_with(std::vector<std::pair<std::string, double>> v) {
  engine::SyncResult j;
  int id = 0;
  for (auto& [n, p] : v) {
    engine::ClipRecord c;
    c.id = id;
    c.name = n;
    c.path = "/x/" + n;
    j.clips.push_back(c);
    j.positions[id++] = p;
  }
  return j;
}

using Problems = std::vector<std::string>;

// An xmeml document with one sequence: timebase, then tracks (kind -> items).
std::string xmeml(const std::string& timebase, const std::string& video, const std::string& audio,
                  const std::string& media_file) {
  return "<?xml version=\"1.0\"?><xmeml version=\"4\"><sequence id=\"sequence-1\"><rate><timebase>" + timebase +
         "</timebase></rate><media><video>" + video + "</video><audio>" + audio +
         "</audio></media></sequence><file id=\"file-1\"><pathurl>file://localhost" + media_file +
         "</pathurl></file></xmeml>";
}

std::string item(const std::string& id, const std::string& name, int st, int en,
                 const std::string& extra = "<file id=\"file-1\"/>") {
  return "<clipitem id=\"" + id + "\"><name>" + name + "</name><start>" + std::to_string(st) +
         "</start><end>" + std::to_string(en) + "</end>" + extra + "</clipitem>";
}

}  // namespace

TEST(CheckXml, EdgeCases) {
  Dir d;
  const std::string media = d.put("con espacio.wav", "x");
  const std::string url = core::join(d.path, "con%20espacio.wav");
  const engine::SyncResult job = job_with({{"a", 0.0}});
  struct Case {
    const char* what;
    std::string doc;
    Problems want;
  };
  const std::string one = "<track>" + item("clipitem-1", "a", 0, 10) + "</track>";
  const std::vector<Case> cases = {
      {"coherent", xmeml("25", "<track>" + item("clipitem-1", "a", 0, 100) + item("clipitem-2", "b", 100, 150) + "</track>", "", url), {}},
      {"sequence one level deeper", "<xmeml><project><sequence/></project></xmeml>", {"no hay secuencia"}},
      {"timebase 29", xmeml("29", one, "", url), {"timebase raro 29"}},
      {"empty timebase", xmeml("", one, "", url), {"timebase raro 0"}},
      {"timebase 120 passes", xmeml(" 120 ", one, "", url), {}},
      {"missing media file, decoded", xmeml("25", one, "", "/no/hay%20tal.wav"),
       {"el XML apunta a un archivo que no existe: /no/hay tal.wav"}},
      {"one frame of overlap", xmeml("25", "<track>" + item("clipitem-1", "a", 0, 100) + item("clipitem-2", "b", 99, 150) + "</track>", "", url),
       {"clips solapados en la pista video 1: b"}},
      {"running end, out of order", xmeml("25", "<track>" + item("clipitem-1", "L", 0, 1000) + item("clipitem-2", "b", 100, 200) + item("clipitem-3", "c", 300, 400) + "</track>", "", url),
       {"clips solapados en la pista video 1: b", "clips solapados en la pista video 1: c"}},
      {"second audio track", xmeml("25", "", "<track>" + item("clipitem-1", "a", 0, 100) + "</track><track>" + item("clipitem-2", "a", 0, 100) + item("clipitem-3", "b", 50, 120) + "</track>", url),
       {"clips solapados en la pista audio 2: b"}},
      {"zero length and no file, nameless", xmeml("25", "<track><clipitem id=\"clipitem-1\"><start>5</start><end>5</end></clipitem></track>", "", url),
       {"clip con duración cero o negativa: None", "clip sin archivo: None"}},
      {"two broken links", xmeml("25", "<track>" + item("clipitem-1", "a", 0, 10, "<file id=\"file-1\"/><link><linkclipref>clipitem-9</linkclipref></link><link><linkclipref>clipitem-1</linkclipref></link><link><linkclipref>x</linkclipref></link>") + "</track>", "", url),
       {"enlace roto en a", "enlace roto en a"}},
      {"no clips while the job has some", xmeml("25", "<track/>", "", url), {"XML sin clips"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pruebas::check_xml(d.put("t.xml", c.doc), job), c.want);
  }
  EXPECT_TRUE(pruebas::check_xml(d.put("t.xml", xmeml("25", "<track/>", "", url)), engine::SyncResult{}).empty());
  EXPECT_THROW(pruebas::check_xml(d.put("t.xml", xmeml("29.97", one, "", url)), job), std::exception);
  EXPECT_THROW(pruebas::check_xml(d.put("t.xml", "<xmeml><sequence>"), job), std::exception);
  (void)media;
}

namespace {

std::string fcpxml(const std::string& fd, const std::string& clips, const std::string& src,
                   const std::string& asset_extra = "hasVideo=\"1\" format=\"r1\"") {
  return "<?xml version=\"1.0\"?><fcpxml version=\"1.9\"><resources><format id=\"r1\" frameDuration=\"" + fd +
         "\"/><asset id=\"r2\" name=\"a\" " + asset_extra + "><media-rep kind=\"original-media\" src=\"" + src +
         "\"/></asset></resources><library><event><project><sequence format=\"r1\"><spine><gap offset=\"0s\" start=\"0s\">" +
         clips + "</gap></spine></sequence></project></event></library></fcpxml>";
}

std::string ac(const std::string& name, const std::string& off, const std::string& dur,
               const std::string& lane = "1", const std::string& ref = "r2") {
  return "<asset-clip ref=\"" + ref + "\" lane=\"" + lane + "\" name=\"" + name + "\" offset=\"" + off +
         "\" start=\"0s\" duration=\"" + dur + "\"/>";
}

}  // namespace

TEST(CheckFcpxml, EdgeCases) {
  Dir d;
  d.put("a b.mov", "x");
  const std::string src = "file://" + core::join(d.path, "a%20b.mov");
  struct Case {
    const char* what;
    std::string doc;
    std::vector<std::pair<std::string, double>> job;
    Problems want;
  };
  const std::vector<Case> cases = {
      {"not an fcpxml", "<xmeml/>", {{"a", 0}}, {"no es un FCPXML"}},
      {"on the grid at 25", fcpxml("1/25s", ac("a", "3s", "10s"), src), {{"a", 3.0}}, {}},
      {"half a frame off the grid", fcpxml("1/25s", ac("a", "1/50s", "10s"), src), {{"a", 0.02}},
       {"clip fuera de fotograma: a"}},
      {"29.97 grid", fcpxml("1001/30000s", ac("a", "1001/1000s", "1001/30000s"), src), {{"a", 1.001}}, {}},
      {"one frame late passes", fcpxml("1/25s", ac("a", "101/25s", "1s"), src), {{"a", 4.0}}, {}},
      {"two frames late", fcpxml("1/25s", ac("a", "102/25s", "1s"), src), {{"a", 4.0}},
       {"FCPXML: a desplazado 0,080 s"}},
      {"early shows negative", fcpxml("1/25s", ac("a", "2s", "1s"), src), {{"a", 3.0}},
       {"FCPXML: a desplazado -1,000 s"}},
      {"overlap on one lane: first and second only",
       fcpxml("1/25s", ac("a", "0s", "100s") + ac("b", "10s", "10s") + ac("c", "30s", "10s"), src),
       {{"a", 0}, {"b", 10}, {"c", 30}}, {"clips solapados en el carril 1: a / b"}},
      {"overlap across lanes passes, touching passes",
       fcpxml("1/25s", ac("a", "0s", "10s") + ac("b", "10s", "10s") + ac("c", "5s", "10s", "2"), src),
       {{"a", 0}, {"b", 10}, {"c", 5}}, {}},
      {"zero duration", fcpxml("1/25s", ac("a", "0s", "0s"), src), {{"a", 0}}, {"clip con duración cero: a"}},
      {"video asset without a format", fcpxml("1/25s", ac("a", "0s", "1s"), src, "hasVideo=\"1\" format=\"r9\""),
       {{"a", 0}}, {"asset sin formato válido: a"}},
      {"sound asset needs no format", fcpxml("1/25s", ac("a", "0s", "1s"), src, "hasVideo=\"0\""), {{"a", 0}}, {}},
      {"missing media, decoded", fcpxml("1/25s", ac("a", "0s", "1s"), "file:///no/hay%20tal.mov"), {{"a", 0}},
       {"FCPXML apunta a un archivo que no existe: /no/hay tal.mov"}},
      {"clip without asset, one clip more than the job",
       fcpxml("1/25s", ac("a", "0s", "1s") + ac("z", "5s", "1s", "1", "r7"), src), {{"a", 0}},
       {"clip sin asset: z", "el FCPXML no tiene todos los clips"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pruebas::check_fcpxml(d.put("t.fcpxml", c.doc), job_with(c.job)), c.want);
  }
  // Two records with one name: the later record's position counts.
  engine::SyncResult twice = job_with({{"a", 0.0}, {"a", 3.0}});
  twice.clips.pop_back();
  twice.clips.push_back(twice.clips[0]);
  twice.clips[1].id = 1;
  EXPECT_EQ(pruebas::check_fcpxml(d.put("t.fcpxml", fcpxml("1/25s", ac("a", "3s", "1s") + ac("a", "3s", "1s", "2"), src)), twice),
            Problems{});
  EXPECT_THROW(pruebas::check_fcpxml(d.put("t.fcpxml", "<fcpxml><library/></fcpxml>"), job_with({})), std::exception);
  EXPECT_THROW(pruebas::check_fcpxml(d.put("t.fcpxml", fcpxml("0s", ac("a", "0s", "1s"), src)), job_with({{"a", 0}})),
               std::exception);
}
