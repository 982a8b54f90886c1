#pragma once
// Work folders of jobs in the system's temporary folder, and the clean-up of
// those a crash left behind.
//
// A job's work folder holds gigabytes of analysis audio for long recordings;
// a process killed mid-job (kill -9, a power cut) never removes it. So a work
// folder is held by its process for as long as it exists: an exclusive lock
// on the folder itself (released by the system when the process dies, however
// it dies), taken before a marker file is put inside. At start-up the program removes the folders of its prefix that
// carry the marker and whose lock it can take; a folder in use (by this or
// any live process), one without the marker, anything that is not a real
// folder of ours is never touched.
#include <functional>
#include <string>
#include <vector>

namespace core {

// The marker file inside a held work folder.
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

// Holds a folder just made: locks it, then marks it. Never throws; a file
// system that cannot lock leaves the folder unmarked (never cleaned up).
void hold_work_dir(const std::string& dir) noexcept;
// Lets go of a folder (remove_tree does, after removing it).
void release_work_dir(const std::string& dir) noexcept;

// Removes the folders "<prefix>*" directly in `root` (temp_root() when empty)
// that are ours, carry the marker and are held by no live process. Returns
// the folders removed.
std::vector<std::string> remove_stale_work_dirs(const std::string& prefix = "korrelhaven_",
                                                const std::string& root = "");

// Single files follow the same rule: a file we write while we work (a
// partial file beside its final name, a page we serve) is held through its
// descriptor: locked, then marked with the extended attribute below. A file
// system without extended attributes leaves it unmarked, and so never
// removed by anyone but its writer.
inline constexpr const char* WORK_FILE_MARK = "user.korrelhaven";

// Holds a file just made (the lock lasts as long as the open file does).
// Never throws; false when it could not be held and marked.
bool hold_work_file(int fd) noexcept;
// Takes the mark off a file handed over (a finished file under its final
// name is the user's, not ours).
void unmark_work_file(int fd) noexcept;

// Removes the entries directly in `dir` that are ours by name (`ours`) and
// by mark, are regular files of this user and are held by no live process
// (this one included). Links are never followed. Returns the names removed.
std::vector<std::string> remove_stale_work_files(const std::string& dir,
                                                 const std::function<bool(const std::string&)>& ours);

}  // namespace core
