// What a sweep may take: only files and folders of ours (by mark, or by the
// record where a file system takes no mark) whose writer is gone, decided
// while holding their lock, and never a file its writer is still finishing.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "carpeta_temporal.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/reasons.h"
#include "core/work_dirs.h"
#include "proceso_matado.h"

using namespace core;
namespace fs = std::filesystem;
using kh_test::TempDir;

namespace {

// Every seam back as it was, whatever the test did.
struct Seams {
  ~Seams() {
    set_marks_unsupported_for_tests(false);
    set_work_record_dir("");
    set_sweep_pause_for_tests({});
    set_sync_function(nullptr);
  }
};

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

bool has_mark(const std::string& p) { return ::lgetxattr(p.c_str(), WORK_FILE_MARK, nullptr, 0) >= 0; }

// Runs `work` in a child process that is then killed with SIGKILL; returns
// the lines it wrote to `say` (the paths of what it left).
std::vector<std::string> left_by_a_killed_writer(
    const std::function<void(const std::function<void(const std::string&)>& say)>& work) {
  int p[2];
  if (::pipe(p) != 0) return {};
  const bool killed = kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
    std::string said;
    work([&](const std::string& line) { said += line + "\n"; });
    (void)::write(p[1], said.data(), said.size());
    aqui();
  });
  ::close(p[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (killed && (n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace

// A writer commits files and hands partial files on to new holders while
// another thread sweeps the same folder, each sweep pausing between finding
// a partial file and taking its lock (where it used to have read the mark).
// Not one commit fails, not one handed-over file is lost; with marks and,
// as on a card without extended attributes, with the record alone.
TEST(WorkFiles, ASweepNeverTakesAFileItsWriterIsFinishing) {
  Seams seams;
  // The data's way to the disk is not what is tested here.
  set_sync_function(+[](int) { return 0; });
  // The sweeping thread, once it has found a partial file, waits (a few
  // milliseconds at most) until nobody holds it before it takes its lock:
  // the moment a writer lets go of a file is the one a sweep must not be
  // able to use.
  static thread_local bool sweeping = false;
  set_sweep_pause_for_tests([](int fd) {
    if (!sweeping) return;
    for (int i = 0; i < 100; ++i) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (bool marks : {true, false}) {
    SCOPED_TRACE(marks ? "marked" : "recorded");
    TempDir d("kh_carrera_"), data("kh_carrera_datos_");
    set_marks_unsupported_for_tests(!marks);
    set_work_record_dir(marks ? "" : data.path);

    std::atomic<bool> stop{false};
    std::atomic<int> sweeps{0};
    std::atomic<std::size_t> removed{0};
    std::thread sweeper([&] {
      sweeping = true;
      while (!stop.load()) {
        removed += remove_stale_partials(d.path).size();
        ++sweeps;
      }
    });
    for (int i = 0; i < 5000 && sweeps.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(sweeps.load(), 0);

    constexpr int kRounds = 300;
    int failed = 0;
    std::string first_failure;
    std::vector<std::unique_ptr<AtomicFile>> handed;
    std::vector<std::string> placed;
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      try {
        write_file_atomic(d / ("ajustes" + n + ".json"), "datos " + n);
      } catch (const std::exception& e) {
        if (failed++ == 0) first_failure = e.what();
      }
      try {
        AtomicFile f(d / ("copia" + n + ".wav"), PARTIAL_SUFFIX);
        f.write(n.data(), n.size());
        // Handed on: the new holder places it a few rounds later.
        handed.push_back(std::make_unique<AtomicFile>(std::move(f)));
      } catch (const std::exception& e) {
        if (failed++ == 0) first_failure = e.what();
      }
      if (handed.size() == 8 || i + 1 == kRounds) {
        for (auto& h : handed) {
          try {
            h->place();
            placed.push_back(h->final_path());
          } catch (const std::exception& e) {
            if (failed++ == 0) first_failure = e.what();
          }
        }
        handed.clear();
      }
    }
    stop = true;
    sweeper.join();
    EXPECT_EQ(failed, 0) << first_failure;
    EXPECT_EQ(removed.load(), 0u);
    EXPECT_GT(sweeps.load(), 1);
    EXPECT_EQ(placed.size(), static_cast<std::size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(kh_test::leer_bytes(d / ("ajustes" + n + ".json")), "datos " + n);
      EXPECT_EQ(kh_test::leer_bytes(d / ("copia" + n + ".wav")), n);
    }
    // Nothing half-written left, nothing of ours still marked or recorded.
    for (const auto& n : names(d.path)) {
      EXPECT_FALSE(is_partial_name(n)) << n;
      EXPECT_FALSE(has_mark(d / n)) << n;
    }
    EXPECT_TRUE(names(core::join(data.path, WORK_RECORD_FOLDER)).empty());
  }
}

// Where files take no mark (exFAT and FAT cards and disks), the record in
// the data folder tells a dead writer's files from a live one's: the next
// writer removes what a killed one left (its partial files there, its work
// folders wherever they are), never what a live process holds, and never a
// file or folder that is no longer the very one recorded.
TEST(WorkFiles, WithoutMarksTheRecordTellsADeadWritersFilesFromALiveOnes) {
  Seams seams;
  TempDir d("kh_sin_marcas_"), elsewhere("kh_sin_marcas_fuera_"), data("kh_sin_marcas_datos_");
  set_marks_unsupported_for_tests(true);
  set_work_record_dir(data.path);
  const std::string record = core::join(data.path, WORK_RECORD_FOLDER);

  // A live writer's partial file and work folder.
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  kh_test::ProcesoVivo live([&] {
    auto* f = new AtomicFile(d / "viva.wav", PARTIAL_SUFFIX);
    f->write("RIFF", 4);
    const std::string said = f->path() + "\n" + make_work_dir("korrelhaven_", elsewhere.path) + "\n";
    (void)::write(q[1], said.data(), said.size());
  });
  ASSERT_TRUE(live.listo);
  ::close(q[1]);
  std::string live_partial, live_folder;
  {
    char buf[8192];
    const ssize_t n = ::read(q[0], buf, sizeof buf);
    ::close(q[0]);
    ASSERT_GT(n, 0);
    std::istringstream said(std::string(buf, static_cast<std::size_t>(n)));
    std::getline(said, live_partial);
    std::getline(said, live_folder);
  }

  // A killed writer's: three partial files and a work folder elsewhere.
  const std::vector<std::string> left = left_by_a_killed_writer([&](const auto& say) {
    for (const char* name : {"copia.wav", "enlace.wav", "cambiada.wav"}) {
      auto* f = new AtomicFile(d / name, PARTIAL_SUFFIX);
      f->write("RIFF", 4);
      say(f->path());
    }
    const std::string w = make_work_dir("korrelhaven_", elsewhere.path);
    kh_test::escribir_bytes(core::join(w, "0.f32"), std::string(4096, 'x'));
    say(w);
  });
  ASSERT_EQ(left.size(), 4u);
  const std::string& killed = left[0];
  const std::string& linked = left[1];
  const std::string& changed = left[2];
  const std::string& killed_folder = left[3];
  for (const auto& p : left) {
    ASSERT_TRUE(kh_test::existe(p)) << p;
    EXPECT_FALSE(has_mark(p)) << p;
  }
  // Since then, one of its names became a link to a file elsewhere; the
  // user renamed another one and put a file of theirs under its name.
  const std::string target = elsewhere / "destino.wav";
  kh_test::escribir_bytes(target, "del usuario");
  ASSERT_EQ(::unlink(linked.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
  const std::string renamed = d / "renombrada.wav";
  ASSERT_EQ(::rename(changed.c_str(), renamed.c_str()), 0);
  kh_test::escribir_bytes(changed, "del usuario");
  // Neither recorded nor marked: a user's, whatever its name.
  const std::string user_partial = d / "copia.wav.AbCd1234.parcial";
  kh_test::escribir_bytes(user_partial, "del usuario");
  const std::string user_folder = elsewhere / "korrelhaven_mio";
  fs::create_directories(user_folder);
  kh_test::escribir_bytes(core::join(user_folder, WORK_DIR_MARKER), "");

  // The next run of the killed job.
  write_file_atomic(d / "copia.wav", "RIFF....");

  EXPECT_FALSE(kh_test::existe(killed));
  EXPECT_FALSE(kh_test::existe(killed_folder));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(kh_test::leer_bytes(target), "del usuario");
  EXPECT_EQ(kh_test::leer_bytes(changed), "del usuario");
  EXPECT_EQ(kh_test::leer_bytes(renamed), "RIFF");
  EXPECT_EQ(kh_test::leer_bytes(user_partial), "del usuario");
  EXPECT_TRUE(kh_test::existe(core::join(user_folder, WORK_DIR_MARKER)));
  EXPECT_TRUE(kh_test::existe(live_partial));
  EXPECT_TRUE(kh_test::existe(live_folder));
  EXPECT_EQ(kh_test::leer_bytes(d / "copia.wav"), "RIFF....");
  // Of the dead writer's entries none is left; the live one's two are.
  EXPECT_EQ(names(record).size(), 2u) << ::testing::PrintToString(names(record));

  // Once the live writer dies, what it held goes with the next sweep.
  live.matar();
  EXPECT_EQ(remove_stale_partials(d.path), std::vector<std::string>{core::basename(live_partial)});
  EXPECT_FALSE(kh_test::existe(live_partial));
  EXPECT_FALSE(kh_test::existe(live_folder));
  EXPECT_TRUE(names(record).empty());
  EXPECT_TRUE(kh_test::existe(core::join(user_folder, WORK_DIR_MARKER)));
}

// A folder of the work folders' name holding the marker file is a user's
// unless it carries our mark or our record: no sweep removes it, with or
// without marks, while a killed job's folder beside it goes.
TEST(WorkFiles, AUsersFolderIsNeverOursByItsName) {
  Seams seams;
  for (bool marks : {true, false}) {
    SCOPED_TRACE(marks ? "marked" : "recorded");
    TempDir root("kh_carpeta_mia_"), data("kh_carpeta_mia_datos_");
    set_marks_unsupported_for_tests(!marks);
    set_work_record_dir(data.path);
    const std::string mine = root / "korrelhaven_mio";
    fs::create_directories(mine);
    kh_test::escribir_bytes(core::join(mine, WORK_DIR_MARKER), "");
    kh_test::escribir_bytes(core::join(mine, "boda.wav"), "del usuario");
    const std::vector<std::string> left = left_by_a_killed_writer([&](const auto& say) {
      say(make_work_dir("korrelhaven_", root.path));
    });
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(kh_test::existe(left[0]));

    EXPECT_EQ(remove_stale_work_dirs("korrelhaven_", root.path), std::vector<std::string>{left[0]});
    const std::string made = make_work_dir("korrelhaven_", root.path);
    remove_tree(made);
    EXPECT_TRUE(remove_recorded_leftovers().empty());
    EXPECT_EQ(kh_test::leer_bytes(core::join(mine, "boda.wav")), "del usuario");
    EXPECT_TRUE(kh_test::existe(core::join(mine, WORK_DIR_MARKER)));
    EXPECT_EQ(names(root.path), std::vector<std::string>{"korrelhaven_mio"});
  }
}

// The writers' failures read in Spanish, the system's errno kept for the log.
TEST(WorkFiles, AWritersFailureSpeaksSpanish) {
  TempDir d("kh_fallo_");
  const std::string inside_a_file = d / "archivo";
  kh_test::escribir_bytes(inside_a_file, "x");
  const struct {
    std::string path;
    int code;
  } cases[] = {
      {d / "no/existe/a.json", ENOENT},
      {core::join(inside_a_file, "a.json"), ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      write_file_atomic(c.path, "datos");
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code);
      EXPECT_EQ(std::string(e.what()), "no se pudo escribir " + c.path + ": el archivo o la carpeta ya no está donde estaba.");
    }
  }
}
