#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/paths.h"
#include "platform/programs.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool wait_for(const std::function<bool()>& cond, double limit_s) {
  auto t0 = Clock::now();
  while (!cond()) {
    if (since(t0) > limit_s) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int read_pid(const std::string& p) { return std::atoi(slurp(p).c_str()); }

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// A field of /proc/<pid>/status ("SigIgn", "PPid", ...).
std::string status_field(int pid, const std::string& key) {
  std::istringstream s(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(s, line))
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  return "";
}

std::string fd_target(int pid, int fd) {
  std::error_code ec;
  auto t = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : t.string();
}

// Our children that have ended but were never reaped.
int zombie_children() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::atoi(name.c_str());
    if (status_field(pid, "PPid") == std::to_string(::getpid()) && status_field(pid, "State").rfind("Z", 0) == 0)
      ++n;
  }
  return n;
}

// A folder with a stand-in xdg-open first on PATH, as Debian's behaves with a
// browser or file manager: it keeps running the program it started, and that
// program lives on.
struct StandIn {
  std::string dir = core::make_temp_dir("kh_programs_");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  explicit StandIn(const std::string& body) {
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\n"
                                     << "D='" << dir << "'\n"
                                     << body;
    ::chmod((dir + "/xdg-open").c_str(), 0755);
    ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  }
  ~StandIn() {
    for (const char* f : {"/opener.pid", "/child.pid"}) {
      int pid = read_pid(dir + f);
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    ::setenv("PATH", old_path.c_str(), 1);
    core::remove_tree(dir);
  }
};

// Sets or clears the display variables for one scope.
struct Display {
  std::optional<std::string> old_x, old_w;
  explicit Display(const char* x) {
    if (const char* v = std::getenv("DISPLAY")) old_x = v;
    if (const char* v = std::getenv("WAYLAND_DISPLAY")) old_w = v;
    ::unsetenv("WAYLAND_DISPLAY");
    if (x) ::setenv("DISPLAY", x, 1);
    else ::unsetenv("DISPLAY");
  }
  ~Display() {
    if (old_x) ::setenv("DISPLAY", old_x->c_str(), 1);
    else ::unsetenv("DISPLAY");
    if (old_w) ::setenv("WAYLAND_DISPLAY", old_w->c_str(), 1);
  }
};

const char* kLongLived =
    "echo $$ > \"$D/opener.pid\"\n"
    "printf '%s\\n' \"$@\" > \"$D/args\"\n"
    "sleep 300 &\n"
    "echo $! > \"$D/child.tmp\" && mv \"$D/child.tmp\" \"$D/child.pid\"\n"
    "wait\n";

}  // namespace

TEST(Launch, RevealAnswersAfterItsWatchAndTheProgramLivesOnDetached) {
  StandIn s(kLongLived);
  Display d(":97");
  // The program lives as it would in the app: SIGPIPE ignored, and a
  // descriptor without close-on-exec that must not leak into the opener.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);

  // Still running when the watch ends: shown, and left running.
  auto t0 = Clock::now();
  EXPECT_TRUE(reveal_in_file_manager(s.dir + "/boda/boda - Velmorante.xml", 0.3));
  EXPECT_LT(since(t0), 5.0);

  ASSERT_TRUE(wait_for([&] { return fs::exists(s.dir + "/child.pid"); }, 20)) << "the stand-in never started";
  int opener = read_pid(s.dir + "/opener.pid");
  int child = read_pid(s.dir + "/child.pid");
  EXPECT_EQ(slurp(s.dir + "/args"), s.dir + "/boda\n");
  EXPECT_TRUE(alive(opener));
  EXPECT_TRUE(alive(child));

  // Its own session and process group; not our child, so never waited on.
  EXPECT_NE(::getsid(opener), ::getsid(0));
  EXPECT_NE(::getpgid(opener), ::getpgid(0));
  EXPECT_NE(status_field(opener, "PPid"), std::to_string(::getpid()));
  // Standard streams on /dev/null, none of ours inherited, default signals.
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fd_target(opener, fd), "/dev/null") << fd;
  std::string ours = fd_target(::getpid(), leak[1]);
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(opener) + "/fd"))
    EXPECT_NE(fd_target(opener, std::atoi(e.path().filename().c_str())), ours);
  EXPECT_EQ(status_field(opener, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(opener, "SigBlk"), "0000000000000000");
  // The go-between was reaped.
  EXPECT_EQ(zombie_children(), 0);

  ::close(leak[0]);
  ::close(leak[1]);
  std::signal(SIGPIPE, old);
}

TEST(Launch, BrowserOpeningReportsWhatTheOpenerDid) {
  struct Case {
    const char* what;
    const char* body;
    double watch;
    bool opened;
    double at_most_s;
  };
  const Case cases[] = {
      {"no browser: xdg-open gives up", "exit 3\n", 10, false, 5},
      {"browser handed the page and xdg-open ends", "exit 0\n", 10, true, 5},
      {"browser runs in the foreground: still running after the watch", kLongLived, 0.3, true, 5},
      {"nobody watches: started is enough", "exit 3\n", 0, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandIn s(c.body);
    auto t0 = Clock::now();
    EXPECT_EQ(open_in_browser(s.dir + "/entrar.html", c.watch), c.opened);
    EXPECT_LT(since(t0), c.at_most_s);
    EXPECT_EQ(zombie_children(), 0);
  }
}

TEST(Launch, MissingOrUnstartableProgram) {
  std::string dir = core::make_temp_dir("kh_programs_");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.c_str(), 1);
  EXPECT_FALSE(open_in_browser("/tmp/x.html", 5));
  ::setenv("PATH", old_path.c_str(), 1);

  Launch l = launch_detached({dir + "/no-existe"}, 5);
  EXPECT_FALSE(l.started);
  EXPECT_EQ(l.error, ENOENT);
  EXPECT_FALSE(l.ended.has_value());

  std::ofstream(dir + "/sin-permiso") << "#!/bin/sh\nexit 0\n";
  l = launch_detached({dir + "/sin-permiso"});
  EXPECT_FALSE(l.started);
  EXPECT_EQ(l.error, EACCES);

  l = launch_detached({"/bin/sh", "-c", "exit 7"}, 10);
  EXPECT_TRUE(l.started);
  ASSERT_TRUE(l.ended.has_value());
  EXPECT_EQ(*l.ended, 7);
  EXPECT_EQ(zombie_children(), 0);
  core::remove_tree(dir);
}

// Showing a folder or a page for the user tells whether it could: no display,
// no xdg-open, one that cannot be started (a missing interpreter, known from
// the failed exec) or one that gives up within the watch (3: no method
// available, 4: action failed) is a failure; one that ends well or still runs
// when the watch ends has shown it.
TEST(Launch, ShowingAFolderOrAPageSaysWhenItCannot) {
  struct Case {
    const char* what;
    const char* display;
    const char* opener;  // the stand-in's first line, none for no xdg-open
    const char* then;    // what it does after noting its argument
    bool ran;
    bool shown;
  };
  const Case cases[] = {
      {"no display", nullptr, "#!/bin/sh", "", false, false},
      {"no xdg-open", ":97", nullptr, "", false, false},
      {"xdg-open cannot start", ":97", "#!/no/such/shell", "", false, false},
      {"started and ends well", ":97", "#!/bin/sh", "", true, true},
      {"started, no method available", ":97", "#!/bin/sh", "exit 3", true, false},
      {"started, action failed", ":97", "#!/bin/sh", "exit 4", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = core::make_temp_dir("kh_programs_");
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (c.opener) {
      std::ofstream(dir + "/xdg-open") << c.opener << "\n"
                                       << "printf '%s\\n' \"$@\" >> '" << dir << "/args'\n"
                                       << c.then << "\n";
      ::chmod((dir + "/xdg-open").c_str(), 0755);
    }
    ::setenv("PATH", dir.c_str(), 1);
    {
      Display d(c.display);
      auto t0 = Clock::now();
      EXPECT_EQ(reveal_in_file_manager(dir + "/boda/x.xml"), c.shown);
      EXPECT_EQ(show_page("https://example.invalid/manual"), c.shown);
      EXPECT_LT(since(t0), OPENER_WATCH_S);  // none waited out its watch
    }
    ::setenv("PATH", old_path.c_str(), 1);
    if (c.ran) {
      // Both openers ran, each with its one argument.
      auto lines = [&] {
        const std::string a = slurp(dir + "/args");
        return std::count(a.begin(), a.end(), '\n');
      };
      EXPECT_TRUE(wait_for([&] { return lines() == 2; }, 20)) << slurp(dir + "/args");
    } else {
      EXPECT_FALSE(fs::exists(dir + "/args")) << "an opener ran";
    }
    EXPECT_EQ(zombie_children(), 0);
    core::remove_tree(dir);
  }
}
