#include "platform/programs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/paths.h"
#include "core/subprocess.h"

namespace platform {

namespace {

const char* kSep = "\x1f";  // a separator that no file name holds in practice

std::optional<std::string> zenity(const std::vector<std::string>& args) {
  auto exe = core::which("zenity");
  if (!exe) return std::nullopt;
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // No time limit: the chooser stays open as long as the user wants.
  auto r = core::run_process(argv);
  if (r.start_failed || r.exit_code != 0) return std::nullopt;
  return r.out;
}

}  // namespace

bool has_display() {
  auto set = [](const char* v) {
    const char* x = std::getenv(v);
    return x != nullptr && *x != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool zenity_can_open() { return has_display() && core::which("zenity").has_value(); }

std::vector<std::string> zenity_choose_files(const std::string& title) {
  auto out = zenity({"--file-selection", "--multiple", std::string("--separator=") + kSep, "--title=" + title});
  std::vector<std::string> paths;
  if (!out) return paths;
  std::string s = *out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(kSep, i);
    if (j == std::string::npos) j = s.size();
    std::string p = s.substr(i, j - i);
    i = j + 1;
    auto b = p.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    auto e = p.find_last_not_of(" \t\r\n");
    paths.push_back(p.substr(b, e - b + 1));
  }
  return paths;
}

std::optional<std::string> zenity_choose_folder(const std::string& title) {
  auto out = zenity({"--file-selection", "--directory", "--title=" + title});
  if (!out || out->empty()) return std::nullopt;
  std::string s = *out;
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  auto e = s.find_last_not_of(" \t\r\n");
  s = s.substr(b, e - b + 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace {

// One report of the go-between or the program, through the pipe.
struct Report {
  int tag;    // 'E': the program could not start (errno); 'X': it ended (status)
  int value;
};

void send(int fd, int tag, int value) {
  Report r{tag, value};
  ssize_t n;
  do n = ::write(fd, &r, sizeof r);
  while (n < 0 && errno == EINTR);
}

void close_from(int lo, int keep) {
  // Every descriptor from `lo` on but `keep`: the browser must not hold our
  // listening socket or a job's files open after we are gone.
  if (keep >= lo) {
    if (keep > lo && ::close_range(static_cast<unsigned>(lo), static_cast<unsigned>(keep - 1), 0) != 0)
      for (int fd = lo; fd < keep; ++fd) ::close(fd);
    lo = keep + 1;
  }
  if (::close_range(static_cast<unsigned>(lo), ~0U, 0) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = lo; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
  }
}

long long now_ms() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

Launch launch_detached(const std::vector<std::string>& argv, double watch_s) {
  Launch res;
  if (argv.empty()) {
    res.error = ENOENT;
    return res;
  }
  // Everything the children need is made before the fork: after it, in a
  // process that has threads, only async-signal-safe calls are allowed.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const long long watch_ms = watch_s > 0 ? static_cast<long long>(watch_s * 1000) : 0;
  int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul < 0) {
    res.error = errno;
    return res;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.error = errno;
    ::close(nul);
    return res;
  }
  pid_t a = ::fork();
  if (a == 0) {
    // The go-between: a new session, so nothing of ours (process group,
    // terminal, a kill of our group) reaches what it starts.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    pid_t b = ::fork();
    if (b == 0) {
      // Signals we ignore (SIGPIPE) would stay ignored across exec.
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
      int ef = ::fcntl(p[1], F_DUPFD_CLOEXEC, 3);
      int nf = ::fcntl(nul, F_DUPFD_CLOEXEC, 3);
      if (ef < 0 || nf < 0 || ::dup2(nf, 0) < 0 || ::dup2(nf, 1) < 0 || ::dup2(nf, 2) < 0) {
        send(ef >= 0 ? ef : p[1], 'E', errno);
        ::_exit(127);
      }
      close_from(3, ef);
      ::execv(cargv[0], cargv.data());
      send(ef, 'E', errno);
      ::_exit(127);
    }
    if (b < 0) {
      send(p[1], 'E', errno);
      ::_exit(0);
    }
    if (watch_ms > 0) {
      long long until = now_ms() + watch_ms;
      for (;;) {
        int st = 0;
        pid_t r = ::waitpid(b, &st, WNOHANG);
        if (r == b) {
          send(p[1], 'X', WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1);
          break;
        }
        if (r < 0 && errno != EINTR) break;
        if (now_ms() >= until) break;
        struct timespec ts{0, 20 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
      }
    }
    // Whatever still runs is handed to init: we never wait on it.
    ::_exit(0);
  }
  int fork_errno = errno;
  ::close(p[1]);
  ::close(nul);
  if (a < 0) {
    ::close(p[0]);
    res.error = fork_errno;
    return res;
  }
  // End of file once the go-between has gone and the program has started.
  std::vector<Report> reports;
  Report r{};
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(p[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof r) {
      reports.push_back(r);
      got = 0;
    }
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(a, &st, 0) < 0 && errno == EINTR) {
  }
  res.started = true;
  for (const auto& x : reports) {
    if (x.tag == 'E') {
      res.started = false;
      res.error = x.value;
    } else if (x.tag == 'X') {
      res.ended = x.value;
    }
  }
  if (!res.started) res.ended.reset();
  return res;
}

bool reveal_in_file_manager(const std::string& path, double watch_s) {
  // Without a display xdg-open starts and gives up on its own, which an
  // unwatched start would not see; it is told here.
  if (!has_display()) return false;
  std::string dir = core::dirname(path);
  if (dir.empty()) dir = ".";
  return open_in_browser(dir, watch_s);
}

bool show_page(const std::string& url, double watch_s) { return has_display() && open_in_browser(url, watch_s); }

bool open_in_browser(const std::string& target, double watch_s) {
  // Whatever xdg-open hands the thing to, a failure is only its own exit
  // within the watch.
  auto exe = core::which("xdg-open");
  if (!exe) return false;
  Launch l = launch_detached({*exe, target}, watch_s);
  return l.started && (!l.ended || *l.ended == 0);
}

}  // namespace platform
