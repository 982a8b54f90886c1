/*
 * Lists folders from disk, picks out the media files by name and groups them by the visible
 * subfolder of the root they lie in. list_sources expands and lists the root itself, then hands
 * each visible subfolder to the recursive walk, while media files lying directly in the root
 * collect in a last group. Both routes keep a name that passes _is_media and fails _is_own_output.
 * A root that cannot be listed throws, whereas an unreadable folder below it just adds nothing.
 */
#include "media/media_files.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/paths.h"
#include "media/constants.h"

namespace media {

namespace {

struct Entry {
  std::string name;
  bool is_dir;  // after following symbolic links
};

// Lists a folder completely, or reports failure (also an error part-way).
bool list_folder(const std::string& folder, std::vector<Entry>& out, int& err) {
  out.clear();
  DIR* d = ::opendir(folder.empty() ? "" : folder.c_str());
  if (!d) {
    err = errno;
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // clearing it before each call lets err tell the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string p = core::join(folder, name);
    // stat follows links, so a link to a folder counts as a folder; a link whose target is gone
    // fails here and is kept as a file.
    bool dir = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::move(name), dir});
  }
  ::closedir(d);
  return err == 0;
}

bool is_symlink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void walk(const std::string& folder, std::vector<std::string>& result) {
  std::vector<Entry> entries;
  int err = 0;
  // A listing that broke off part-way is dropped whole, subfolders included.
  if (!list_folder(folder, entries, err)) return;
  std::vector<std::string> dirs, files;
  for (auto& e : entries) {
    if (e.is_dir) {
      if (!e.name.empty() && e.name[0] != '.') dirs.push_back(e.name);
    } else {
      files.push_back(e.name);
    }
  }
  // UTF-8 byte order is code-point order.
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  for (auto& f : files)
    if (_is_media(f) && !_is_own_output(f)) result.push_back(core::join(folder, f));
  for (auto& d : dirs) {
    std::string p = core::join(folder, d);
    // Linked folders arrive here marked as folders, and one pointing back to a parent would make
    // the recursion go round in circles.
    if (is_symlink(p)) continue;
    walk(p, result);
  }
}

// "~" and "~/x" through HOME; "~user/x" through the user database.
std::string expand_user(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  std::size_t slash = p.find('/');
  if (slash == 1 || p.size() == 1) return core::expanduser(p);
  // For "~user/x" the slash is at 5, so substr(1, 4) gives "user"; without a slash the rest of the
  // text is the name.
  std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // An unknown user or a failed lookup leaves the path as it was typed.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res ||
      !res->pw_dir)
    return p;
  std::string home = res->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + (slash == std::string::npos ? "" : p.substr(slash));
}

}  // namespace

bool _is_media(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = core::lower_ascii(std::string(name.substr(dot)));
  return MEDIA_EXT.count(ext) > 0;
}

bool _is_own_output(std::string_view name) {
  if (!_is_media(name)) return false;
  std::string_view stem = name.substr(0, name.rfind('.'));
  // A numbered name: " N" with N a positive number written without a
  // leading zero.
  std::size_t sp = stem.rfind(' ');
  // "boda - mezcla Velmorante 2" loses its " 2" here; a final "02" or "2b" stays and the name then
  // matches no form.
  if (sp != std::string_view::npos && sp + 1 < stem.size() && stem[sp + 1] != '0' &&
      stem.find_first_not_of("0123456789", sp + 1) == std::string_view::npos)
    stem = stem.substr(0, sp);
  for (std::string_view form : OWN_OUTPUT_FORMS) {
    // Keeps the subtraction below from wrapping round on a stem too short for " - " plus the form.
    if (stem.size() < form.size() + 3) continue;
    if (stem.ends_with(form) && stem.substr(stem.size() - form.size() - 3, 3) == " - ") return true;
  }
  return false;
}

std::vector<std::string> _walk_media(const std::string& folder) {
  std::vector<std::string> result;
  walk(folder, result);
  return result;
}

SourcesList list_sources(const std::string& root_in) {
  const std::string root = core::abspath(expand_user(root_in));
  std::vector<Entry> entries;
  int err = 0;
  if (!list_folder(root, entries, err))
    throw std::filesystem::filesystem_error("list_sources", root,
                                            std::error_code(err, std::generic_category()));
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keyed.emplace_back(core::lower_unicode(entries[i].name), i);
  // The keys carry indexes, so entries stays in place; names equal once lower-cased keep the order
  // of the listing.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  SourcesList groups;
  std::vector<std::string> loose;
  for (const auto& [key, i] : keyed) {
    const Entry& e = entries[i];
    if (e.name[0] == '.') continue;
    std::string p = core::join(root, e.name);
    if (e.is_dir) {
      // walk tests for links below its start, so a linked subfolder of the root is still entered
      // as a device.
      auto files = _walk_media(p);
      if (!files.empty()) groups.push_back({e.name, std::move(files)});
    } else if (_is_media(e.name) && !_is_own_output(e.name)) {
      loose.push_back(std::move(p));
    }
  }
  if (!loose.empty()) groups.push_back({std::nullopt, std::move(loose)});
  return groups;
}

}  // namespace media
