/*
 * Treats paths as text in the POSIX manner, and adds the calls that touch the disk: temporary
 * folders, tree removal, free space and whole-file reads. abspath joins a relative path to the
 * current directory and passes it to normpath; free_bytes uses both, with dirname, to climb until
 * the system answers. Failures show in different ways: make_temp_dir and read_file throw
 * std::system_error, free_bytes returns -1 and remove_tree drops the error. FreeSpace puts a
 * replaceable function, guarded by a mutex, in front of free_bytes.
 */
#include "core/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "core/pytext.h"
#include "core/work_dirs.h"

namespace core {

std::string normpath(const std::string& p) {
  if (p.empty()) return ".";
  int initial = 0;
  if (p[0] == '/') {
    initial = 1;
    // POSIX keeps exactly two leading slashes, collapses three or more.
    if (p.size() > 1 && p[1] == '/' && !(p.size() > 2 && p[2] == '/')) initial = 2;
  }
  std::vector<std::string> comps;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    // A ".." is kept only where it has nothing to cancel: at the start of a relative path or after
    // another kept "..". So "a/../../b" gives "../b". In an absolute path a ".." at the root
    // matches neither branch and vanishes: "/../b" gives "/b".
    if (c != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(c);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(static_cast<std::size_t>(initial), '/');
  for (std::size_t k = 0; k < comps.size(); ++k) {
    if (k) out += '/';
    out += comps[k];
  }
  return out.empty() ? "." : out;
}

std::string abspath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return normpath(p);
  char buf[PATH_MAX];
  // When the current directory can't be read, relative paths are taken from the root.
  std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
  return normpath(join(cwd, p));
}

std::string home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  struct passwd pw{};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

std::string expanduser(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  std::size_t slash = p.find('/');
  if (slash != 1 && p.size() != 1) return p;  // "~user" forms are left alone
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) return p;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h + p.substr(1);
}

std::pair<std::string, std::string> splitext(const std::string& p) {
  std::size_t sep = p.rfind('/');
  std::size_t dot = p.rfind('.');
  std::size_t name_start = sep == std::string::npos ? 0 : sep + 1;
  // The dot must lie in the last component and not be its first character, so "a.b/c" has no
  // extension.
  if (dot != std::string::npos && dot > name_start) {
    // skip leading dots of the name
    std::size_t k = name_start;
    while (k < dot && p[k] == '.') ++k;
    // Reached with k < dot only if the name has something other than dots before its last dot:
    // "a/.b.c" splits into "a/.b" and ".c", but "..x" stays whole.
    if (k < dot) return {p.substr(0, dot), p.substr(dot)};
  }
  return {p, ""};
}

std::string basename(const std::string& p) {
  std::size_t sep = p.rfind('/');
  return sep == std::string::npos ? p : p.substr(sep + 1);
}

std::string dirname(const std::string& p) {
  std::size_t sep = p.rfind('/');
  if (sep == std::string::npos) return "";
  // The slash stays in head so that the parent of "/x" is "/" and not an empty text, which stands
  // for a path without any slash.
  std::string head = p.substr(0, sep + 1);
  // strip trailing slashes unless it's all slashes
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

std::string join(const std::string& a, const std::string& b) {
  if (!b.empty() && b[0] == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string lower_unicode(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t codepoints(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts the
  // characters.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_codepoints(const std::string& s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls on the first byte of code point n + 1, so no sequence is split.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string make_temp_dir(const std::string& prefix) {
  std::string tmpl = join(temp_root(), prefix + "XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    throw std::system_error(errno, std::generic_category(), "no se pudo crear la carpeta temporal");
  return std::string(buf.data());
}

void remove_tree(const std::string& p) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  // One that could not go (a read-only card) keeps its record: the next
  // start tries again.
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link left behind counts as still there even if
  // its target is gone.
  release_work_dir(p, ::lstat(p.c_str(), &st) == 0);
}

long long free_bytes(const std::string& p) {
  std::string q = p.empty() ? "." : p;
  for (int guard = 0; guard < 256; ++guard) {
    struct statvfs st{};
    if (statvfs(q.c_str(), &st) == 0)
      return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
    // p may not exist yet, so each failure moves on to the parent. The climb ends at "/", whose
    // dirname is itself, and the guard limits the number of steps.
    std::string d = dirname(normpath(abspath(q)));
    if (d.empty() || d == q) break;
    q = d;
  }
  return -1;
}

long long FreeSpace::operator()(const std::string& p) const {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The replacement runs with the mutex held, so it must not call back into this object.
    // free_bytes runs after the lock is released.
    if (fn_) return fn_(p);
  }
  return free_bytes(p);
}

void FreeSpace::require(const std::string& p, double need) const {
  const long long libres = (*this)(p);
  // A negative answer means the space is unknown, and that doesn't stop the job. Otherwise a need
  // of 2.5e9 bytes is shown as "2,5" GB.
  if (libres < 0 || static_cast<double>(libres) >= need) return;
  throw std::invalid_argument("no hay espacio en el disco (hacen falta " + fixed_es(need / 1e9, 1) + " GB libres)");
}

void FreeSpace::replace_for_tests(std::function<long long(const std::string&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  fn_ = std::move(fn);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::system_error(errno, std::generic_category(), "no se pudo leer " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace core
