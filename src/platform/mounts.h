#pragma once
// The Linux mount table and the memory-card device test, in place of macOS's
// "/Volumes" folder and `diskutil info`.
//
// A volume is a mount point of /proc/self/mountinfo whose path has one of the
// removable-volume shapes "/media/<user>/X", "/media/X", "/run/media/<user>/X",
// "/mnt/X" or "/Volumes/X". Its device counts as a memory card when the mount
// source is an mmcblk device or when the sysfs `removable` flag of its disk is 1.
// Both the table and the device test sit behind small interfaces so that tests
// can inject a fake table (and a fake sysfs tree).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct MountEntry {
  unsigned major = 0;       // device numbers of the mounted file system
  unsigned minor = 0;
  std::string mount_point;  // absolute path, octal escapes of mountinfo undone
  std::string fstype;
  std::string source;       // e.g. "/dev/mmcblk0p1", "tmpfs"
};

// Parses the text of /proc/<pid>/mountinfo. Malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

class MountTable {
 public:
  virtual ~MountTable() = default;
  // The current table; an empty list when it cannot be read.
  virtual std::vector<MountEntry> entries() const = 0;
};

// Reads /proc/self/mountinfo on every call.
class SystemMountTable final : public MountTable {
 public:
  std::vector<MountEntry> entries() const override;
};

// Test double: a fixed list.
class FixedMountTable final : public MountTable {
 public:
  explicit FixedMountTable(std::vector<MountEntry> e) : e_(std::move(e)) {}
  std::vector<MountEntry> entries() const override { return e_; }

 private:
  std::vector<MountEntry> e_;
};

// True when `mount_point` (with `root_prefix` taken off its front) has one of the
// volume shapes above. `root_prefix` is "" in the program; tests point it at a
// temporary folder so that "<tmp>/media/u/CARD" plays "/media/u/CARD".
bool is_volume_root(const std::string& mount_point, const std::string& root_prefix = "");

// The volume that holds `abs_path` (already absolute and normalised): the longest
// mount point of `table` that is a volume root and equals `abs_path` or is one of
// its parent folders. None when the path is on no such volume.
std::optional<MountEntry> volume_of(const std::string& abs_path,
                                    const std::vector<MountEntry>& table,
                                    const std::string& root_prefix = "");

class BlockDevices {
 public:
  virtual ~BlockDevices() = default;
  // True when the mounted device is a memory card (or sits in a card reader).
  // May block (sysfs); callers apply their own time limit. Never throws.
  virtual bool is_card(const MountEntry& m) const = 0;
};

// mmcblk source, else the `removable` flag of the disk under
// <sysfs_root>/dev/block/<major>:<minor> (the parent disk's flag for a partition).
class SysfsBlockDevices final : public BlockDevices {
 public:
  explicit SysfsBlockDevices(std::string sysfs_root = "/sys") : root_(std::move(sysfs_root)) {}
  bool is_card(const MountEntry& m) const override;

 private:
  std::string root_;
};

// Runs devices->is_card(m) with a time limit; a test that does not answer in time
// counts as false (the worker thread, which shares ownership of `devices`, is left
// to finish on its own).
bool is_card_within(std::shared_ptr<const BlockDevices> devices, const MountEntry& m,
                    double limit_s);

}  // namespace platform
