#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/reasons.h"
#include "core/work_dirs.h"

namespace core {

namespace {

constexpr std::size_t kNameMax = 255;
constexpr int kTries = 64;

std::atomic<int (*)(int)> sync_fn{&::fsync};

std::mutex tag_m;
std::function<std::string()> tag_source;

std::mutex place_m;
std::function<void(const std::string&)>& place_pause() {
  static auto* f = new std::function<void(const std::string&)>;
  return *f;
}

std::string random_tag() {
  {
    std::lock_guard<std::mutex> g(tag_m);
    if (tag_source) return tag_source();
  }
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[8];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t r = ::getrandom(raw + got, sizeof raw - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
  std::string s;
  for (unsigned char c : raw) s += alphabet[c % (sizeof alphabet - 1)];
  return s;
}

// "<name>.<tag><suffix>", the name part shortened (at a character boundary)
// when the whole would not fit in one folder entry.
std::string temp_name(const std::string& name, const std::string& tag, const std::string& suffix) {
  std::string tail = "." + tag + suffix;
  std::string head = name;
  if (head.size() + tail.size() > kNameMax) {
    std::size_t keep = tail.size() < kNameMax ? kNameMax - tail.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(head[keep]) & 0xC0) == 0x80) --keep;
    head.resize(keep);
  }
  return head + tail;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

[[noreturn]] void fail(int e, const std::string& what) { throw FalloDelSistema(e, "no se pudo escribir " + what); }

}  // namespace

bool is_partial_name(const std::string& name) {
  for (const char* kind : {PARTIAL_SUFFIX, ".tmp", ".part"})
    if (ends_with(name, kind) && name.find('.') < name.size() - std::char_traits<char>::length(kind)) return true;
  return false;
}

std::vector<std::string> remove_stale_partials(const std::string& dir) {
  return remove_stale_work_files(dir, is_partial_name);
}

void set_sync_function(int (*sync)(int fd)) { sync_fn.store(sync ? sync : &::fsync); }

void set_temp_tag_source(std::function<std::string()> source) {
  std::lock_guard<std::mutex> g(tag_m);
  tag_source = std::move(source);
}

void set_place_pause_for_tests(std::function<void(const std::string& tmp)> pause) {
  std::lock_guard<std::mutex> g(place_m);
  place_pause() = std::move(pause);
}

void sync_folder(const std::string& dir) noexcept {
  int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  sync_fn.load()(d);
  ::close(d);
}

AtomicFile::AtomicFile(std::string final_path, const std::string& suffix, mode_t mode)
    : final_(std::move(final_path)) {
  const std::string dir = dirname(final_);
  const std::string name = basename(final_);
  // About to write here: what a killed writer left in this folder goes first.
  remove_stale_partials(dir);
  for (int i = 0; i < kTries; ++i) {
    std::string tmp = join(dir, temp_name(name, random_tag(), suffix));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      hold_work_file(fd, tmp);
      fd_ = fd;
      tmp_ = std::move(tmp);
      return;
    }
    if (errno != EEXIST) fail(errno, final_);
  }
  fail(EEXIST, final_);
}

AtomicFile::~AtomicFile() { discard(); }

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : final_(std::move(o.final_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    discard();
    final_ = std::move(o.final_);
    tmp_ = std::move(o.tmp_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void AtomicFile::write(const void* data, std::size_t n) {
  if (fd_ < 0) fail(EBADF, final_);
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(errno, final_);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void AtomicFile::commit() {
  if (fd_ < 0) fail(EBADF, final_);
  if (sync_fn.load()(fd_) != 0) {
    const int e = errno;
    discard();
    fail(e, final_);
  }
  place();
}

void AtomicFile::place(const std::string& dst_arg) {
  const std::string& dst = dst_arg.empty() ? final_ : dst_arg;
  if (fd_ < 0) fail(EBADF, dst);
  // Renamed while still held and marked: until it stands under its final
  // name nobody may take it for a dead writer's file. Once there it is the
  // user's: unmarked, then let go.
  std::function<void(const std::string&)> pause;
  {
    std::lock_guard<std::mutex> g(place_m);
    pause = place_pause();
  }
  if (pause) pause(tmp_);
  if (::rename(tmp_.c_str(), dst.c_str()) != 0) {
    const int e = errno;
    discard();
    fail(e, dst);
  }
  tmp_.clear();
  unmark_work_file(fd_);
  // The data was synced before the rename: closing can no longer lose it.
  ::close(fd_);
  fd_ = -1;
  sync_folder(dirname(dst));
}

void AtomicFile::discard() noexcept {
  // The name goes while the file is still held; then the record, then the
  // descriptor.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
  if (fd_ >= 0) {
    unmark_work_file(fd_);
    ::close(fd_);
  }
  fd_ = -1;
}

void write_file_atomic(const std::string& path, const std::string& data,
                       const std::string& tmp_suffix, mode_t mode) {
  AtomicFile f(path, tmp_suffix, mode);
  f.write(data.data(), data.size());
  f.commit();
}

}  // namespace core
