#include "core/work_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/paths.h"
#include "core/reasons.h"

namespace core {

namespace {

std::atomic<bool> g_no_marks{false};

std::mutex pause_m;
std::function<void(int)>& sweep_pause() {
  static auto* f = new std::function<void(int)>;
  return *f;
}

void pause_sweep(int fd) {
  std::function<void(int)> f;
  {
    std::lock_guard<std::mutex> g(pause_m);
    f = sweep_pause();
  }
  if (f) f(fd);
}

// What this process holds: folders (by path) and recorded files (by
// descriptor), with their record entries.
struct HeldDir {
  int fd = -1;
  std::string entry;
};
std::mutex held_m;
std::map<std::string, HeldDir>& held() {
  static auto* m = new std::map<std::string, HeldDir>;
  return *m;
}
std::map<int, std::string>& recorded_files() {
  static auto* m = new std::map<int, std::string>;
  return *m;
}

std::mutex record_m;
std::string& record_root() {
  static auto* s = new std::string;
  return *s;
}
std::string record_folder() {
  std::lock_guard<std::mutex> g(record_m);
  return record_root();
}

int open_folder(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A fresh file or folder may be locked for a moment by a sweep looking at it
// (it lets go at once, finding no mark): the maker waits for that, not for
// a lock someone keeps.
bool lock_fresh(int fd) {
  for (int i = 0; i < 2000; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool mark(int fd) {
  if (g_no_marks.load()) {
    errno = ENOTSUP;
    return false;
  }
  return ::fsetxattr(fd, WORK_FILE_MARK, "1", 1, 0) == 0;
}

bool marked(int fd) { return ::fgetxattr(fd, WORK_FILE_MARK, nullptr, 0) >= 0; }

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- the record ------------------------------------------------------------

struct Process {
  bool running = false;
  unsigned long long start = 0;
};

// A process's start time (field 22 of /proc/<pid>/stat). One that has ended
// and not been waited for (a zombie) no longer holds anything.
Process process(pid_t pid) {
  Process p;
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return p;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return p;
  buf[n] = '\0';
  // The command name (field 2) may hold anything: the fields follow its last ')'.
  const char* s = std::strrchr(buf, ')');
  if (s == nullptr) return p;
  ++s;
  for (int field = 3; *s != '\0'; ++field) {
    while (*s == ' ') ++s;
    if (*s == '\0') break;
    if (field == 3 && (*s == 'Z' || *s == 'X')) return p;
    if (field == 22) {
      p.start = std::strtoull(s, nullptr, 10);
      p.running = true;
      return p;
    }
    while (*s != ' ' && *s != '\0') ++s;
  }
  return p;
}

unsigned long long own_start() {
  static std::mutex m;
  static pid_t pid = 0;
  static unsigned long long start = 0;
  std::lock_guard<std::mutex> g(m);
  if (pid != ::getpid()) {  // a child made by fork is a new process
    pid = ::getpid();
    start = process(pid).start;
  }
  return start;
}

// Writes the record entry of `path` (kind 'a' a file, 'c' a folder):
// "<pid>-<start>-<n>" holding the kind, device, inode and path, one a line.
// Returns the entry's path; "" when there is no record or it failed.
std::string record(char kind, const std::string& path, const struct stat& st) noexcept {
  try {
    const std::string root = record_folder();
    if (root.empty()) return "";
    static std::atomic<unsigned long long> count{0};
    const std::string entry = join(root, std::to_string(::getpid()) + "-" + std::to_string(own_start()) + "-" +
                                             std::to_string(count.fetch_add(1)));
    const std::string text = std::string(1, kind) + "\n" + std::to_string(st.st_dev) + "\n" +
                             std::to_string(st.st_ino) + "\n" + normpath(abspath(path));
    int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
      ::mkdir(dirname(root).c_str(), 0700);
      ::mkdir(root.c_str(), 0700);
      fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return "";
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::close(fd);
    if (off < text.size()) {
      ::unlink(entry.c_str());
      return "";
    }
    return entry;
  } catch (...) {
    return "";
  }
}

void drop_entry(const std::string& entry) noexcept {
  if (!entry.empty()) ::unlink(entry.c_str());
}

enum class Outcome { removed, gone, keep };

// Removes the recorded file or folder at `path` when it is still the one
// recorded and nobody holds it. Decided under its lock.
Outcome remove_recorded(bool folder, const std::string& path, dev_t dev, ino_t ino) {
  const std::string parent = dirname(path);
  const std::string name = basename(path);
  if (name.empty() || name == "." || name == "..") return Outcome::gone;
  // A folder that cannot be opened may be on a disk not plugged in now.
  const int dfd = ::open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Outcome::keep;
  Outcome out = Outcome::gone;
  const int fd = ::openat(dfd, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) {
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR && errno != EISDIR) out = Outcome::keep;
  } else {
    struct stat st{}, now{};
    const bool it = ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino && st.st_uid == ::geteuid() &&
                    (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (it) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        out = Outcome::keep;
      } else if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same(now, st)) {
        if (folder) {
          remove_tree(path);
          out = Outcome::removed;
        } else if (::unlinkat(dfd, name.c_str(), 0) == 0) {
          out = Outcome::removed;
        } else {
          out = Outcome::keep;
        }
      }
    }
    ::close(fd);
  }
  ::close(dfd);
  return out;
}

bool parse_entry_name(const std::string& n, pid_t& pid, unsigned long long& start) {
  unsigned long long p = 0, s = 0, c = 0;
  int used = 0;
  if (std::sscanf(n.c_str(), "%llu-%llu-%llu%n", &p, &s, &c, &used) != 3 || used != static_cast<int>(n.size()) ||
      p == 0 || p > 0x7fffffffULL)
    return false;
  pid = static_cast<pid_t>(p);
  start = s;
  return true;
}

}  // namespace

void set_work_record_dir(const std::string& data_dir) {
  std::lock_guard<std::mutex> g(record_m);
  record_root() = data_dir.empty() ? std::string() : join(normpath(abspath(data_dir)), WORK_RECORD_FOLDER);
}

void set_marks_unsupported_for_tests(bool unsupported) { g_no_marks.store(unsupported); }

void set_sweep_pause_for_tests(std::function<void(int fd)> pause) {
  std::lock_guard<std::mutex> g(pause_m);
  sweep_pause() = std::move(pause);
}

std::vector<std::string> remove_recorded_leftovers() {
  std::vector<std::string> removed;
  const std::string root = record_folder();
  if (root.empty()) return removed;
  try {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(root.c_str())) {
      while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    for (const auto& n : names) {
      pid_t pid = 0;
      unsigned long long start = 0;
      if (!parse_entry_name(n, pid, start)) continue;  // not an entry
      const Process p = process(pid);
      if (p.running && p.start == start) continue;  // its writer lives
      const std::string entry = join(root, n);
      std::string text;
      const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[8192];
      ssize_t r;
      while ((r = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<std::size_t>(r));
      ::close(fd);
      // "<kind>\n<dev>\n<ino>\n<path>"; anything else is an entry its writer
      // did not finish: there is nothing it names.
      const std::size_t a = text.find('\n');
      const std::size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
      const std::size_t c = b == std::string::npos ? b : text.find('\n', b + 1);
      Outcome out = Outcome::gone;
      if (c != std::string::npos && a == 1 && (text[0] == 'a' || text[0] == 'c')) {
        char* end = nullptr;
        const std::string dev_s = text.substr(a + 1, b - a - 1), ino_s = text.substr(b + 1, c - b - 1);
        const unsigned long long dev = std::strtoull(dev_s.c_str(), &end, 10);
        const bool dev_ok = !dev_s.empty() && *end == '\0';
        const unsigned long long ino = std::strtoull(ino_s.c_str(), &end, 10);
        const bool ino_ok = !ino_s.empty() && *end == '\0';
        const std::string path = text.substr(c + 1);
        if (dev_ok && ino_ok && !path.empty() && path[0] == '/') {
          out = remove_recorded(text[0] == 'c', path, static_cast<dev_t>(dev), static_cast<ino_t>(ino));
          if (out == Outcome::removed) removed.push_back(path);
        }
      }
      if (out != Outcome::keep) drop_entry(entry);
    }
  } catch (...) {
  }
  return removed;
}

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
  if (!::mkdtemp(buf.data())) throw FalloDelSistema(errno, "no se pudo crear la carpeta temporal");
  std::string dir(buf.data());
  hold_work_dir(dir);
  return dir;
}

void hold_work_dir(const std::string& dir) noexcept {
  int fd = open_folder(dir);
  if (fd < 0) return;
  if (!lock_fresh(fd)) {
    ::close(fd);
    return;
  }
  // The mark and the record come after the lock: a folder that has them is
  // always locked by its maker while the maker lives.
  mark(fd);
  std::string entry;
  struct stat st{};
  if (::fstat(fd, &st) == 0) entry = record('c', dir, st);
  int m = ::openat(fd, WORK_DIR_MARKER, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m >= 0) ::close(m);
  try {
    std::lock_guard<std::mutex> g(held_m);
    auto [it, fresh] = held().emplace(dir, HeldDir{fd, entry});
    if (!fresh) {
      drop_entry(it->second.entry);
      ::close(it->second.fd);
      it->second = HeldDir{fd, entry};
    }
  } catch (...) {
    drop_entry(entry);
    ::close(fd);
  }
}

void release_work_dir(const std::string& dir) noexcept {
  HeldDir h;
  {
    std::lock_guard<std::mutex> g(held_m);
    auto it = held().find(dir);
    if (it == held().end()) return;
    h = std::move(it->second);
    held().erase(it);
  }
  drop_entry(h.entry);
  ::close(h.fd);
}

std::vector<std::string> remove_stale_work_dirs(const std::string& prefix, const std::string& root_arg) {
  std::vector<std::string> removed;
  if (prefix.empty()) return removed;
  const std::string root = root_arg.empty() ? temp_root() : root_arg;
  const std::string here = normpath(abspath(root));
  for (const auto& p : remove_recorded_leftovers())
    if (dirname(p) == here && basename(p).compare(0, prefix.size(), prefix) == 0) removed.push_back(join(root, basename(p)));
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
    struct stat st{}, now{};
    // A lock we can take is a lock no live process holds (this one included:
    // its own folders are locked through another descriptor). Under it, the
    // folder must carry our mark (a marker file inside proves nothing) and
    // still be the folder of that name.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && marked(fd) && ::lstat(dir.c_str(), &now) == 0 && same(now, st)) {
      remove_tree(dir);
      removed.push_back(dir);
    }
    ::close(fd);
  }
  return removed;
}

bool hold_work_file(int fd, const std::string& path) noexcept {
  // As with folders, the mark (or the record) comes after the lock.
  if (fd < 0 || !lock_fresh(fd)) return false;
  if (mark(fd)) return true;
  if (path.empty()) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  std::string entry = record('a', path, st);
  if (entry.empty()) return false;
  try {
    std::lock_guard<std::mutex> g(held_m);
    auto [it, fresh] = recorded_files().emplace(fd, entry);
    if (!fresh) {
      drop_entry(it->second);
      it->second = entry;
    }
  } catch (...) {
    drop_entry(entry);
    return false;
  }
  return true;
}

void unmark_work_file(int fd) noexcept {
  if (fd < 0) return;
  ::fremovexattr(fd, WORK_FILE_MARK);
  std::string entry;
  {
    std::lock_guard<std::mutex> g(held_m);
    auto it = recorded_files().find(fd);
    if (it == recorded_files().end()) return;
    entry = std::move(it->second);
    recorded_files().erase(it);
  }
  drop_entry(entry);
}

std::vector<std::string> remove_stale_work_files(const std::string& dir,
                                                 const std::function<bool(const std::string&)>& ours) {
  std::vector<std::string> removed;
  try {
    const std::string here = normpath(abspath(dir.empty() ? "." : dir));
    for (const auto& p : remove_recorded_leftovers())
      if (dirname(p) == here && ours(basename(p))) removed.push_back(basename(p));
  } catch (...) {
  }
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
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        pause_sweep(fd);
        // A lock we can take is held by no live process (this one's own files
        // are locked through their writers' descriptors). Only under it is
        // the rest decided: a writer keeps its file locked until it is no
        // longer ours (renamed into place and unmarked), so the mark read now
        // is the truth; and the name must still be the file checked, not
        // another put there since.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && marked(fd) &&
            ::fstatat(dfd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same(now, st) &&
            ::unlinkat(dfd, n.c_str(), 0) == 0)
          removed.push_back(n);
      }
      ::close(fd);
    }
  } catch (...) {
  }
  ::close(dfd);
  return removed;
}

}  // namespace core
