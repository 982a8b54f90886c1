// Program discovery and the back-end readiness test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "media/fixtures.h"
#include "media/tools.h"

namespace fs = std::filesystem;
using media::find_tool;

namespace {

void make_program(const std::string& path, bool executable = true) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  chmod(path.c_str(), executable ? 0755 : 0644);
}

// Sets PATH (or unsets it) for one test and restores it afterwards.
class PathEnv {
 public:
  explicit PathEnv(const char* value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv("PATH", value, 1); else unsetenv("PATH");
  }
  ~PathEnv() {
    if (had_) setenv("PATH", old_.c_str(), 1); else unsetenv("PATH");
  }

 private:
  bool had_;
  std::string old_;
};

class FindTool : public ::testing::Test {
 protected:
  fixtures::TempDir tmp;
  std::string f1 = tmp.file("homebrew"), f2 = tmp.file("local"), p1 = tmp.file("p1"),
              p2 = tmp.file("p2");
  std::vector<std::string> fixed() const { return {f1, f2}; }
};

TEST_F(FindTool, FixedFoldersComeFirstInTheirOrder) {
  make_program(f1 + "/prog");
  make_program(f2 + "/prog");
  make_program(p1 + "/prog");
  PathEnv env(p1.c_str());
  EXPECT_EQ(find_tool("prog", fixed()), f1 + "/prog");
  fs::remove(f1 + "/prog");
  EXPECT_EQ(find_tool("prog", fixed()), f2 + "/prog");
}

TEST_F(FindTool, NonExecutableFixedEntryIsSkipped) {
  make_program(f1 + "/prog", false);
  make_program(p1 + "/prog");
  PathEnv env(p1.c_str());
  EXPECT_EQ(find_tool("prog", fixed()), p1 + "/prog");
}

TEST_F(FindTool, SearchesPathInOrder) {
  make_program(p2 + "/prog");
  fs::create_directories(p1 + "/prog");  // a folder never counts
  std::string path = p1 + ":" + p2 + ":" + p1;
  PathEnv env(path.c_str());
  EXPECT_EQ(find_tool("prog", fixed()), p2 + "/prog");
  EXPECT_EQ(find_tool("missing", fixed()), std::nullopt);
}

TEST_F(FindTool, EmptyPathFindsNothing) {
  make_program(p1 + "/prog");
  PathEnv env("");
  EXPECT_EQ(find_tool("prog", fixed()), std::nullopt);
}

TEST_F(FindTool, UnsetPathUsesTheSystemDefault) {
  PathEnv env(nullptr);
  auto sh = find_tool("sh", {});
  ASSERT_TRUE(sh);
  EXPECT_TRUE(*sh == "/bin/sh" || *sh == "/usr/bin/sh") << *sh;
}

TEST_F(FindTool, RelativePathElementGivesARelativeResult) {
  make_program(p1 + "/prog");
  char buf[4096];
  ASSERT_TRUE(getcwd(buf, sizeof buf));
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  std::optional<std::string> got;
  {
    PathEnv env("p1");
    got = find_tool("prog", fixed());
  }
  ASSERT_EQ(chdir(buf), 0);
  EXPECT_EQ(got, "p1/prog");
}

TEST(FindToolReal, FindsTheInstalledPrograms) {
  EXPECT_EQ(find_tool("ffmpeg"), "/usr/bin/ffmpeg");
  EXPECT_EQ(find_tool("ffprobe"), "/usr/bin/ffprobe");
}

class Backend : public ::testing::Test {
 protected:
  void TearDown() override { media::reset_backend_for_tests(); }
};

TEST_F(Backend, LibrariesAreLinked) {
  EXPECT_TRUE(media::HAVE_AV());
  EXPECT_EQ(media::AV_ERROR(), "");
  EXPECT_TRUE(media::tools_ok());
  EXPECT_TRUE(media::tools_ok(std::nullopt, std::nullopt));
}

TEST_F(Backend, ToolsOkTable) {
  struct Case {
    bool have_av, compilado;
    std::optional<std::string> ffmpeg, ffprobe;
    bool want;
  };
  const Case cases[] = {
      {true, true, std::nullopt, std::nullopt, true},
      {false, true, "/usr/bin/ffmpeg", "/usr/bin/ffprobe", false},  // delivered program needs the libraries
      {true, false, std::nullopt, std::nullopt, true},
      {false, false, "/usr/bin/ffmpeg", "/usr/bin/ffprobe", true},
      {false, false, "/usr/bin/ffmpeg", std::nullopt, false},
      {false, false, std::nullopt, "/usr/bin/ffprobe", false},
      {false, false, "", "/usr/bin/ffprobe", false},
      {false, false, "x", "y", true},  // not tested again
  };
  for (const auto& c : cases) {
    media::set_backend_for_tests(c.have_av, c.compilado);
    EXPECT_EQ(media::tools_ok(c.ffmpeg, c.ffprobe), c.want)
        << c.have_av << c.compilado << c.ffmpeg.value_or("-") << c.ffprobe.value_or("-");
  }
}

TEST_F(Backend, ForcedProgramsReportWhy) {
  media::set_backend_for_tests(false);
  EXPECT_FALSE(media::HAVE_AV());
  EXPECT_FALSE(media::COMPILADO());
  EXPECT_NE(media::AV_ERROR(), "");
}

}  // namespace
