#include "core/work_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

// ---- file systems that renumber their files -------------------------------

// vfat/msdos, exFAT and FUSE file systems make inode numbers up whenever a
// file is read into memory: after an unmount, a reboot or a card plugged in
// again the same file has another number (and maybe another device).
constexpr unsigned long long kMsdosMagic = 0x4d44;
constexpr unsigned long long kExfatMagic = 0x2011BAB0;
constexpr unsigned long long kFuseMagic = 0x65735546;

bool renumbers(unsigned long long fs) { return fs == kMsdosMagic || fs == kExfatMagic || fs == kFuseMagic; }

std::mutex renumber_m;
std::function<bool(const std::string&)>& renumber_seam() {
  static auto* f = new std::function<bool(const std::string&)>;
  return *f;
}

// The kind of file system (statfs f_type) that holds `fd`, in `folder`; 0
// when unknown.
unsigned long long fs_kind(int fd, const std::string& folder) {
  {
    std::lock_guard<std::mutex> g(renumber_m);
    if (renumber_seam() && renumber_seam()(folder)) return kMsdosMagic;
  }
  struct statfs sf{};
  if (::fstatfs(fd, &sf) != 0) return 0;
  return static_cast<unsigned long long>(static_cast<unsigned long>(sf.f_type));
}

// ---- the record ------------------------------------------------------------
//
// One entry per file or folder, "<pid>-<start>-<n>" (its writer and a count),
// in a subfolder of the record named after the folder that holds what it
// names (folder_key): a writer into a folder reads only the entries of that
// folder, however many others wait for a disk that is not plugged in.
// Its text: the kind ('a' a file, 'c' a folder), device, inode, the kind of
// file system in hex, and the path, one a line. Entries written before the
// record had subfolders lie in the record itself, without the file system
// line; the look at the whole record after start-up still reads them.

constexpr std::size_t kKeyLength = 16;
// An entry whose folder could not be reached for this long is dropped.
constexpr auto kUnreachableFor = std::chrono::hours(24 * 30);

std::string folder_key(const std::string& folder) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : folder) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char out[kKeyLength + 1];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

bool is_folder_key(const std::string& n) {
  return n.size() == kKeyLength && n.find_first_not_of("0123456789abcdef") == std::string::npos;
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

// Writes the record entry of `path` (kind 'a' a file, 'c' a folder), held
// through `fd`. Returns the entry's path; "" when there is no record or it
// failed.
std::string record(char kind, const std::string& path, int fd, const struct stat& st) noexcept {
  try {
    const std::string root = record_folder();
    if (root.empty()) return "";
    static std::atomic<unsigned long long> count{0};
    const std::string full = normpath(abspath(path));
    const std::string folder = dirname(full);
    const std::string group = join(root, folder_key(folder));
    const std::string entry = join(group, std::to_string(::getpid()) + "-" + std::to_string(own_start()) + "-" +
                                              std::to_string(count.fetch_add(1)));
    char fs[32];
    std::snprintf(fs, sizeof fs, "%llx", fs_kind(fd, folder));
    struct stat ps{};
    if (::stat(folder.c_str(), &ps) != 0) return "";
    const std::string text = std::string(1, kind) + "\n" + std::to_string(st.st_dev) + "\n" +
                             std::to_string(st.st_ino) + "\n" + fs + "\n" + std::to_string(ps.st_dev) + "\n" +
                             full;
    int efd = -1;
    // The look at the whole record removes subfolders it finds empty: one
    // may go between making it and writing in it.
    for (int i = 0; i < 4 && efd < 0; ++i) {
      efd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (efd >= 0 || errno != ENOENT) break;
      ::mkdir(dirname(root).c_str(), 0700);
      ::mkdir(root.c_str(), 0700);
      ::mkdir(group.c_str(), 0700);
    }
    if (efd < 0) return "";
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t w = ::write(efd, text.data() + off, text.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::close(efd);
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

struct Entry {
  char kind = 0;
  unsigned long long dev = 0, ino = 0;
  unsigned long long fs = 0;  // 0: not recorded (an entry of an older form)
  bool has_parent_dev = false;
  unsigned long long parent_dev = 0;  // the device of the folder holding it
  std::string path;
};

// "<kind>\n<dev>\n<ino>\n[<fs>\n[<parent dev>\n]]<path>"; anything else is
// an entry its writer did not finish: there is nothing it names.
bool parse_entry(const std::string& text, Entry& e) {
  std::size_t at = 0;
  auto line = [&](std::string& out) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return false;
    out = text.substr(at, nl - at);
    at = nl + 1;
    return true;
  };
  auto number = [](const std::string& s, int base, unsigned long long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtoull(s.c_str(), &end, base);
    return *end == '\0';
  };
  std::string kind, dev, ino;
  if (!line(kind) || !line(dev) || !line(ino)) return false;
  if (kind != "a" && kind != "c" && kind != "v") return false;
  if (!number(dev, 10, e.dev) || !number(ino, 10, e.ino)) return false;
  if (at < text.size() && text[at] != '/') {
    std::string fs;
    if (!line(fs) || !number(fs, 16, e.fs)) return false;
  }
  if (at < text.size() && text[at] != '/') {
    std::string pdev;
    if (!line(pdev) || !number(pdev, 10, e.parent_dev)) return false;
    e.has_parent_dev = true;
  }
  e.kind = kind[0];
  e.path = text.substr(at);
  return !e.path.empty() && e.path[0] == '/';
}

enum class Outcome { removed, gone, keep, unreachable };

std::mutex removal_m;
std::function<bool(const std::string&)>& removal_seam() {
  static auto* f = new std::function<bool(const std::string&)>;
  return *f;
}

bool removal_refused(const std::string& path) {
  std::lock_guard<std::mutex> g(removal_m);
  return removal_seam() && removal_seam()(path);
}

// Removes a work folder and all it holds, never through a link; true only
// when it is gone (a read-only card refuses, and it is tried again later).
bool remove_whole(const std::string& path) {
  if (removal_refused(path)) return false;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Removes the recorded file or folder when it is still the one recorded and
// nobody holds it. Decided under its lock. On a file system that renumbers
// its files the one recorded is the one at its path (a name of our own,
// random) of its kind and owner; elsewhere, the one of its device and inode.
// A folder made for results ('v') goes only while empty.
Outcome remove_recorded(const Entry& e) {
  const bool folder = e.kind != 'a';
  const std::string parent = dirname(e.path);
  const std::string name = basename(e.path);
  if (name.empty() || name == "." || name == "..") return Outcome::gone;
  // A folder that cannot be opened may be on a disk not plugged in now.
  const int dfd = ::open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Outcome::unreachable;
  const unsigned long long kind_now = fs_kind(dfd, parent);
  const bool by_path = renumbers(kind_now) && (e.fs == 0 || renumbers(e.fs));
  // A folder of another file system than the one written on is a disk away
  // from its mount point (the empty folder under it): nothing recorded there
  // can be judged gone.
  struct stat ps{};
  if (::fstat(dfd, &ps) != 0 || (e.fs != 0 && kind_now != e.fs) ||
      (e.has_parent_dev && !renumbers(kind_now) && static_cast<unsigned long long>(ps.st_dev) != e.parent_dev)) {
    ::close(dfd);
    return Outcome::unreachable;
  }
  Outcome out = Outcome::gone;
  const int fd = ::openat(dfd, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) {
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR && errno != EISDIR) out = Outcome::keep;
  } else {
    struct stat st{}, now{};
    const bool it = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                    (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                    (by_path || (st.st_dev == e.dev && st.st_ino == e.ino));
    if (it) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        out = Outcome::keep;
      } else if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same(now, st)) {
        if (e.kind == 'v') {
          // Not empty: something was put there, and it is no longer ours.
          if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0)
            out = Outcome::removed;
          else if (errno == EEXIST || errno == ENOTEMPTY)
            out = Outcome::gone;
          else
            out = Outcome::keep;
        } else if (folder) {
          out = remove_whole(e.path) ? Outcome::removed : Outcome::keep;
        } else if (!removal_refused(e.path) && ::unlinkat(dfd, name.c_str(), 0) == 0) {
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

// An entry of a dead writer, read.
struct Recorded {
  std::string entry;
  Entry e;
  struct timespec written{};
};

// Reads the entries directly in the record folder `dir` (held by `dfd`)
// whose writer is gone; with `only` given, those of files in that folder
// alone. What stands there under an entry's name and is not a regular file
// (a fifo, a device, a link) is never opened and goes; a folder is left.
void read_entries(int dfd, const std::string& dir, const std::string& only, std::vector<Recorded>& out) {
  std::vector<std::string> names;
  const int lfd = ::dup(dfd);
  DIR* d = lfd >= 0 ? ::fdopendir(lfd) : nullptr;
  if (d == nullptr) {
    if (lfd >= 0) ::close(lfd);
    return;
  }
  ::rewinddir(d);  // the copy shares its position with `dfd`
  while (dirent* de = ::readdir(d)) names.emplace_back(de->d_name);
  ::closedir(d);
  for (const auto& n : names) {
    pid_t pid = 0;
    unsigned long long start = 0;
    if (!parse_entry_name(n, pid, start)) continue;  // not an entry
    const Process p = process(pid);
    if (p.running && p.start == start) continue;  // its writer lives
    struct stat ls{};
    if (::fstatat(dfd, n.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(ls.st_mode)) continue;
    if (!S_ISREG(ls.st_mode)) {
      ::unlinkat(dfd, n.c_str(), 0);
      continue;
    }
    const int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    std::string text;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
      char buf[8192];
      ssize_t r;
      while (text.size() < 65536 && (r = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    if (!regular) continue;
    Recorded rec;
    rec.entry = join(dir, n);
    rec.written = st.st_mtim;
    if (!parse_entry(text, rec.e)) {
      drop_entry(rec.entry);
      continue;
    }
    if (!only.empty() && dirname(rec.e.path) != only) continue;
    out.push_back(std::move(rec));
  }
}

// Settles an entry of a dead writer: removes what it names when that is
// still the writer's, and drops the entry once there is nothing left to
// remove. One whose folder cannot be reached is kept for a later look, and
// dropped when it has not been reached for a long time. True when removed.
bool settle(const Recorded& r) {
  const Outcome out = remove_recorded(r.e);
  if (out == Outcome::unreachable) {
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(r.written.tv_sec) + std::chrono::nanoseconds(r.written.tv_nsec)));
    if (std::chrono::system_clock::now() - written > kUnreachableFor) drop_entry(r.entry);
  } else if (out == Outcome::keep) {
    // Reached now: the time counts from here.
    ::utimensat(AT_FDCWD, r.entry.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  } else {
    drop_entry(r.entry);
  }
  return out == Outcome::removed;
}

// The recorded leftovers in `folder` (normalised, absolute), from its part
// of the record alone. Returns the paths removed.
std::vector<std::string> remove_recorded_in(const std::string& folder) {
  std::vector<std::string> removed;
  const std::string root = record_folder();
  if (root.empty()) return removed;
  try {
    const std::string group = join(root, folder_key(folder));
    const int gfd = ::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (gfd < 0) return removed;
    std::vector<Recorded> found;
    read_entries(gfd, group, folder, found);
    ::close(gfd);
    for (const auto& r : found)
      if (settle(r)) removed.push_back(r.e.path);
  } catch (...) {
  }
  return removed;
}

// The record's subfolders (one per folder it names), in the record held by `rfd`.
std::vector<std::string> group_names(int rfd) {
  std::vector<std::string> groups;
  if (const int lfd = ::dup(rfd); lfd >= 0) {
    if (DIR* d = ::fdopendir(lfd)) {
      ::rewinddir(d);  // the copy shares its position with `rfd`
      while (dirent* de = ::readdir(d))
        if (is_folder_key(de->d_name)) groups.emplace_back(de->d_name);
      ::closedir(d);
    } else {
      ::close(lfd);
    }
  }
  return groups;
}

// Every entry of a dead writer in the record, by the folder they name.
std::map<std::string, std::vector<Recorded>> read_record(const std::string& root) {
  std::map<std::string, std::vector<Recorded>> by_folder;
  const int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return by_folder;
  std::vector<Recorded> found;
  read_entries(rfd, root, "", found);  // those of the older form
  const std::vector<std::string> groups = group_names(rfd);
  for (const auto& g : groups) {
    const int gfd = ::openat(rfd, g.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (gfd < 0) continue;
    read_entries(gfd, join(root, g), "", found);
    ::close(gfd);
  }
  ::close(rfd);
  for (auto& r : found) by_folder[dirname(r.e.path)].push_back(std::move(r));
  return by_folder;
}

// The record's subfolders left empty go (one that is written in again is
// made again by its writer).
void remove_empty_groups(const std::string& root) {
  const int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return;
  const std::vector<std::string> groups = group_names(rfd);
  for (const auto& g : groups) ::unlinkat(rfd, g.c_str(), AT_REMOVEDIR);
  ::close(rfd);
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

void set_removal_refused_for_tests(std::function<bool(const std::string& path)> refused) {
  std::lock_guard<std::mutex> g(removal_m);
  removal_seam() = std::move(refused);
}

void set_renumbering_for_tests(std::function<bool(const std::string& folder)> renumbers_here) {
  std::lock_guard<std::mutex> g(renumber_m);
  renumber_seam() = std::move(renumbers_here);
}

std::vector<std::string> remove_recorded_leftovers() {
  std::vector<std::string> removed;
  const std::string root = record_folder();
  if (root.empty()) return removed;
  try {
    // Deepest folders first: what was made inside a folder made for results
    // goes before that folder is found empty or not.
    const auto record = read_record(root);
    for (auto it = record.rbegin(); it != record.rend(); ++it)
      for (const auto& r : it->second)
        if (settle(r)) removed.push_back(r.e.path);
    remove_empty_groups(root);
  } catch (...) {
  }
  return removed;
}

namespace {

// One folder's entries settled on a thread of their own, waited for a while:
// a folder on a share that stopped answering holds that thread, not the
// look at the rest of the record.
struct Settling {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

constexpr auto kFolderPatience = std::chrono::seconds(5);
constexpr int kMostStuck = 4;

void sweep_record(const std::string& root) {
  int stuck = 0;
  auto record = read_record(root);
  for (auto it = record.rbegin(); it != record.rend(); ++it) {  // deepest first, as above
    auto s = std::make_shared<Settling>();
    std::thread([s, entries = std::move(it->second)] {
      try {
        for (const auto& r : entries) settle(r);
      } catch (...) {
      }
      std::lock_guard<std::mutex> g(s->m);
      s->done = true;
      s->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> g(s->m);
    if (!s->cv.wait_for(g, kFolderPatience, [&] { return s->done; }) && ++stuck == kMostStuck) return;
  }
  remove_empty_groups(root);
}

// The sweeper, in a process of its own: it keeps nothing of ours open (no
// listening socket, no file; not the standard streams, which whoever started
// us may be reading to their end), hears no terminal, and takes the default
// for every signal, so that if it waits for ever on a disk that stopped
// answering it holds nothing and nobody.
[[noreturn]] void run_sweeper(const std::string& root) {
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0)
    for (int s = 0; s <= 2; ++s) ::dup2(null, s);
  if (::close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  try {
    sweep_record(root);
  } catch (...) {
  }
  ::_exit(0);
}

}  // namespace

void sweep_record_in_background() noexcept {
  try {
    const std::string root = record_folder();
    if (root.empty()) return;
    // The child is a copy of this process with one thread: none of the locks
    // the sweep takes may be held by a thread it does not have.
    std::unique_lock<std::mutex> l1(held_m), l2(record_m), l3(renumber_m), l4(pause_m), l5(removal_m);
    const pid_t middle = ::fork();
    if (middle == 0) {
      l1.unlock(), l2.unlock(), l3.unlock(), l4.unlock(), l5.unlock();
      // Orphaned at once, so that nobody here ever has to wait for it.
      const pid_t sweeper = ::fork();
      if (sweeper == 0) run_sweeper(root);
      ::_exit(0);
    }
    l1.unlock(), l2.unlock(), l3.unlock(), l4.unlock(), l5.unlock();
    if (middle > 0) {
      int status = 0;
      while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
      }
    }
  } catch (...) {
  }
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
  if (::fstat(fd, &st) == 0) entry = record('c', dir, fd, st);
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

void release_work_dir(const std::string& dir, bool still_there) noexcept {
  HeldDir h;
  {
    std::lock_guard<std::mutex> g(held_m);
    auto it = held().find(dir);
    if (it == held().end()) return;
    h = std::move(it->second);
    held().erase(it);
  }
  if (!still_there) drop_entry(h.entry);
  ::close(h.fd);
}

ResultFolder::ResultFolder(const std::string& dir) {
  const std::string abs = normpath(abspath(dir));
  try {
    // A look at the record may take a dead job's empty folder between our
    // finding it and holding it: then it is made again.
    for (int attempt = 0; attempt < 4 && fd_ < 0; ++attempt) {
      for (std::size_t pos = 0; pos != std::string::npos;) {
        pos = abs.find('/', pos + 1);
        const std::string cur = abs.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0777) == 0) {
          Made m{cur, ""};
          const int fd = open_folder(cur);
          struct stat st{};
          if (fd >= 0 && ::fstat(fd, &st) == 0) m.entry = record('v', cur, fd, st);
          if (fd >= 0) ::close(fd);
          made_.push_back(std::move(m));
        } else if (errno != EEXIST) {
          throw FalloDelSistema(errno, "no se pudo crear la carpeta " + cur);
        }
      }
      const int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        throw FalloDelSistema(ENOTDIR, "no se pudo crear la carpeta " + abs);
      }
      struct stat held_st{}, now{};
      bool shared = false;
      for (int i = 0; i < 50 && !shared; ++i) {
        shared = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        if (!shared && errno != EWOULDBLOCK && errno != EINTR) break;
        if (!shared) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (::fstat(fd, &held_st) == 0 && ::stat(abs.c_str(), &now) == 0 && same(now, held_st)) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    if (fd_ < 0) throw FalloDelSistema(ENOTDIR, "no se pudo crear la carpeta " + abs);
  } catch (...) {
    settle();
    throw;
  }
}

ResultFolder::~ResultFolder() { settle(); }

ResultFolder::ResultFolder(ResultFolder&& o) noexcept
    : made_(std::move(o.made_)), fd_(std::exchange(o.fd_, -1)) {
  o.made_.clear();
}

ResultFolder& ResultFolder::operator=(ResultFolder&& o) noexcept {
  if (this != &o) {
    settle();
    made_ = std::move(o.made_);
    o.made_.clear();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::vector<std::string> ResultFolder::made() const {
  std::vector<std::string> v;
  for (const auto& m : made_) v.push_back(m.path);
  return v;
}

void ResultFolder::settle() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Innermost first; only an empty one goes, and the innermost only when no
  // other job (here or in another process) holds it.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    const int fd = open_folder(it->path);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::rmdir(it->path.c_str());
      ::close(fd);
    }
    drop_entry(it->entry);
  }
  made_.clear();
}

std::vector<std::string> remove_stale_work_dirs(const std::string& prefix, const std::string& root_arg) {
  std::vector<std::string> removed;
  if (prefix.empty()) return removed;
  const std::string root = root_arg.empty() ? temp_root() : root_arg;
  const std::string here = normpath(abspath(root));
  for (const auto& p : remove_recorded_in(here))
    if (basename(p).compare(0, prefix.size(), prefix) == 0) removed.push_back(join(root, basename(p)));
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
  // As with folders, the mark and the record come after the lock. The mark
  // lets a writer into this folder know it; the record lets the next start
  // find it wherever it is, without a writer there.
  if (fd < 0 || !lock_fresh(fd)) return false;
  const bool marked_here = mark(fd);
  if (path.empty()) return marked_here;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return marked_here;
  std::string entry = record('a', path, fd, st);
  if (entry.empty()) return marked_here;
  try {
    std::lock_guard<std::mutex> g(held_m);
    auto [it, fresh] = recorded_files().emplace(fd, entry);
    if (!fresh) {
      drop_entry(it->second);
      it->second = entry;
    }
  } catch (...) {
    drop_entry(entry);
    return marked_here;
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
    for (const auto& p : remove_recorded_in(here))
      if (ours(basename(p))) removed.push_back(basename(p));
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
