#include "platform/mounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/a_tiempo.h"

namespace platform {

namespace {

// mountinfo writes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

bool parse_uint(std::string_view s, unsigned& v) {
  if (s.empty() || s.size() > 9) return false;
  unsigned x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + static_cast<unsigned>(c - '0');
  }
  v = x;
  return true;
}

// Path components of an absolute path ("/a/b" -> {"a", "b"}).
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string read_small(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::string s(64, '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(f.gcount()));
  return s;
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    auto f = split_blanks(line);
    // id parent maj:min root mountpoint options [optional...] - fstype source superopts
    std::size_t dash = 0;
    for (std::size_t k = 6; k < f.size(); ++k)
      if (f[k] == "-") { dash = k; break; }
    if (f.size() < 7 || dash == 0 || dash + 1 >= f.size()) continue;
    MountEntry e;
    auto colon = f[2].find(':');
    if (colon == std::string_view::npos || !parse_uint(f[2].substr(0, colon), e.major) ||
        !parse_uint(f[2].substr(colon + 1), e.minor))
      continue;
    e.mount_point = unescape(f[4]);
    e.fstype = unescape(f[dash + 1]);
    if (dash + 2 < f.size()) e.source = unescape(f[dash + 2]);
    if (e.mount_point.empty() || e.mount_point[0] != '/') continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<MountEntry> SystemMountTable::entries() const {
  std::ifstream f("/proc/self/mountinfo", std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_mountinfo(ss.str());
}

bool is_volume_root(const std::string& mount_point, const std::string& root_prefix) {
  std::string rel = mount_point;
  if (!root_prefix.empty()) {
    std::string pre = root_prefix;
    while (pre.size() > 1 && pre.back() == '/') pre.pop_back();
    if (!starts_with(rel, pre) || (rel.size() > pre.size() && rel[pre.size()] != '/')) return false;
    rel = rel.substr(pre.size());
  }
  auto c = components(rel);
  if (c.size() == 2 && (c[0] == "media" || c[0] == "mnt" || c[0] == "Volumes")) return true;
  if (c.size() == 3 && c[0] == "media") return true;
  if (c.size() == 4 && c[0] == "run" && c[1] == "media") return true;
  return false;
}

std::optional<MountEntry> volume_of(const std::string& abs_path, const std::vector<MountEntry>& table,
                                    const std::string& root_prefix) {
  std::optional<MountEntry> best;
  for (const auto& m : table) {
    if (!is_volume_root(m.mount_point, root_prefix)) continue;
    std::string mp = m.mount_point;
    while (mp.size() > 1 && mp.back() == '/') mp.pop_back();
    bool inside = abs_path == mp || (starts_with(abs_path, mp) && abs_path.size() > mp.size() &&
                                     abs_path[mp.size()] == '/');
    if (!inside) continue;
    // The last mount on a point wins (a later mount hides an earlier one).
    if (!best || mp.size() >= best->mount_point.size()) {
      best = m;
      best->mount_point = mp;
    }
  }
  return best;
}

bool SysfsBlockDevices::is_card(const MountEntry& m) const {
  try {
    if (starts_with(m.source, "/dev/mmcblk")) return true;
    if (m.major == 0) return false;  // virtual file systems have no block device
    std::string dev = root_ + "/dev/block/" + std::to_string(m.major) + ":" + std::to_string(m.minor);
    struct stat st{};
    if (::stat(dev.c_str(), &st) != 0) return false;
    // A partition's flag is its disk's: the folder above it.
    std::string disk = ::stat((dev + "/partition").c_str(), &st) == 0 ? dev + "/.." : dev;
    // The kernel names SD cards "mmcblkN" also through the device folder.
    char buf[4096];
    ssize_t n = ::readlink(dev.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string target(buf, static_cast<std::size_t>(n));
      if (target.find("/mmcblk") != std::string::npos) return true;
    }
    std::string flag = read_small(disk + "/removable");
    return !flag.empty() && flag[0] == '1';
  } catch (...) {
    return false;
  }
}

bool is_card_within(std::shared_ptr<const BlockDevices> devices, const MountEntry& m,
                    double limit_s) {
  if (!devices) return false;
  try {
    return core::a_tiempo(
               [devices, m] {
                 try {
                   return devices->is_card(m);
                 } catch (...) {
                   return false;
                 }
               },
               limit_s)
        .value_or(false);
  } catch (...) {
    return false;
  }
}

}  // namespace platform
