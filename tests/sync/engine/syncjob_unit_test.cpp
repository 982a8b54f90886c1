// Construction, progress, pool size, duplicate files and the base folder.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <tuple>

#include "core/paths.h"
#include "sync/engine/syncjob.h"
#include "syncjob_test_util.h"

using media::SourceGroup;
using media::SourcesList;
using engine::SyncJob;
using syncjob_test::Dir;
using syncjob_test::HomeAs;
using syncjob_test::mkdirs;
using syncjob_test::write_bytes;

// Without a request the size follows the core count, held between 2 and 6: 1 core gives 2 and 16
// give 6, while a core count of 0 gives 4. A positive request wins whatever the machine has, so 3
// on one core stays 3, and a request of 0 counts as no request.
TEST(SyncJobPoolSize, FromCoresOrRequest) {
  struct Case {
    std::optional<int> req;
    unsigned cores;
    int want;
  };
  for (auto c : std::vector<Case>{{std::nullopt, 1, 2},
                                  {std::nullopt, 4, 4},
                                  {std::nullopt, 0, 4},
                                  {std::nullopt, 16, 6},
                                  {3, 16, 3},
                                  {3, 1, 3},
                                  {0, 16, 6},
                                  {0, 1, 2}}) {
    EXPECT_EQ(engine::_pool_size(c.req, c.cores), c.want) << c.cores;
  }
  // A negative request is an error and does not fall back to the core count as 0 does.
  EXPECT_THROW(engine::_pool_size(-1, 4), std::invalid_argument);
}

TEST(SyncJobConstruct, NeedsSourcesOrFolder) {
  EXPECT_THROW(SyncJob(), std::invalid_argument);
  // An empty list does not count as sources, so without a folder it is refused just like no
  // arguments at all.
  EXPECT_THROW(SyncJob(std::nullopt, "auto", std::nullopt, nullptr, media::SourcesList{}),
               std::invalid_argument);
  Dir d;
  SyncJob j(d.path());
  EXPECT_EQ(j.fps_choice, "auto");
  EXPECT_FALSE(j.sources.has_value());
  EXPECT_EQ(j.folder, d.path());
  EXPECT_FALSE(j.tmp.has_value());
  // The real core count differs between machines, so only the limits of the default pool size can
  // be checked here.
  EXPECT_GE(j.workers, 2);
  EXPECT_LE(j.workers, 6);
  SyncJob j3(d.path(), "25", 3);
  EXPECT_EQ(j3.workers, 3);
  EXPECT_EQ(j3.fps_choice, "25");
}

TEST(SyncJobConstruct, CleansSources) {
  Dir home;
  // HOME has to be set before the job is made, because the "~/" path below must resolve into the
  // temporary folder. Being declared after the folder, this object is destroyed first, so HOME is
  // restored before the folder is removed.
  HomeAs h(home.path());
  std::string cam = home.sub("Bodas/B1/Cam1"), aud = home.sub("Bodas/B1/Audio");
  mkdirs(cam);
  mkdirs(aud);
  write_bytes(cam + "/a.mp4", "x");
  write_bytes(cam + "/b.MOV", "x");
  write_bytes(aud + "/r.wav", "x");
  write_bytes(cam + "/notes.txt", "x");
  write_bytes(cam + "/._a.mp4", "x");
  write_bytes(cam + "/.hidden.mp4", "x");
  mkdirs(cam + "/dir.mp4");
  // Each path in the first group tests one rule: the "~" and ".." spellings must resolve to plain
  // paths, so the second a.mp4 is a repeat and b.MOV is kept. The text file, the two dot files,
  // the folder with a media extension and the missing file must all go.
  media::SourcesList in = {
      {"  Cam 1 ", {cam + "/a.mp4", "~/Bodas/B1/Cam1/a.mp4", cam + "/notes.txt", cam + "/._a.mp4",
                    cam + "/.hidden.mp4", cam + "/dir.mp4", cam + "/missing.mp4",
                    cam + "/../Cam1/b.MOV"}},
      {"   ", {aud + "/r.wav"}},
      {"Cam 1", {cam + "/a.mp4"}},  // all seen before: dropped
      {std::nullopt, {cam + "/b.MOV", aud + "/r.wav"}},
      {"", {}},
  };
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, in);
  ASSERT_TRUE(j.sources.has_value());
  // Repeats are dropped across groups as well as inside one: the last unnamed group loses both of
  // its files to earlier groups and disappears, as does the group given empty. A device name made
  // of blanks becomes no name, but its group stays.
  media::SourcesList want = {{"Cam 1", {cam + "/a.mp4", cam + "/b.MOV"}},
                      {std::nullopt, {aud + "/r.wav"}}};
  EXPECT_EQ(*j.sources, want);
  // The base folder is the deepest one common to Cam1 and Audio. It lies below the home folder, so
  // it is not too general to use.
  EXPECT_EQ(j.folder, home.sub("Bodas/B1"));
}

TEST(SyncJobConstruct, SameDeviceNameStaysTwoGroups) {
  Dir d;
  write_bytes(d.sub("a.wav"), "x");
  write_bytes(d.sub("b.wav"), "x");
  // Groups are kept apart by their place in the list, not merged by name. The empty group between
  // them vanishes without joining its neighbours.
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{"Zoom", {d.sub("a.wav")}}, {std::nullopt, {}}, {"Zoom", {d.sub("b.wav")}}});
  ASSERT_EQ(j.sources->size(), 2u);
  EXPECT_EQ((*j.sources)[0].device, "Zoom");
  EXPECT_EQ((*j.sources)[1].device, "Zoom");
}

// Device names lose every Unicode blank at their ends, as Python's strip
// does: " Cam A" with a no-break space after it is the device "Cam A".
TEST(SyncJobConstruct, DeviceNamesLoseUnicodeBlanks) {
  Dir d;
  for (auto n : {"a.wav", "b.wav", "c.wav"}) write_bytes(d.sub(n), "x");
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{" Cam A\u00a0", {d.sub("a.wav")}},
                        {"\u3000Cam A\u2009", {d.sub("b.wav")}},
                        {"\u00a0\u202f\u3000", {d.sub("c.wav")}}});
  ASSERT_EQ(j.sources->size(), 3u);
  EXPECT_EQ((*j.sources)[0].device, "Cam A");
  EXPECT_EQ((*j.sources)[1].device, "Cam A");
  // A name made up only of Unicode blanks ends as no device, not as an empty string.
  EXPECT_FALSE((*j.sources)[2].device.has_value());
}

// A camera make loses every Unicode blank at its ends before the 20-character
// cut, so the same camera with a padded tag shares its label.
TEST(SyncJobGroupLabel, MakeLosesUnicodeBlanks) {
  struct Case {
    std::string make;
    std::string want;
  };
  // The second row depends on the order of the steps: stripped first, the 20 characters end at the
  // "m" of "maker". Cutting first would spend two of them on the leading blanks and leave only "A
  // very long camera". Only a truly empty make gets the "Cámara" label.
  for (const auto& c : std::vector<Case>{
           {"\u00a0Sony\u3000", "Sony 1920x1080 25p"},
           {"\u2003\u2003A very long camera maker name", "A very long camera m 1920x1080 25p"},
           {"\u00a0\u00a0", " 1920x1080 25p"},  // a make of blanks is not missing
           {"", "Cámara 1920x1080 25p"}}) {
    engine::ClipRecord r;
    r.name = "c.mp4";
    r.make = c.make;
    r.video = media::VideoInfo{};
    r.video->width = 1920;
    r.video->height = 1080;
    r.video->fps = 25.0;
    EXPECT_EQ(engine::_group_label(r), c.want) << c.make;
  }
}

// Media files that are gone when the job is made (a card pulled after the
// files were chosen) are remembered for the warning, each once; folders,
// files that are not media and files that are there are not.
TEST(SyncJobConstruct, GoneMediaFilesAreRemembered) {
  Dir d;
  write_bytes(d.sub("a.wav"), "x");
  mkdirs(d.sub("dir.mp4"));
  // The link exists but its target does not, so it has to count as a gone file and not as one that
  // is there.
  std::filesystem::create_symlink(d.sub("nothing.mp4"), d.sub("link.mp4"));
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{"Cam", {d.sub("a.wav"), d.sub("C0007.MP4"), d.sub("notes.txt"),
                                 d.sub("dir.mp4"), d.sub("link.mp4"), d.sub("./C0007.MP4")}},
                        {"Rec", {d.sub("C0007.MP4"), d.sub("._gone.mp4"), d.sub("ZOOM0002.WAV")}}});
  // "Rec" has no file left to read, so the whole group goes, yet its missing files are still
  // reported below.
  EXPECT_EQ(*j.sources, (media::SourcesList{{"Cam", {d.sub("a.wav")}}}));
  // The order is that of first appearance over all groups. C0007.MP4 is named three times, once
  // through "./", and is listed once; the "._" file is ignored even though it is gone too.
  EXPECT_EQ(j.missing, (std::vector<std::string>{d.sub("C0007.MP4"), d.sub("link.mp4"),
                                                 d.sub("ZOOM0002.WAV")}));
  SyncJob none(d.path());
  EXPECT_TRUE(none.missing.empty());
}

TEST(SyncJobConstruct, AllMissingGivesEmptyListAndHome) {
  Dir home;
  HomeAs h(home.path());
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{"A", {"/nonexistent/x.mp4"}}});
  // Sources that were given but lost all their files stay set as an empty list, so the job does
  // not turn into folder mode. With no file left to derive a base folder from, the home folder is
  // used.
  ASSERT_TRUE(j.sources.has_value());
  EXPECT_TRUE(j.sources->empty());
  EXPECT_EQ(j.folder, home.path());
}

TEST(SyncJobConstruct, TooGeneralFolders) {
  Dir home;
  HomeAs h(home.path());
  // The name comes from the password database, so the test does not depend on USER being set in
  // the environment.
  struct passwd* pw = getpwuid(getuid());
  ASSERT_TRUE(pw && pw->pw_name && *pw->pw_name);
  const std::string user = pw->pw_name;
  const std::string other = "CARD_" + user;  // never the user's own name
  struct Case {
    std::optional<std::string> d;
    bool general;
  };
  // A folder is too general when it holds unrelated things: the root, the home folder or its
  // parent, or a place where cards are mounted. "/media/" plus the user's name is such a place,
  // while any other name there is a card. The "~" and trailing slash rows show that paths are
  // normalised before they are compared.
  std::vector<Case> cases = {
      {std::nullopt, true},
      {"", true},
      {"/", true},
      {home.path(), true},
      {"~", true},
      {core::dirname(home.path()), true},
      {"/Volumes", true},
      {"/mnt", true},
      {"/media", true},
      {"/media/" + user, true},
      {"/run/media/" + user, true},
      {"/run/media/" + user + "/", true},
      {"/run/media", true},
      {"/tmp", true},
      {"/Volumes/CARD", false},
      {"/mnt/CARD", false},
      // A card mounted straight below /media is the card itself.
      {"/media/" + other, false},
      {"/run/media/" + other, false},
      {"/media/" + user + "/CARD", false},
      {"/run/media/" + user + "/CARD", false},
      {"~/Bodas", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::_carpeta_demasiado_general(c.d), c.general) << (c.d ? *c.d : "<none>");
}

TEST(SyncJobConstruct, BaseFolderFallsBackToFirstVideo) {
  // Files whose only common folder is too general (here the home folder):
  // the folder of the first video is taken, whichever order they come in.
  Dir root;
  // Making the root the home folder is what rules it out as base, since CARD_A and REC have
  // nothing deeper in common.
  HomeAs h(root.path());
  mkdirs(root.sub("CARD_A/DCIM/100"));
  mkdirs(root.sub("REC"));
  write_bytes(root.sub("CARD_A/DCIM/100/v.mp4"), "x");
  write_bytes(root.sub("REC/r.wav"), "x");
  for (bool video_first : {true, false}) {
    media::SourcesList s = video_first
                        ? media::SourcesList{{"Cam", {root.sub("CARD_A/DCIM/100/v.mp4")}},
                                      {"Rec", {root.sub("REC/r.wav")}}}
                        : media::SourcesList{{"Rec", {root.sub("REC/r.wav")}},
                                      {"Cam", {root.sub("CARD_A/DCIM/100/v.mp4")}}};
    SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, s);
    EXPECT_EQ(j.folder, root.sub("CARD_A/DCIM/100"));
  }
  // Only sound files: the folder of the first one.
  mkdirs(root.sub("REC2"));
  write_bytes(root.sub("REC2/s.wav"), "x");
  // "B" is listed before "A" to show that the order of the list decides, not the order of the
  // names.
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr,
            media::SourcesList{{"B", {root.sub("REC2/s.wav")}}, {"A", {root.sub("REC/r.wav")}}});
  EXPECT_EQ(j.folder, root.sub("REC2"));
}

TEST(SyncJobConstruct, GivenButEmptySourcesIsFolderMode) {
  Dir d;
  // With a folder to fall back on, an empty list is harmless and leaves the sources unset, whereas
  // without one the constructor throws.
  SyncJob j(d.path(), "auto", std::nullopt, nullptr, media::SourcesList{});
  EXPECT_FALSE(j.sources.has_value());
  EXPECT_EQ(j.folder, d.path());
}

// None of these paths exist, so the result has to come from the text alone. In the last case
// "./c/.." cancels out and the trailing slash of the base adds no step.
TEST(SyncJobRelpath, Lexical) {
  EXPECT_EQ(engine::_relpath("/a/b/c/d.mp4", "/a/b"), "c/d.mp4");
  EXPECT_EQ(engine::_relpath("/a/x/d.mp4", "/a/b/c"), "../../x/d.mp4");
  EXPECT_EQ(engine::_relpath("/a/b/./c/../d.mp4", "/a/b/"), "d.mp4");
}

namespace {
// Records progress calls for later checks. The callback holds a pointer to this object, so the
// object must outlive the job that uses it; the mutex lets calls from several threads be appended.
struct Rec {
  std::mutex m;
  std::vector<std::tuple<std::string, double, std::string>> calls;
  engine::ProgressFn fn() {
    return [this](const std::string& s, double f, const std::string& msg) {
      std::lock_guard<std::mutex> g(m);
      calls.emplace_back(s, f, msg);
    };
  }
};
}  // namespace

TEST(SyncJobProgress, MappingTable) {
  Dir d;
  Rec rec;
  SyncJob j(d.path(), "auto", std::nullopt, rec.fn());
  struct Case {
    bool remap;
    std::string stage;
    double frac;
    std::string want_stage;
    double want;
  };
  // Fractions are first held to 0..1, so 1.7 gives 1.0. While "match" is remapped to "drift", both
  // stages share the last part of the drift bar, 0.85 + 0.15 * fraction: 0.4 gives 0.91 and 0.5
  // gives 0.925. Other stages, and runs without a remap, pass through unchanged.
  std::vector<Case> cases = {
      {false, "scan", 1.7, "scan", 1.0},   {false, "audio", -0.1, "audio", 0.0},
      {true, "match", 0.4, "drift", 0.91}, {true, "match", 1.0, "drift", 1.0},
      {true, "drift", 0.5, "drift", 0.925}, {true, "scan", 0.5, "scan", 0.5},
      {false, "match", 0.4, "match", 0.4}, {false, "drift", 0.85, "drift", 0.85},
  };
  for (const auto& c : cases) {
    j._remap = c.remap ? std::map<std::string, std::string>{{"match", "drift"}}
                       : std::map<std::string, std::string>{};
    rec.calls.clear();
    j._p(c.stage, c.frac, "m");
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(std::get<0>(rec.calls[0]), c.want_stage);
    EXPECT_NEAR(std::get<1>(rec.calls[0]), c.want, 1e-12) << c.stage << " " << c.frac;
    EXPECT_EQ(std::get<2>(rec.calls[0]), "m");
  }
  // A job made without a callback must accept progress reports and drop them.
  SyncJob quiet(d.path());
  EXPECT_NO_THROW(quiet._p("scan", 0.5, "m"));
}

TEST(SyncJobCancel, CheckAndCleanupTwice) {
  Dir d;
  SyncJob j(d.path());
  EXPECT_NO_THROW(j._check());
  j.cancel();
  j.cancel();
  EXPECT_THROW(j._check(), media::Cancelled);
  j.tmp = d.sub("gone");  // a folder deleted meanwhile
  // Cleanup must tolerate a path that is not on disk and then clear the field, which leaves the
  // second call nothing to do.
  j.cleanup();
  EXPECT_FALSE(j.tmp.has_value());
  j.cleanup();
}

TEST(SyncJobCancel, BeforeRunRaisesAndLeavesNothing) {
  Dir d;
  write_bytes(d.sub("a.wav"), "not really audio");
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, media::SourcesList{{"A", {d.sub("a.wav")}}});
  // Cancelling before the run must still count, so run() may not reset the flag when it starts.
  // The clips stay unset, which tells a cancelled job from one that found none.
  j.cancel();
  EXPECT_THROW(j.run(), media::Cancelled);
  EXPECT_FALSE(j.clips.has_value());
  EXPECT_FALSE(j.tmp.has_value());
}

TEST(SyncJobScan, NothingToRead) {
  Dir d;
  SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, media::SourcesList{{"A", {d.sub("none.mp4")}}});
  try {
    j.run();
    FAIL();
  } catch (const std::runtime_error& e) {
    // The whole text is compared, so rewording the message means changing it here too.
    EXPECT_STREQ(e.what(), "No hay vídeos ni audios que pueda leer.");
  }
  EXPECT_FALSE(j.clips.has_value());
}

// ---- duplicate files ----

namespace {
// Only the path and name are filled in, so duplicates have to be found from the files on disk and
// not from clip data such as the duration.
engine::ClipRecord file_clip(const std::string& path) {
  engine::ClipRecord c;
  c.path = path;
  c.name = core::basename(path);
  return c;
}
// Gives repeatable data whose bytes run through 251 different values before they repeat; the seed
// shifts them, so files made with different seeds differ from the first byte.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7919) % 251);
  return s;
}
}  // namespace

TEST(SyncJobDuplicados, Cases) {
  Dir d;
  const std::size_t MiB = 1048576;
  std::string big = pattern(3 * MiB, 'a');
  std::string big_mid = big;
  // The changed byte sits at 1.5 MiB of 3 MiB, outside both the first and the last MiB, so the
  // copy must still count as a duplicate.
  big_mid[big.size() / 2] ^= 1;
  std::string mid = pattern(1500000, 'b');
  std::string mid_tail = mid;
  // Offset 1400000 is past the first MiB (1048576), and a file of this size has no separate tail
  // read, so the change goes unnoticed.
  mid_tail[1400000] ^= 1;
  std::string head = pattern(5000, 'c');
  std::string head2 = head;
  head2[0] ^= 1;
  std::string two = pattern(2 * MiB, 'd'), two2 = two;
  two2[2 * MiB - 1] ^= 1;  // outside the first MiB: same fingerprint
  // One byte above 2 MiB is the smallest size at which the last MiB is read as well, so here a
  // change in the final byte does count.
  std::string twop = pattern(2 * MiB + 1, 'e'), twop2 = twop;
  twop2[2 * MiB] ^= 1;  // in the last MiB: differs
  mkdirs(d.sub("x"));
  std::vector<std::pair<std::string, std::string>> files = {
      {"A.mp4", big},  {"B.mp4", big},   {"C.mp4", big},      {"M1.mp4", big_mid},
      {"P.wav", mid},  {"Q.wav", mid_tail}, {"H1.wav", head}, {"H2.wav", head2},
      {"T1.wav", two}, {"T2.wav", two2}, {"U1.wav", twop},    {"U2.wav", twop2},
      {"x/A.mp4", big}};
  std::vector<engine::ClipRecord> clips;
  for (auto& [n, data] : files) {
    write_bytes(d.sub(n), data);
    clips.push_back(file_clip(d.sub(n)));
  }
  // A file that cannot be read is skipped, so one lost file does not stop the search for the
  // others.
  clips.push_back(file_clip(d.sub("vanished.mp4")));
  auto got = engine::_duplicados(clips);
  // The first file of a set is paired with each later one, so B and C are not paired with each
  // other. Names carry no folder, which is why x/A.mp4 shows up as "A.mp4" paired with itself. H1
  // and H2 differ in their first byte and are absent.
  std::vector<std::pair<std::string, std::string>> want = {
      {"A.mp4", "B.mp4"}, {"A.mp4", "C.mp4"}, {"A.mp4", "M1.mp4"},
      {"A.mp4", "A.mp4"}, {"P.wav", "Q.wav"}, {"T1.wav", "T2.wav"}};
  EXPECT_EQ(got, want);
  write_bytes(d.sub("abc"), "abc");
  // The fingerprint is the file size with the SHA-1 of the bytes read, in lower-case hex; for a
  // small file that is the plain SHA-1 of its whole content.
  EXPECT_EQ(engine::_huella_archivo(d.sub("abc")),
            std::make_pair(3LL, std::string("a9993e364706816aba3e25717850c26c9cd0d89d")));
  auto h = engine::_huella_archivo(d.sub("A.mp4"));
  // The size is that of the whole file, although only 2 MiB of it are hashed.
  EXPECT_EQ(h.first, static_cast<long long>(3 * MiB));
  EXPECT_EQ(h.second.size(), 40u);
  // Called directly, the fingerprint throws for a missing file; it is the duplicate search that
  // turns this into a skip.
  EXPECT_THROW(engine::_huella_archivo(d.sub("vanished.mp4")), std::system_error);
  EXPECT_TRUE(engine::_duplicados({clips[0]}).empty());
}
