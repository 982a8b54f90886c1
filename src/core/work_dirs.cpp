#include "core/work_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "core/paths.h"

namespace core {

namespace {

std::mutex held_m;
// Folder → the descriptor whose lock holds it.
std::map<std::string, int>& held() {
  static auto* m = new std::map<std::string, int>;
  return *m;
}

int open_folder(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

std::string make_work_dir(const std::string& prefix) {
  std::string dir = make_temp_dir(prefix);
  hold_work_dir(dir);
  return dir;
}

std::string make_work_dir(const std::string& prefix, const std::string& root) {
  remove_stale_work_dirs(prefix, root);
  std::string tmpl = join(root, prefix + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    throw std::system_error(errno, std::generic_category(), "no se pudo crear la carpeta temporal");
  std::string dir(buf.data());
  hold_work_dir(dir);
  return dir;
}

void hold_work_dir(const std::string& dir) noexcept {
  int fd = open_folder(dir);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  // The marker comes after the lock: a folder that has it is always locked
  // by its maker while the maker lives.
  int m = ::openat(fd, WORK_DIR_MARKER, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m >= 0) ::close(m);
  try {
    std::lock_guard<std::mutex> g(held_m);
    auto [it, fresh] = held().emplace(dir, fd);
    if (!fresh) {
      ::close(it->second);
      it->second = fd;
    }
  } catch (...) {
    ::close(fd);
  }
}

void release_work_dir(const std::string& dir) noexcept {
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(held_m);
    auto it = held().find(dir);
    if (it == held().end()) return;
    fd = it->second;
    held().erase(it);
  }
  ::close(fd);
}

std::vector<std::string> remove_stale_work_dirs(const std::string& prefix, const std::string& root_arg) {
  std::vector<std::string> removed;
  if (prefix.empty()) return removed;
  const std::string root = root_arg.empty() ? temp_root() : root_arg;
  DIR* d = ::opendir(root.c_str());
  if (!d) return removed;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    const std::string dir = join(root, n);
    int fd = open_folder(dir);  // a link or a file is not a work folder
    if (fd < 0) continue;
    struct stat st{}, mk{};
    bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                ::fstatat(fd, WORK_DIR_MARKER, &mk, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mk.st_mode);
    // A lock we can take is a lock no live process holds (this one included:
    // its own folders are locked through another descriptor).
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_tree(dir);
      removed.push_back(dir);
    }
    ::close(fd);
  }
  return removed;
}

bool hold_work_file(int fd) noexcept {
  // As with folders, the mark comes after the lock.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  return ::fsetxattr(fd, WORK_FILE_MARK, "1", 1, 0) == 0;
}

void unmark_work_file(int fd) noexcept {
  if (fd >= 0) ::fremovexattr(fd, WORK_FILE_MARK);
}

std::vector<std::string> remove_stale_work_files(const std::string& dir,
                                                 const std::function<bool(const std::string&)>& ours) {
  std::vector<std::string> removed;
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return removed;
  try {
    std::vector<std::string> names;
    const int lfd = ::dup(dfd);
    DIR* d = lfd >= 0 ? ::fdopendir(lfd) : nullptr;
    if (d == nullptr && lfd >= 0) ::close(lfd);
    if (d != nullptr) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && ours(n)) names.push_back(std::move(n));
      }
      ::closedir(d);
    }
    for (const auto& n : names) {
      // O_NOFOLLOW: a link is never opened; O_NONBLOCK: nor waited on (a fifo).
      const int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st{}, now{};
      const bool mine = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                        ::fgetxattr(fd, WORK_FILE_MARK, nullptr, 0) >= 0;
      // A lock we can take is held by no live process (this one's own files
      // are locked through their writers' descriptors). The name must still
      // be the file checked, not another put there since.
      if (mine && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
          ::fstatat(dfd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
          now.st_ino == st.st_ino && ::unlinkat(dfd, n.c_str(), 0) == 0)
        removed.push_back(n);
      ::close(fd);
    }
  } catch (...) {
  }
  ::close(dfd);
  return removed;
}

}  // namespace core
