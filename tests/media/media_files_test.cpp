// The media-file test, the folder walk and the wedding sources listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "media/constants.h"
#include "media/fixtures.h"
#include "media/media_files.h"
#include "sync/align/constants.h"

namespace fs = std::filesystem;
using media::_is_media;
using media::_walk_media;
using media::list_sources;
using media::SourceGroup;
using media::SourcesList;

namespace {

// Makes the parent folders first, so a test can name a file several levels down in one call. The
// one byte written is not media, so a listing that returns such a file went by its name alone. The
// stream is a temporary and closes at the end of its statement, so the file is complete when the
// call returns.
void touch(const std::string& p) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "x";
}

TEST(Constants, Vocabularies) {
  // The two sizes and the checks below fix how the sets overlap: 19 audio endings less the two
  // exceptions leaves 17 shared, so 18 of the 35 media endings are not in the audio set. Adding an
  // ending to either set means updating its number here.
  EXPECT_EQ(media::MEDIA_EXT.size(), 35u);
  EXPECT_EQ(media::EXT_AUDIO.size(), 19u);
  for (const char* e : {".alac", ".m4b"}) {
    EXPECT_FALSE(media::MEDIA_EXT.count(e)) << e;
    EXPECT_TRUE(media::EXT_AUDIO.count(e)) << e;
  }
  for (const auto& e : media::EXT_AUDIO) {
    if (e != ".alac" && e != ".m4b") {
      EXPECT_TRUE(media::MEDIA_EXT.count(e)) << e;
    }
  }
  // These are checked while compiling, so a changed value or type stops the build instead of
  // failing a test run. The type matters as well as the value, since an int rate would make
  // divisions by it drop the fraction.
  static_assert(align::ENV_RATE == 100.0);
  static_assert(std::is_same_v<decltype(align::ENV_RATE), const double>);
  static_assert(std::is_same_v<decltype(media::SR), const int>);
}

TEST(IsMedia, Table) {
  // Only the text from the last dot counts, in either letter case: "a.tar.MP4" is judged by
  // ".MP4". A leading dot rules a name out whatever its ending, and "mov" fails because it has no
  // dot at all.
  const std::pair<const char*, bool> cases[] = {
      {"clip.MOV", true},   {"clip.mov", true},    {"Clip.Mov", true},
      {"a.tar.MP4", true},  {"rec.WAV", true},     {"x.rf64", true},
      {".clip.mov", false}, {"._clip.mov", false}, {"clip", false},
      {"notes.txt", false}, {"clip.", false},      {"clip.m4b", false},
      {"clip.alac", false}, {"", false},           {"mov", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(_is_media(name), want) << name;
}

TEST(IsOwnOutput, Table) {
  // The accepted names share one shape: " - ", a known phrase, the mark word, an optional number,
  // then a media ending. Letter case matters in the phrase ("Mejorado" fails) but not in the
  // ending (".WAV" passes). The number has no leading zero, so " 12" passes and " 02" does not.
  const std::pair<const char*, bool> cases[] = {
      {"C0001 - mejorado Velmorante.wav", true},
      {"C0001 - mejorado Velmorante 2.wav", true},
      {"C0001 - mejorado Velmorante 12.WAV", true},
      {"C0001 - audio masterizado Velmorante.wav", true},
      {"C0001 - masterizada Velmorante 3.mov", true},
      {"C0001 - Teal y orange - coloreado Velmorante.mp4", true},
      {"C0001 - Teal y orange 2 - coloreado Velmorante 2.mov", true},
      {"C0001 - como Ref - coloreado Velmorante.mov", true},
      {"rec - corregido Velmorante.wav", true},
      {"rec - corregido Velmorante 2.wav", true},
      {"Boda - mezcla Velmorante.wav", true},
      {"Boda - voces ajustadas Velmorante.wav", true},
      {"Boda - música ajustada Velmorante 4.wav", true},
      {"Boda - voces Velmorante.wav", true},
      {"Boda - música Velmorante.wav", true},
      {"Vals - con claqueta Velmorante.wav", true},
      // Not ours: the source itself, a name that only looks alike, other
      // kinds of file, a number that is no numbering.
      {"C0001.MP4", false},
      {"C0001 - mejorado.wav", false},
      {"C0001 mejorado Velmorante.wav", false},
      {"C0001 - Mejorado Velmorante.wav", false},
      {"C0001 - mejorado Velmorante x.wav", false},
      {"C0001 - mejorado Velmorante 02.wav", false},
      {"C0001 - mejorado Velmorante 2 3.wav", false},
      {"C0001 - mejorado Velmorante.wav.velmorante.json", false},
      {"C0001 - mejorado Velmorante.wav.Ab12Cd34.parcial", false},
      {"C0001 - Teal y orange Velmorante.cube", false},
      {"Velmorante.mov", false},
      {"Boda - Velmorante.mov", false},
      {".C0001 - mejorado Velmorante.wav", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(media::_is_own_output(name), want) << name;
}

// GoogleTest builds a new fixture object for each test, so a test may add files or links to the
// tree without changing what the next one sees.
class Wedding : public ::testing::Test {
 protected:
  fixtures::TempDir tmp;
  // Lies one level below the temporary folder, which leaves room beside it for link targets and
  // lets the temporary folder act as the home folder in the tilde test.
  std::string root;
  void SetUp() override {
    root = tmp.file("boda");
    // Eight of these sixteen files are sources. The others are left out for one of three reasons:
    // a name that starts with a dot, a folder that does, or an ending that is not media.
    for (const char* f :
         {"b-cam/Z.MOV", "b-cam/a.mov", "b-cam/B/c.mp4", "b-cam/a/d.mp4", "b-cam/.hid/e.mov",
          "b-cam/x.txt", "b-cam/._a.mov", "A-cam/1.MP4", "Zoom/rec.WAV", "empty/readme.txt",
          ".hidden/h.mov", "loose2.MOV", "Loose1.mp4", "._loose.mov", ".x.mov", "notes.txt"})
      touch(root + "/" + f);
  }
};

TEST_F(Wedding, ListsDevicesThenLooseFiles) {
  // Two orders meet here. Devices sort without letter case, so "b-cam" precedes "Zoom". Inside a
  // device, a folder's own files come before its subfolders and capitals sort first, so "Z.MOV"
  // precedes "a.mov" and "B" precedes "a". Loose files form a last group with no device name, and
  // "empty" gets no group because it holds no media.
  SourcesList want = {
      {"A-cam", {root + "/A-cam/1.MP4"}},
      {"b-cam",
       {root + "/b-cam/Z.MOV", root + "/b-cam/a.mov", root + "/b-cam/B/c.mp4",
        root + "/b-cam/a/d.mp4"}},
      {"Zoom", {root + "/Zoom/rec.WAV"}},
      {std::nullopt, {root + "/Loose1.mp4", root + "/loose2.MOV"}},
  };
  EXPECT_EQ(list_sources(root), want);
}

// A second sync of the same folders must find the same sources: the copies
// the tools wrote beside them, and a folder holding only such copies, are
// not sources; a look-alike name is.
TEST_F(Wedding, LeavesOutTheFilesThisProgramWrote) {
  const SourcesList before = list_sources(root);
  // The fifth name also creates a new top-level folder. It would show up as an extra device if
  // folders were listed before their files were filtered.
  for (const char* f : {"b-cam/Z - masterizada Velmorante.MOV", "b-cam/a - Natural - coloreado Velmorante 2.mov",
                        "b-cam/B/c - audio masterizado Velmorante.wav", "Zoom/rec - mejorado Velmorante.wav",
                        "Boda - audio corregido Velmorante/rec - corregido Velmorante.wav",
                        "Loose1 - coloreado Velmorante.mp4"})
    touch(root + "/" + f);
  EXPECT_EQ(list_sources(root), before);
  // Index 1 is "b-cam", after "A-cam". Checking the walk directly shows that it leaves the copies
  // out by itself, without help from the listing.
  EXPECT_EQ(_walk_media(root + "/b-cam"), before[1].paths);

  touch(root + "/Zoom/rec - mejorado a mano.wav");
  const auto got = list_sources(root);
  ASSERT_EQ(got.size(), 4u);
  // The new file comes first because a space sorts before a dot: "rec - " against "rec.WAV".
  EXPECT_EQ(got[2], (SourceGroup{"Zoom", {root + "/Zoom/rec - mejorado a mano.wav", root + "/Zoom/rec.WAV"}}));
}

TEST_F(Wedding, PathsAreNormalised) {
  auto a = list_sources(root + "/");
  // Results are compared as text, so a leftover "b-cam/.." or a doubled slash in a single path
  // would fail this.
  auto b = list_sources(root + "/b-cam/../");
  EXPECT_EQ(a, list_sources(root));
  EXPECT_EQ(b, a);
}

TEST_F(Wedding, TildeMeansHome) {
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned. After that, the pointer
  // is only tested for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("HOME", tmp.path().c_str(), 1);
  auto got = list_sources("~/boda");
  // HOME belongs to the whole process, so it is put back before the check, and removed again if it
  // was not set.
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(got, list_sources(root));
}

TEST_F(Wedding, RelativeAndEmptyPathsStartAtTheWorkingFolder) {
  char buf[4096];
  ASSERT_TRUE(getcwd(buf, sizeof buf));
  ASSERT_EQ(chdir(root.c_str()), 0);
  auto empty = list_sources("");
  auto dot = list_sources(".");
  // Goes back before comparing, because the working folder is shared by the whole process. The
  // expected lists carry the full root path, so a relative start must not leave "./" in the
  // results.
  ASSERT_EQ(chdir(buf), 0);
  EXPECT_EQ(empty, list_sources(root));
  EXPECT_EQ(dot, empty);
}

TEST_F(Wedding, LinksInTheWeddingFolder) {
  std::string other = tmp.file("elsewhere");
  touch(other + "/cam.mov");
  // A link directly in the wedding folder counts as a device, and its files are listed under the
  // link's name, not the target's.
  fs::create_directory_symlink(other, root + "/C-link");
  // Still listed as a loose file, so the listing does not require the target to exist.
  fs::create_symlink(tmp.file("missing"), root + "/x.mov");            // broken link
  fs::create_directory_symlink(other, root + "/Zoom/inner-link");      // not followed
  auto got = list_sources(root);
  // A-cam, b-cam, C-link, Zoom and the loose files.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2], (SourceGroup{"C-link", {root + "/C-link/cam.mov"}}));
  EXPECT_EQ(got[3], (SourceGroup{"Zoom", {root + "/Zoom/rec.WAV"}}));
  EXPECT_EQ(got[4].paths.back(), root + "/x.mov");
}

TEST(ListSources, EmptyOrMediaLessFoldersGiveNothing) {
  fixtures::TempDir tmp;
  EXPECT_TRUE(list_sources(tmp.path()).empty());
  touch(tmp.file(".hidden.mov"));
  touch(tmp.file("notes.txt"));
  touch(tmp.file(".cam/a.mov"));
  EXPECT_TRUE(list_sources(tmp.path()).empty());
}

TEST(ListSources, MissingFolderOrFileIsAnError) {
  fixtures::TempDir tmp;
  touch(tmp.file("a.mov"));
  // The listing throws for a missing folder or a plain file, while the walk below gives an empty
  // list for both. Only the listing lets a caller tell a wrong path from a folder without media.
  EXPECT_THROW(list_sources(tmp.file("nope")), fs::filesystem_error);
  EXPECT_THROW(list_sources(tmp.file("a.mov")), fs::filesystem_error);
  EXPECT_TRUE(_walk_media(tmp.file("nope")).empty());
  EXPECT_TRUE(_walk_media(tmp.file("a.mov")).empty());
}

TEST(ListSources, DevicesSortWithoutLetterCase) {
  fixtures::TempDir tmp;
  // Plain byte order would give C, a, b. There are no loose files, so each group has a device name
  // to read.
  for (const char* d : {"b", "C", "a"}) touch(tmp.file(std::string(d) + "/x.mp4"));
  auto got = list_sources(tmp.path());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[0].device, "a");
  EXPECT_EQ(*got[1].device, "b");
  EXPECT_EQ(*got[2].device, "C");
}

TEST(WalkMedia, KeepsTheGivenPathAndSkipsUnreadableFolders) {
  fixtures::TempDir tmp;
  touch(tmp.file("cam/a.mov"));
  touch(tmp.file("cam/locked/b.mov"));
  // The slash already at the end is not doubled, and the results keep the path as it was given.
  EXPECT_EQ(_walk_media(tmp.file("cam") + "/"),
            (std::vector<std::string>{tmp.file("cam") + "/a.mov", tmp.file("cam") + "/locked/b.mov"}));
  if (geteuid() != 0) {  // root reads everything
    chmod(tmp.file("cam/locked").c_str(), 0);
    EXPECT_EQ(_walk_media(tmp.file("cam")), (std::vector<std::string>{tmp.file("cam") + "/a.mov"}));
    // Gives the rights back, since a folder with mode 0 can be neither listed nor emptied when the
    // temporary tree is removed.
    chmod(tmp.file("cam/locked").c_str(), 0755);
  }
}

TEST(WalkMedia, StartingFolderMayBeALink) {
  fixtures::TempDir tmp;
  touch(tmp.file("real/a.mov"));
  fs::create_directory_symlink(tmp.file("real"), tmp.file("link"));
  // Unlike a link met further down, the starting one is followed, and the paths keep its name
  // instead of the real folder's.
  EXPECT_EQ(_walk_media(tmp.file("link")), (std::vector<std::string>{tmp.file("link") + "/a.mov"}));
}

}  // namespace
