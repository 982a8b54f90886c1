#pragma once
// A real share that stops answering: a FUSE file system over a local folder
// (tests/tools/share_colgada.py) which, once colgar() is called, takes every
// request and never answers it. A thread that then touches the share waits
// in the kernel where no signal reaches it, exit and kill -9 included, as on
// a network share whose server went away. The destructor kills the file
// system's process, which aborts the connection and frees every waiter, and
// unmounts it.
//
// Files laid in respaldo() before the hang are seen under punto(); whatever
// is written through the share lands in respaldo(). Every close of a
// descriptor on the share asks it too: a child that inherited one hangs at
// its exit, so a test opens files there with O_CLOEXEC.
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kh_test {

class ShareColgada {
 public:
  // Makes base/respaldo and base/punto and mounts the share there; throws
  // when it cannot be mounted (FUSE and python3-fusepy are installed by the
  // project's dependencies, so that is a failure, never a skip).
  explicit ShareColgada(const std::filesystem::path& base)
      : respaldo_(base / "respaldo"), punto_(base / "punto"), control_(base / "colgar") {
    std::filesystem::create_directories(respaldo_);
    std::filesystem::create_directories(punto_);
    const std::string guion = std::string(KH_SOURCE_DIR) + "/tests/tools/share_colgada.py";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/usr/bin/python3", "python3", guion.c_str(), respaldo_.c_str(), punto_.c_str(), control_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      struct statfs s {};
      if (::statfs(punto_.c_str(), &s) == 0 && static_cast<unsigned long>(s.f_type) == 0x65735546UL) break;
      int estado = 0;
      if (::waitpid(pid_, &estado, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the FUSE share ended before it was mounted");
      }
      if (std::chrono::steady_clock::now() > limite) {
        desmontar();
        throw std::runtime_error("the FUSE share was not mounted within 30 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ShareColgada(const ShareColgada&) = delete;
  ShareColgada& operator=(const ShareColgada&) = delete;
  ~ShareColgada() { desmontar(); }

  const std::filesystem::path& respaldo() const { return respaldo_; }
  const std::filesystem::path& punto() const { return punto_; }

  // From now on every request is taken and never answered.
  void colgar() const { std::ofstream(control_).put('1'); }

  // Ends the file system's process: every caller still waiting gets an error
  // and goes on. Safe to call more than once.
  void desmontar() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int estado = 0;
      ::waitpid(pid_, &estado, 0);
      pid_ = -1;
      const std::string orden = "fusermount3 -u -z '" + punto_.string() + "' >/dev/null 2>&1 || umount -l '" +
                                punto_.string() + "' >/dev/null 2>&1";
      (void)std::system(orden.c_str());
    }
  }

 private:
  std::filesystem::path respaldo_, punto_, control_;
  pid_t pid_ = -1;
};

}  // namespace kh_test
