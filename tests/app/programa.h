#pragma once
// The built program run the way a user runs it, for the start-up and window
// tests: a private home, and the program in the background on a
// pseudo-terminal (as from a terminal) or with its output on a pipe (as from
// a desktop icon), with its output collected and waited on; and a page's way
// in through the entry link it prints.
#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/http_client.h"
#include "core/paths.h"

extern char** environ;

namespace testprog {

inline const std::string kProgram = std::string(KH_BINARY_DIR) + "/korrelhaven";

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Polls `cond` until it holds or `limit_s` has passed.
inline bool wait_for(const std::function<bool()>& cond, double limit_s) {
  auto t0 = Clock::now();
  while (!cond()) {
    if (since(t0) > limit_s) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A private home with its data and log folders.
struct Home {
  std::string dir = core::make_temp_dir("kh_programa_");
  std::vector<std::string> env() const {
    return {"HOME=" + dir, "XDG_DATA_HOME=" + dir + "/datos", "XDG_STATE_HOME=" + dir + "/estado",
            "XDG_CONFIG_HOME=" + dir + "/config", "XDG_CACHE_HOME=" + dir + "/cache"};
  }
  std::string data() const { return dir + "/datos/Korrelhaven"; }
  std::string log() const { return dir + "/estado/Korrelhaven/Korrelhaven.log"; }
  ~Home() { core::remove_tree(dir); }
};

// A folder with a stand-in xdg-open, to put first on PATH. It writes its
// process id to "opener.pid" and its arguments to "args" in that folder, then
// runs `body` (a shell fragment; $D is the folder).
struct FakeOpener {
  std::string dir = core::make_temp_dir("kh_xdg_");
  explicit FakeOpener(const std::string& body) {
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nD='" << dir << "'\n"
                                     << "echo $$ > \"$D/opener.pid.tmp\" && mv \"$D/opener.pid.tmp\" \"$D/opener.pid\"\n"
                                     << "printf '%s\\n' \"$@\" > \"$D/args.tmp\" && mv \"$D/args.tmp\" \"$D/args\"\n"
                                     << body;
    ::chmod((dir + "/xdg-open").c_str(), 0755);
  }
  std::string path_env() const { return "PATH=" + dir + ":/usr/bin:/bin"; }
  std::string args() const { return slurp(dir + "/args"); }
  bool started() const { return std::filesystem::exists(dir + "/args"); }
  ~FakeOpener() {
    int pid = std::atoi(slurp(dir + "/opener.pid").c_str());
    // It runs in a session of its own: end its whole group.
    if (pid > 0) {
      pid_t g = ::getpgid(pid);
      if (g > 1) ::kill(-g, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    core::remove_tree(dir);
  }
};

// The program running in the background.
class Running {
 public:
  Running(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, bool terminal) {
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) envs.emplace_back(*e);
    for (const auto& kv : extra_env) {
      auto k = kv.substr(0, kv.find('=') + 1);
      std::erase_if(envs, [&](const std::string& e) { return e.rfind(k, 0) == 0; });
      envs.push_back(kv);
    }
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int child_out = -1;
    if (terminal) {
      int slave = -1;
      if (::openpty(&fd_, &slave, nullptr, nullptr, nullptr) != 0) return;
      ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
      child_out = slave;
    } else {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return;
      fd_ = p[0];
      child_out = p[1];
    }
    int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      if (terminal) {
        ::ioctl(child_out, TIOCSCTTY, 0);
        ::dup2(child_out, 0);
      } else {
        ::dup2(nul, 0);
      }
      ::dup2(child_out, 1);
      ::dup2(child_out, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(child_out);
    ::close(nul);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        // What the program started may hold its output open after it ended.
        pollfd pf{fd_, POLLIN, 0};
        if (::poll(&pf, 1, 100) == 0) continue;
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a terminal answers EIO once the program has gone
        std::lock_guard<std::mutex> g(m_);
        for (ssize_t i = 0; i < n; ++i)
          if (buf[i] != '\r') out_ += buf[i];
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> g(m_);
      eof_ = true;
      cv_.notify_all();
    });
  }

  ~Running() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  pid_t pid() const { return pid_; }

  std::string output() const {
    std::lock_guard<std::mutex> g(m_);
    return out_;
  }

  // Until the output holds `text` (true), or it ended or `limit_s` passed.
  bool wait_output(const std::string& text, double limit_s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::duration<double>(limit_s),
                        [&] { return out_.find(text) != std::string::npos || eof_; }) &&
           out_.find(text) != std::string::npos;
  }

  // Waits for the end; its wait status, or -1 when still running after `limit_s`.
  int wait_exit(double limit_s) {
    if (ended_) return status_;
    auto t0 = Clock::now();
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = true;
        status_ = st;
        return st;
      }
      if (since(t0) > limit_s) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

// A page's way into the running program: through the entry link it printed,
// with the session cookie it gave, for requests made as the page makes them.
struct Sesion {
  uint16_t puerto = 0;
  std::string host;           // the Host header line
  testhttp::Answer entrada;   // the entry's answer; empty when no link was printed
  std::string galleta;        // the session cookie, "name=value"
  testhttp::Answer post(const std::string& ruta, const std::string& cuerpo) const {
    return testhttp::exchange(puerto,
                              "POST " + ruta + " HTTP/1.1\r\n" + host + "Cookie: " + galleta +
                                  "\r\nX-KH: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(cuerpo.size()) + "\r\nConnection: close\r\n\r\n" + cuerpo,
                              30);
  }
};

// In through the entry link in `salida`, the program's output so far.
inline Sesion entrar(const std::string& salida) {
  Sesion s;
  std::smatch m;
  if (!std::regex_search(salida, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/entrar\?c=([A-Za-z0-9_-]+))")))
    return s;
  s.puerto = static_cast<uint16_t>(std::stoi(m[1].str()));
  s.host = "Host: 127.0.0.1:" + m[1].str() + "\r\n";
  s.entrada = testhttp::exchange(
      s.puerto, "GET /entrar?c=" + m[2].str() + " HTTP/1.1\r\n" + s.host + "Connection: close\r\n\r\n", 30);
  const std::string cookie = s.entrada.header("Set-Cookie");
  s.galleta = cookie.substr(0, cookie.find(';'));
  return s;
}

}  // namespace testprog
