#pragma once
// Path helpers with Python os.path semantics: lexical, never resolving symlinks.
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "core/atomic_file.h"  // write_file_atomic

namespace core {

std::string normpath(const std::string& p);
// os.path.abspath: joins with the current directory and normalises lexically.
std::string abspath(const std::string& p);
// The home folder: HOME when set, else the user's entry in the password database.
std::string home_dir();
// os.path.expanduser for "~" and "~/..." (HOME).
std::string expanduser(const std::string& p);
// os.path.splitext: ("a/b.tar", ".gz"); leading dots of the name don't count.
std::pair<std::string, std::string> splitext(const std::string& p);
std::string basename(const std::string& p);
std::string dirname(const std::string& p);
std::string join(const std::string& a, const std::string& b);
std::string lower_ascii(std::string s);
// Unicode-aware lower-casing (ICU), for names shown and compared.
std::string lower_unicode(const std::string& s);
// Number of Unicode code points of UTF-8 text.
std::size_t codepoints(const std::string& s);
// The first n code points of UTF-8 text (Python's s[:n]); the whole text when
// it is shorter.
std::string first_codepoints(const std::string& s, std::size_t n);

// A fresh private folder in the system temporary directory: prefix + random.
// (A job's work folder: make_work_dir, work_dirs.h.)
std::string make_temp_dir(const std::string& prefix);
// Removes a folder tree, ignoring errors (and lets go of a held work folder).
void remove_tree(const std::string& p) noexcept;
// Free bytes on the file system holding p (or its nearest existing parent); -1 if unknown.
long long free_bytes(const std::string& p);
// Free space as a job checks it before writing: free_bytes, unless a test has
// put its own answer in place (to show the "no room" message without filling
// a disk).
class FreeSpace {
 public:
  long long operator()(const std::string& p) const;
  // Throws std::invalid_argument "no hay espacio en el disco (hacen falta N GB
  // libres)" when the space is known and below `need` bytes.
  void require(const std::string& p, double need) const;
  void replace_for_tests(std::function<long long(const std::string&)> fn);

 private:
  mutable std::mutex mu_;
  std::function<long long(const std::string&)> fn_;
};
std::string read_file(const std::string& path);

}  // namespace core
