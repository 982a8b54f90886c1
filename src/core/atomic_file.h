#pragma once
// Files written beside their final name and moved into place when complete.
//
// Output folders are often shared (a disk beside the media, a network share),
// so whatever name we write under may already hold something someone else put
// there: a link to another file of the user, a file of theirs. The temporary
// is therefore created O_CREAT|O_EXCL|O_NOFOLLOW under a fresh random name in
// the target folder, so nothing found at any name is ever opened, followed or
// overwritten; only the final rename replaces what stands at the final name
// (a link there is replaced, never followed). Before the rename the data is
// synced, after it the folder, so a power cut leaves either the old file or
// the whole new one, never an empty file under the good name.
//
// While it is written the temporary is held (locked, and marked or recorded,
// see hold_work_file) until it is renamed into place: a writer killed mid-way
// leaves a file that the next writer into the same folder, or the next start
// of the program (from the record), recognises as a dead one's and removes,
// while a file still being finished is never anyone else's to take. A file
// handed on (moved to another AtomicFile) stays held by its new holder.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace core {

// The last part of a partial file's name: never a media extension, so that a
// file left by a killed writer is never taken for a finished one.
inline constexpr const char* PARTIAL_SUFFIX = ".parcial";

class AtomicFile {
 public:
  // Creates "<final_path>.<random><suffix>" in the folder of final_path
  // (".parcial", ".tmp", ...), with `mode` filtered by the umask, after
  // removing the stale partial files there (remove_stale_partials). Throws
  // std::system_error when the folder cannot take it.
  explicit AtomicFile(std::string final_path, const std::string& suffix = ".tmp", mode_t mode = 0644);
  // An unfinished temporary is removed.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;

  // The open descriptor (O_WRONLY), for writers that seek or write in place;
  // -1 once committed or discarded.
  int fd() const { return fd_; }
  const std::string& path() const { return tmp_; }
  const std::string& final_path() const { return final_; }

  // Writes everything (retrying short writes); throws std::system_error.
  void write(const void* data, std::size_t n);
  // Syncs the data, renames onto the final path, lets go (unmarks, closes),
  // syncs the folder. Throws std::system_error with a Spanish text (the
  // temporary is then removed).
  void commit();
  // The same without syncing the data first (the caller has), onto `dst`
  // (the final path when empty).
  void place(const std::string& dst = "");
  // Removes and closes the temporary; never throws. No effect after commit.
  void discard() noexcept;

 private:
  std::string final_;
  std::string tmp_;
  int fd_ = -1;
};

// Makes a fresh file next to `path` (see AtomicFile) with `data` and renames
// it onto `path`; throws std::system_error on failure (with a Spanish text),
// leaving nothing behind.
void write_file_atomic(const std::string& path, const std::string& data,
                       const std::string& tmp_suffix = ".tmp", mode_t mode = 0644);

// Whether a name is one of a partial file (ends in ".parcial", ".tmp" or
// ".part" after a name of its own).
bool is_partial_name(const std::string& name);
// Removes the partial files in `dir` whose writer died: ours by name and by
// mark, and held by no live process. Returns the names removed.
std::vector<std::string> remove_stale_partials(const std::string& dir);

// Syncs a folder so that a rename inside it survives a power cut; errors
// (file systems that cannot sync a folder) are ignored.
void sync_folder(const std::string& dir) noexcept;

// Test seams: the source of the random part of temporary names (none:
// random), the sync call used for files and folders (none: fsync), and a
// call made by place() just before the rename, given the temporary's path
// (none: nothing), to widen the writer's side of a sweep's race.
void set_temp_tag_source(std::function<std::string()> source);
void set_sync_function(int (*sync)(int fd));
void set_place_pause_for_tests(std::function<void(const std::string& tmp)> pause);

}  // namespace core
