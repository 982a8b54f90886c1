#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/log.h"
#include "core/paths.h"

using namespace korrelhaven;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

enum class Salida { Pipe, Cerrada, Terminal };

struct Resultado {
  int status = -1;
  std::string por_la_tuberia;
};

// Runs a child that sets its environment, points standard output at `salida`,
// calls setup_log and prints like the program does; returns what reached the pipe.
Resultado hijo(Salida salida, const std::string& home, const std::optional<std::string>& state, int puerto) {
  int p[2];
  if (::pipe(p) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    setenv("HOME", home.c_str(), 1);
    if (state) setenv("XDG_STATE_HOME", state->c_str(), 1); else unsetenv("XDG_STATE_HOME");
    if (salida == Salida::Pipe) {
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
    } else if (salida == Salida::Cerrada) {
      ::close(1);
      ::dup2(p[1], 2);
    } else {
      int m = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) ::_exit(90);
      int s = ::open(::ptsname(m), O_RDWR | O_NOCTTY);
      if (s < 0) ::_exit(91);
      ::dup2(s, 1);
      ::dup2(p[1], 2);
    }
    ::close(p[1]);
    setup_log();
    std::printf("Velmorante en http://127.0.0.1:%d/\n", puerto);
    std::fprintf(stderr, "linea de error %d\n", puerto);
    _safe([] { throw std::runtime_error("fallo de prueba"); });
    _safe([] {});
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(p[1]);
  Resultado r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.por_la_tuberia.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override { tmp = core::make_temp_dir("kh_log_"); }
  void TearDown() override { core::remove_tree(tmp); }
  std::string tmp;
};

}  // namespace

TEST_F(Log, PipeGoesToTheLogFile) {
  auto r = hijo(Salida::Pipe, tmp, tmp + "/state", 47811);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.por_la_tuberia, "");
  std::string log = slurp(tmp + "/state/Korrelhaven/Korrelhaven.log");
  EXPECT_NE(log.find("Velmorante en http://127.0.0.1:47811/\n"), std::string::npos) << log;
  EXPECT_NE(log.find("linea de error 47811\n"), std::string::npos);
  EXPECT_NE(log.find("fallo de prueba"), std::string::npos);  // _safe's trace
  EXPECT_NE(log.find("std::runtime_error"), std::string::npos);
}

TEST_F(Log, DefaultFolderUnderHomeIsCreatedAndAppended) {
  auto r1 = hijo(Salida::Pipe, tmp, std::nullopt, 1);
  auto r2 = hijo(Salida::Pipe, tmp, std::nullopt, 2);
  EXPECT_EQ(r1.status, 0);
  EXPECT_EQ(r2.status, 0);
  std::string ruta = tmp + "/.local/state/Korrelhaven/Korrelhaven.log";
  std::string log = slurp(ruta);
  auto a = log.find("Velmorante en http://127.0.0.1:1/");
  auto b = log.find("Velmorante en http://127.0.0.1:2/");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(a, b);  // the second run's lines follow the first run's
}

TEST_F(Log, ClosedStandardOutputGoesToTheLogFile) {
  auto r = hijo(Salida::Cerrada, tmp, tmp + "/st", 3);
  EXPECT_EQ(r.status, 0);
  std::string log = slurp(tmp + "/st/Korrelhaven/Korrelhaven.log");
  EXPECT_NE(log.find("Velmorante en http://127.0.0.1:3/"), std::string::npos) << log;
}

TEST_F(Log, TerminalIsLeftAlone) {
  auto r = hijo(Salida::Terminal, tmp, tmp + "/st", 4);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(tmp + "/st/Korrelhaven/Korrelhaven.log"));
  // Standard error was not redirected either: its line came through the pipe.
  EXPECT_NE(r.por_la_tuberia.find("linea de error 4"), std::string::npos);
}

TEST_F(Log, UnusableFolderLeavesTheStreams) {
  std::ofstream(tmp + "/fichero") << "x";
  auto r = hijo(Salida::Pipe, tmp, tmp + "/fichero/state", 5);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.por_la_tuberia.find("Velmorante en http://127.0.0.1:5/"), std::string::npos);
}

TEST(Safe, SwallowsAndPassesResultsOn) {
  int n = 0;
  _safe([&] { ++n; });
  EXPECT_EQ(n, 1);
  testing::internal::CaptureStderr();
  _safe([] { throw 42; });
  _safe([] { throw std::logic_error("malo"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("int"), std::string::npos) << err;
  EXPECT_NE(err.find("std::logic_error: malo"), std::string::npos) << err;
  EXPECT_EQ(ruta_log().empty(), false);
}
