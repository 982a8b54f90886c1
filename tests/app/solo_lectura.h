#pragma once
// A folder made read-only for the tests. Tests run as root, for whom permission
// bits do not stop writes: a read-only bind mount of the folder onto itself does.
// Without root, the permission bits are used instead. `motivo` says why neither
// worked, for GTEST_SKIP.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

class SoloLectura {
 public:
  explicit SoloLectura(std::string dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      if (::chmod(dir_.c_str(), 0555) == 0 && ::access(dir_.c_str(), W_OK) != 0) {
        chmod_ = true;
        return;
      }
      motivo_ = "chmod 0555 did not make the folder unwritable";
      return;
    }
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      motivo_ = std::string("read-only bind mount not allowed here (running as root, so permission "
                            "bits cannot make a folder unwritable): ") + std::strerror(errno);
      return;
    }
    bound_ = true;
    if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      motivo_ = std::string("read-only remount not allowed: ") + std::strerror(errno);
      return;
    }
    if (::access(dir_.c_str(), W_OK) == 0) {
      motivo_ = "the read-only bind mount still reports the folder writable";
      return;
    }
  }
  ~SoloLectura() {
    if (bound_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (chmod_) ::chmod(dir_.c_str(), 0755);
  }
  bool ok() const { return motivo_.empty(); }
  const std::string& motivo() const { return motivo_; }

 private:
  std::string dir_;
  std::string motivo_;
  bool bound_ = false;
  bool chmod_ = false;
};
