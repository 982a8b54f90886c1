#include "core/work_dirs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/paths.h"
#include "proceso_matado.h"

using namespace core;
namespace fs = std::filesystem;

namespace {

void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Marks a folder as ours the way a job does: the mark on the folder itself
// (the marker file inside only tells a person what it is).
void mark_like_a_job(const std::string& d) {
  put(join(d, WORK_DIR_MARKER), "");
  ASSERT_EQ(::setxattr(d.c_str(), WORK_FILE_MARK, "1", 1, 0), 0) << d;
}

// A folder as a job's process leaves it when it dies: marked, with its files,
// its lock gone with the process.
std::string dead_job_folder(const std::string& root, const std::string& name) {
  std::string d = join(root, name);
  fs::create_directories(d);
  mark_like_a_job(d);
  put(join(d, "3.f32"), std::string(4096, 'x'));
  return d;
}

// Another process holding a folder's lock the way a job does: flock(1) on the
// folder, then the marker. Killed with SIGKILL by kill_hard.
struct OtherProcess {
  pid_t pid = -1;
  explicit OtherProcess(const std::string& dir) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // -o: only flock itself holds the lock, not the command it waits for.
      ::execlp("flock", "flock", "-o", dir.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Waits until the lock is held (a lock test from here would take it):
  // flock starts its command once it holds the lock.
  bool wait_holding() {
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (int i = 0; i < 3000; ++i) {
      std::ifstream f(children);
      std::string first;
      if (f >> first && !first.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void kill_hard() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);  // flock and its command
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OtherProcess() { kill_hard(); }
};

}  // namespace

TEST(WorkDirs, StaleFoldersGoAndNothingElseIsTouched) {
  const std::string root = make_temp_dir("kh_workdirs_");
  const std::string dead = dead_job_folder(root, "korrelhaven_muerto");
  // Held by this process (a job running now).
  const std::string live = join(root, "korrelhaven_vivo");
  fs::create_directories(live);
  hold_work_dir(live);
  ASSERT_TRUE(fs::exists(join(live, WORK_DIR_MARKER)));
  // Held by another live process, and one killed with SIGKILL mid-job.
  const std::string other = join(root, "korrelhaven_otro");
  const std::string killed = join(root, "korrelhaven_matado");
  fs::create_directories(other);
  fs::create_directories(killed);
  OtherProcess holder(other), victim(killed);
  ASSERT_TRUE(holder.wait_holding());
  ASSERT_TRUE(victim.wait_holding());
  mark_like_a_job(other);
  mark_like_a_job(killed);
  put(join(killed, "0.f32"), "datos");
  victim.kill_hard();
  // flock's child, killed with it and not ours to reap, may still share the
  // lock: the killed job is dead once its lock is free.
  ASSERT_TRUE(kh_test::esperar_cerrojo_libre(killed));
  // Never touched: no marker (not known to be a work folder), a link to a
  // dead folder elsewhere, a file, another prefix.
  const std::string unmarked = join(root, "korrelhaven_sin_marca");
  fs::create_directories(unmarked);
  const std::string elsewhere = make_temp_dir("kh_workdirs_fuera_");
  const std::string target = dead_job_folder(elsewhere, "destino");
  fs::create_directory_symlink(target, join(root, "korrelhaven_enlace"));
  put(join(root, "korrelhaven_archivo"), "x");
  const std::string foreign = dead_job_folder(root, "otro_programa_1");

  auto removed = remove_stale_work_dirs("korrelhaven_", root);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{killed, dead}));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(killed));
  for (const auto& kept : {live, other, unmarked, foreign, target, join(root, "korrelhaven_archivo")})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(join(root, "korrelhaven_enlace")));
  EXPECT_TRUE(fs::exists(join(target, "3.f32")));

  // Once the job ends and removes its folder, nothing of it is held.
  remove_tree(live);
  EXPECT_FALSE(fs::exists(live));
  holder.kill_hard();
  ASSERT_TRUE(kh_test::esperar_cerrojo_libre(other));
  EXPECT_EQ(remove_stale_work_dirs("korrelhaven_", root), std::vector<std::string>{other});
  remove_tree(root);
  remove_tree(elsewhere);
}

TEST(WorkDirs, MadeFoldersAreHeldUntilRemoved) {
  const std::string root = make_temp_dir("kh_workdirs_");
  const char* old = std::getenv("TMPDIR");
  std::string keep = old ? old : "";
  setenv("TMPDIR", root.c_str(), 1);
  EXPECT_EQ(temp_root(), root);
  const std::string d = make_work_dir("korrelhaven_");
  if (old) setenv("TMPDIR", keep.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_EQ(dirname(d), root);
  EXPECT_TRUE(fs::exists(join(d, WORK_DIR_MARKER)));
  EXPECT_TRUE(remove_stale_work_dirs("korrelhaven_", root).empty());
  EXPECT_TRUE(fs::exists(d));
  remove_tree(d);
  remove_tree(root);
}
