#pragma once
// Work folders of jobs and files we write while we work, and the clean-up of
// those a crash left behind.
//
// A job's work folder holds gigabytes of analysis audio for long recordings;
// a process killed mid-job (kill -9, a power cut) never removes it. So what we
// write while we work is held by its process for as long as it is ours: an
// exclusive lock on the folder or file itself (released by the system when
// the process dies, however it dies), taken before it is marked as ours with
// the extended attribute WORK_FILE_MARK, which a writer into the same folder
// reads. A small record in the program's data folder names it as well
// (set_work_record_dir), and alone where a file system takes no mark (exFAT
// and FAT cards and disks): its path, device and inode, the kind of file
// system, the device of its folder, and the writer's process and start time.
// So start-up finds what dead jobs left wherever it is, without a writer
// there.
//
// The record may name files on disks that are not plugged in or do not
// answer (a share gone away): nothing anyone waits on looks at the whole of
// it. A writer into a folder reads only the entries of that folder (which it
// can reach: it is writing there); the whole record is looked at once after
// start-up, in a process of its own that nothing waits for
// (sweep_record_in_background).
//
// Something is removed only when it is ours by mark or record and no live
// process holds it, and the decision is made while holding its lock: anything
// else (a user's file or folder of the same name, a link) is never touched.
#include <functional>
#include <string>
#include <vector>

namespace core {

// The marker file inside a held work folder. It tells a person what the
// folder is; it is no proof that the folder is ours (a user's folder may hold
// a file of that name): the mark or the record is.
inline constexpr const char* WORK_DIR_MARKER = ".en_uso";

// The hidden folder inside a results folder that holds the work folders of
// the tools that work beside the user's media.
inline constexpr const char* RESULTS_WORK_DIR = ".velmorante_tmp";

// The system's temporary folder: TMPDIR when set and not empty, else "/tmp".
std::string temp_root();

// A job's work folder: a fresh private folder in the temporary folder
// (prefix + random, like make_temp_dir), held until remove_tree removes it.
std::string make_work_dir(const std::string& prefix);
// The same in `root` (a work folder beside the user's media), after removing
// the folders of `prefix` there that a dead job left (remove_stale_work_dirs).
std::string make_work_dir(const std::string& prefix, const std::string& root);

// Holds a folder just made: locks it, then marks and records it. Never
// throws; a file system that cannot lock leaves the folder unmarked (never
// cleaned up).
void hold_work_dir(const std::string& dir) noexcept;
// Lets go of a folder and of its record (remove_tree does, after removing
// it); `still_there`: of the folder alone, its record kept for the next start.
void release_work_dir(const std::string& dir, bool still_there = false) noexcept;

// Removes the folders "<prefix>*" directly in `root` (temp_root() when empty)
// that are ours by mark and held by no live process, after what dead writers
// recorded in `root`. Returns the folders removed in `root`.
std::vector<std::string> remove_stale_work_dirs(const std::string& prefix = "korrelhaven_",
                                                const std::string& root = "");

// Single files follow the same rule: a file we write while we work (a
// partial file beside its final name, a page we serve) is held through its
// descriptor: locked, then marked (on the file and on folders alike) with
// the extended attribute below, and recorded when its path is known.
inline constexpr const char* WORK_FILE_MARK = "user.korrelhaven";

// Holds a file just made at `path` (the lock lasts as long as the open file
// does): locks it, then marks it and, when `path` is given, records it. Call
// it before the file gets any data. Never throws; false when it could not be
// held and neither marked nor recorded.
bool hold_work_file(int fd, const std::string& path = "") noexcept;
// Takes the mark and the record off a file, still through its descriptor,
// before it is closed: a finished file under its final name is the user's,
// not ours.
void unmark_work_file(int fd) noexcept;

// Removes the entries directly in `dir` that are ours by name (`ours`) and
// by mark, are regular files of this user and are held by no live process
// (this one included), after what dead writers recorded in `dir`. Links are
// never followed. Returns the names removed in `dir`.
std::vector<std::string> remove_stale_work_files(const std::string& dir,
                                                 const std::function<bool(const std::string&)>& ours);

// The program's data folder, where the record of what it is writing is kept
// (in its subfolder WORK_RECORD_FOLDER). None (the default): nothing is
// recorded, and only marks tell what is ours.
void set_work_record_dir(const std::string& data_dir);
inline constexpr const char* WORK_RECORD_FOLDER = "escribiendo";

// A folder a job puts its results in, made with any missing parent. Those
// it made are ours (recorded) until it ends: then each it made and left
// empty goes (a cancel, an error), and one holding anything (a result, a
// file of the user) is the user's. A folder that already stood is never
// removed. While the job runs the folder is held (a shared lock), so that no
// look at the record takes it for a dead job's while it is still empty.
// Throws std::system_error "no se pudo crear la carpeta <ruta>" when a part
// cannot be made or the path is not a folder.
class ResultFolder {
 public:
  ResultFolder() = default;
  explicit ResultFolder(const std::string& dir);
  ~ResultFolder();
  ResultFolder(ResultFolder&& o) noexcept;
  ResultFolder& operator=(ResultFolder&& o) noexcept;
  ResultFolder(const ResultFolder&) = delete;
  ResultFolder& operator=(const ResultFolder&) = delete;

  // The folders it made, outermost first.
  std::vector<std::string> made() const;

 private:
  struct Made {
    std::string path, entry;
  };
  void settle() noexcept;
  std::vector<Made> made_;
  int fd_ = -1;
};

// Removes what the whole record names whose writer is gone (its process
// ended, or another one has its number now) and which is still the very file
// or folder written, held by no one, never through a link: the one of the
// recorded device and inode or, on a file system that renumbers its files
// (vfat, exFAT, FUSE), the one of its kind and owner at the recorded path.
// A folder made for results goes only while empty. Entries whose file went
// are dropped; those whose folder cannot be reached (or now lies on another
// file system than the one written on: a disk away from its mount point)
// or whose removal failed are kept for a later look, for 30 days. Returns the paths removed. It may
// wait on any disk the record names: see sweep_record_in_background.
std::vector<std::string> remove_recorded_leftovers();
// The same in a short-lived process of its own that nobody waits for, which
// holds nothing of this one (no descriptor, no signal, no terminal), so that
// a disk that never answers holds only that process; each folder is given a
// few seconds there before the next one is looked at.
void sweep_record_in_background() noexcept;

// Test seams: a file system that takes no marks (true: nothing is marked,
// as on exFAT), and a call made by a sweep between opening a file of ours
// by name (its descriptor given) and taking its lock (none: nothing), to
// widen that window.
void set_marks_unsupported_for_tests(bool unsupported);
void set_sweep_pause_for_tests(std::function<void(int fd)> pause);
// Test seam: the folders whose file system counts as one that renumbers its
// files (none: as statfs says).
void set_renumbering_for_tests(std::function<bool(const std::string& folder)> renumbers_here);
// Test seam: the paths whose removal by a look at the record fails, as on a
// read-only card (none: as the disk says).
void set_removal_refused_for_tests(std::function<bool(const std::string& path)> refused);

}  // namespace core
