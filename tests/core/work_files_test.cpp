// What a sweep may take: only files and folders of ours (by mark, or by the
// record where a file system takes no mark) whose writer is gone, decided
// while holding their lock, and never a file its writer is still finishing.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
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
#include "share_colgada.h"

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
    set_renumbering_for_tests({});
    set_place_pause_for_tests({});
    set_removal_refused_for_tests({});
  }
};

// Every regular file under `dir`, at any depth (the record's entries).
std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) v.push_back(it->path().string());
  std::sort(v.begin(), v.end());
  return v;
}

// Runs `f` on a thread of its own and says whether it ended within a minute
// (a call that hangs is left hanging: the test fails, the rest goes on).
bool ends(std::function<void()> f) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto s = std::make_shared<State>();
  std::thread([s, f = std::move(f)] {
    f();
    std::lock_guard<std::mutex> g(s->m);
    s->done = true;
    s->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> g(s->m);
  return s->cv.wait_for(g, std::chrono::minutes(1), [&] { return s->done; });
}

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
// a partial file and taking its lock (where it used to have read the mark),
// and each writer pausing just before its rename while a sweep looks at the
// file (where it used to have let go of it already). Not one commit fails,
// not one handed-over file is lost; with marks and, as on a card without
// extended attributes, with the record alone.
TEST(WorkFiles, ASweepNeverTakesAFileItsWriterIsFinishing) {
  Seams seams;
  // The data's way to the disk is not what is tested here.
  set_sync_function(+[](int) { return 0; });
  // The sweeping thread, once it has found a partial file, waits (a few
  // milliseconds at most) until nobody holds it before it takes its lock:
  // the moment a writer lets go of a file is the one a sweep must not be
  // able to use.
  static thread_local bool sweeping = false;
  static std::atomic<ino_t> looking{0};  // the file a sweep is deciding on
  static std::atomic<int> sweeps{0};
  set_sweep_pause_for_tests([](int fd) {
    if (!sweeping) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0) looking = st.st_ino;
    for (int i = 0; i < 100; ++i) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // The writer, about to rename a file a sweep is deciding on, lets that
  // sweep finish first (a tenth of a second at most).
  set_place_pause_for_tests([](const std::string& tmp) {
    struct stat st{};
    if (::stat(tmp.c_str(), &st) != 0) return;
    const int at = sweeps.load();
    for (int i = 0; i < 2000 && looking.load() == st.st_ino && sweeps.load() == at; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  for (bool marks : {true, false}) {
    SCOPED_TRACE(marks ? "marked" : "recorded");
    TempDir d("kh_carrera_"), data("kh_carrera_datos_");
    set_marks_unsupported_for_tests(!marks);
    set_work_record_dir(marks ? "" : data.path);

    std::atomic<bool> stop{false};
    sweeps = 0;
    std::atomic<std::size_t> removed{0};
    std::thread sweeper([&] {
      sweeping = true;
      while (!stop.load()) {
        removed += remove_stale_partials(d.path).size();
        looking = 0;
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
    EXPECT_TRUE(files_under(core::join(data.path, WORK_RECORD_FOLDER)).empty());
  }
}

// Where files take no mark (exFAT and FAT cards and disks), the record in
// the data folder tells a dead writer's files from a live one's: the next
// writer into a folder removes what a killed one left there (its partial
// files, its work folders), never what a live process holds, and never a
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

  // The next run of the killed job: its partial file, then its work folder.
  write_file_atomic(d / "copia.wav", "RIFF....");
  EXPECT_FALSE(kh_test::existe(killed));
  EXPECT_TRUE(kh_test::existe(killed_folder));
  remove_tree(make_work_dir("korrelhaven_", elsewhere.path));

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
  EXPECT_EQ(files_under(record).size(), 2u) << ::testing::PrintToString(files_under(record));

  // Once the live writer dies, what it held goes with the next sweep.
  live.matar();
  EXPECT_EQ(remove_stale_partials(d.path), std::vector<std::string>{core::basename(live_partial)});
  EXPECT_EQ(remove_stale_work_dirs("korrelhaven_", elsewhere.path), std::vector<std::string>{live_folder});
  EXPECT_FALSE(kh_test::existe(live_partial));
  EXPECT_FALSE(kh_test::existe(live_folder));
  EXPECT_TRUE(files_under(record).empty());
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

namespace {

// The file or folder at `p` again under another inode, as a file system
// that renumbers its files gives it once the card is plugged in again.
void renumber(const std::string& p) {
  struct stat before{}, after{};
  ASSERT_EQ(::lstat(p.c_str(), &before), 0) << p;
  const std::string again = p + ".otra";
  if (S_ISDIR(before.st_mode)) {
    fs::create_directory(again);
    for (const auto& e : fs::directory_iterator(p)) fs::rename(e.path(), fs::path(again) / e.path().filename());
  } else {
    kh_test::escribir_bytes(again, kh_test::leer_bytes(p));
  }
  fs::rename(again, p);
  ASSERT_EQ(::lstat(p.c_str(), &after), 0) << p;
  ASSERT_NE(after.st_ino, before.st_ino) << p;
}

}  // namespace

// A killed writer's partial file and work folder on a card, which comes back
// with other inode numbers for them (an exFAT or FAT card plugged in again).
// On such a file system the record knows them by their paths (names of our
// own), their kind and owner and a lock nobody holds: the next write into
// their folder, or the next start, removes them. A user's file named like
// ours that was never recorded stays. On any other file system a file that
// is not the very one recorded (same device and inode) is never taken.
TEST(WorkFiles, OnAFileSystemThatRenumbersTheRecordKnowsItsFilesByTheirPaths) {
  Seams seams;
  const struct {
    const char* what;
    bool renumbers;
    bool at_start;
  } cases[] = {
      {"renumbered, next write", true, false},
      {"renumbered, next start", true, true},
      {"another file at the path, next write", false, false},
      {"another file at the path, next start", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d("kh_renumera_"), data("kh_renumera_datos_");
    const std::string card = core::normpath(core::abspath(d.path));
    set_marks_unsupported_for_tests(true);
    set_work_record_dir(data.path);
    set_renumbering_for_tests([&](const std::string& folder) { return c.renumbers && folder == card; });
    const std::vector<std::string> left = left_by_a_killed_writer([&](const auto& say) {
      auto* f = new AtomicFile(d / "copia.wav", PARTIAL_SUFFIX);
      f->write("RIFF", 4);
      say(f->path());
      const std::string w = make_work_dir("korrelhaven_", d.path);
      kh_test::escribir_bytes(core::join(w, "0.f32"), "datos");
      say(w);
    });
    ASSERT_EQ(left.size(), 2u);
    for (const auto& p : left) {
      ASSERT_TRUE(kh_test::esperar_cerrojo_libre(p)) << p;
      renumber(p);
    }
    const std::string user = d / "copia.wav.Zz9Zz9Zz.parcial";
    kh_test::escribir_bytes(user, "del usuario");

    if (c.at_start)
      remove_recorded_leftovers();
    else
      write_file_atomic(d / "copia.wav", "RIFF....");

    for (const auto& p : left) EXPECT_EQ(kh_test::existe(p), !c.renumbers) << p;
    EXPECT_EQ(kh_test::leer_bytes(user), "del usuario");
    // Nothing left to look for: the record is empty.
    EXPECT_TRUE(files_under(core::join(data.path, WORK_RECORD_FOLDER)).empty())
        << ::testing::PrintToString(files_under(data.path));
    set_renumbering_for_tests({});
  }
}

// Whatever stands in the record under an entry's name and is not a regular
// file never holds anyone up: a fifo and a link go (the link's target
// stays), a folder is left as it is. An entry whose folder cannot be reached
// (a disk unplugged, a folder deleted) is kept for a later look and read by
// no write elsewhere, and dropped once it has not been reached for 30 days.
TEST(WorkFiles, TheRecordNeverWaitsOnOddEntriesAndForgetsWhatItCannotReachForLong) {
  Seams seams;
  TempDir d("kh_registro_"), gone("kh_registro_ido_"), data("kh_registro_datos_");
  set_marks_unsupported_for_tests(true);
  set_work_record_dir(data.path);
  const std::string record = core::join(data.path, WORK_RECORD_FOLDER);
  // A killed writer's partial file in a folder that then went away.
  const std::vector<std::string> left = left_by_a_killed_writer([&](const auto& say) {
    auto* f = new AtomicFile(gone / "copia.wav", PARTIAL_SUFFIX);
    say(f->path());
  });
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(kh_test::esperar_cerrojo_libre(left[0]));
  core::remove_tree(gone.path);
  const std::vector<std::string> entries = files_under(record);
  ASSERT_EQ(entries.size(), 1u);
  // Named like entries of a writer long gone.
  const std::string fifo = core::join(record, "2147483646-1-1");
  const std::string link = core::join(record, "2147483646-1-2");
  const std::string folder = core::join(record, "2147483646-1-3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = d / "destino";
  kh_test::escribir_bytes(target, "a\n1\n1\n" + d / "nada");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  fs::create_directories(folder);
  kh_test::escribir_bytes(core::join(folder, "dentro"), "x");

  ASSERT_TRUE(ends([&] { write_file_atomic(d / "ajustes.json", "{}"); }));
  ASSERT_TRUE(ends([] { remove_recorded_leftovers(); }));
  EXPECT_FALSE(kh_test::existe(fifo));
  EXPECT_FALSE(kh_test::existe(link));
  EXPECT_EQ(kh_test::leer_bytes(target), "a\n1\n1\n" + d / "nada");
  EXPECT_EQ(kh_test::leer_bytes(core::join(folder, "dentro")), "x");
  EXPECT_EQ(kh_test::leer_bytes(d / "ajustes.json"), "{}");
  // The unreachable one is kept...
  std::vector<std::string> kept{core::join(folder, "dentro"), entries[0]};
  std::sort(kept.begin(), kept.end());  // listed in path order, which the entry's folder decides
  EXPECT_EQ(files_under(record), kept);
  // ...until it has not been reached for 30 days.
  const struct timespec long_ago[2] = {{::time(nullptr) - 31L * 24 * 3600, 0}, {::time(nullptr) - 31L * 24 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, entries[0].c_str(), long_ago, 0), 0);
  remove_recorded_leftovers();
  EXPECT_EQ(files_under(record), std::vector<std::string>{core::join(folder, "dentro")});
}

// A killed writer's partial file where marks are taken (ext4), and its work
// folder: the next start alone removes both, with no write into their folder
// since; a user's file of the same kind of name stays.
TEST(WorkFiles, WhatAKilledWriterLeftGoesAtTheNextStartWithoutAWriteThere) {
  Seams seams;
  TempDir d("kh_al_empezar_"), data("kh_al_empezar_datos_");
  set_work_record_dir(data.path);
  const std::vector<std::string> left = left_by_a_killed_writer([&](const auto& say) {
    auto* f = new AtomicFile(d / "boda vista previa.jpg", PARTIAL_SUFFIX);
    f->write("\xff\xd8", 2);
    say(f->path());
    const std::string w = make_work_dir("korrelhaven_", d.path);
    kh_test::escribir_bytes(core::join(w, "0.f32"), "datos");
    say(w);
  });
  ASSERT_EQ(left.size(), 2u);
  for (const auto& p : left) ASSERT_TRUE(kh_test::esperar_cerrojo_libre(p)) << p;
  const std::string user = d / "boda vista previa.jpg.Zz9Zz9Zz.parcial";
  kh_test::escribir_bytes(user, "del usuario");

  remove_recorded_leftovers();

  for (const auto& p : left) EXPECT_FALSE(kh_test::existe(p)) << p;
  EXPECT_EQ(kh_test::contenido(d.path), std::vector<std::string>{basename(user)});
  EXPECT_TRUE(files_under(core::join(data.path, WORK_RECORD_FOLDER)).empty());
}

// An entry goes only with what it names. A work folder and a partial file
// whose removal fails (a read-only card) keep their entries beside those
// that went, and go at a later look once the disk takes it.
TEST(WorkFiles, AFailedRemovalKeepsItsEntryUntilTheDiskTakesIt) {
  Seams seams;
  TempDir d("kh_solo_lectura_"), data("kh_solo_lectura_datos_");
  set_work_record_dir(data.path);
  const std::vector<std::string> left = left_by_a_killed_writer([&](const auto& say) {
    for (const char* name : {"a.wav", "b.wav"}) {
      auto* f = new AtomicFile(d / name, PARTIAL_SUFFIX);
      say(f->path());
    }
    for (int i = 0; i < 2; ++i) {
      const std::string w = make_work_dir("korrelhaven_", d.path);
      kh_test::escribir_bytes(core::join(w, "0.f32"), "datos");
      say(w);
    }
  });
  ASSERT_EQ(left.size(), 4u);
  for (const auto& p : left) ASSERT_TRUE(kh_test::esperar_cerrojo_libre(p)) << p;
  const std::string record = core::join(data.path, WORK_RECORD_FOLDER);
  ASSERT_EQ(files_under(record).size(), 4u);
  // The first partial and the first work folder stand on a disk that
  // refuses to remove anything.
  const std::set<std::string> refused{left[0], left[2]};
  set_removal_refused_for_tests([&](const std::string& p) { return refused.count(p) > 0; });

  remove_recorded_leftovers();
  EXPECT_TRUE(kh_test::existe(left[0]));
  EXPECT_TRUE(kh_test::existe(left[2]));
  EXPECT_FALSE(kh_test::existe(left[1]));
  EXPECT_FALSE(kh_test::existe(left[3]));
  EXPECT_EQ(files_under(record).size(), 2u);

  set_removal_refused_for_tests({});
  remove_recorded_leftovers();
  for (const auto& p : left) EXPECT_FALSE(kh_test::existe(p)) << p;
  EXPECT_TRUE(files_under(record).empty());
}

// A disk mounted at a fixed mount point and away: its folder is then an
// empty one of another file system, where what was recorded is missing but
// not gone. Its entries stay, and what they name goes once it is back.
TEST(WorkFiles, ADiskAwayFromItsMountPointKeepsItsEntries) {
  Seams seams;
  TempDir base("kh_punto_fijo_"), data("kh_punto_fijo_datos_");
  set_work_record_dir(data.path);
  const std::string record = core::join(data.path, WORK_RECORD_FOLDER);
  std::vector<std::string> left;
  {
    kh_test::ShareColgada disk(base.path);
    left = left_by_a_killed_writer([&](const auto& say) {
      auto* f = new AtomicFile(disk.punto() / "copia.wav", PARTIAL_SUFFIX);
      f->write("RIFF", 4);
      say(f->path());
    });
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(kh_test::esperar_cerrojo_libre(left[0]));
  }  // unplugged: the mount point is an empty folder again
  const std::string on_disk = base / ("respaldo/" + basename(left[0]));
  ASSERT_TRUE(kh_test::existe(on_disk));
  ASSERT_EQ(files_under(record).size(), 1u);

  remove_recorded_leftovers();
  EXPECT_EQ(files_under(record).size(), 1u);

  kh_test::ShareColgada back(base.path);
  ASSERT_TRUE(kh_test::existe(left[0]));
  remove_recorded_leftovers();
  EXPECT_FALSE(kh_test::existe(left[0]));
  EXPECT_FALSE(kh_test::existe(on_disk));
  EXPECT_TRUE(files_under(record).empty());
}

namespace {

// The tasks (threads) of process `pid` that wait on a FUSE file system's
// answer: until a signal comes they sleep in request_wait_answer, after one
// that would end them (an exit, kill -9) in state D, for good.
int tasks_waiting_on_a_share(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = kh_test::leer_bytes(t.path() / "stat");
    const std::size_t close = stat.rfind(')');
    const bool d = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'D';
    if (d || kh_test::leer_bytes(t.path() / "wchan") == "request_wait_answer") ++n;
  }
  return n;
}

// The processes whose parent is this one.
std::vector<pid_t> children() {
  std::vector<pid_t> v;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = kh_test::leer_bytes(p.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    if (in >> state >> ppid && ppid == ::getpid()) v.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return v;
}

}  // namespace

// The look at the whole record after start-up, with a recorded leftover on a
// share that takes requests and never answers: the sweep waits there in the
// kernel, but in a process of its own, never on a thread of this one (which
// would then outlive any quit, holding its port); the leftovers elsewhere
// still go.
TEST(WorkFiles, TheStartUpSweepWaitsOnADeadShareOutsideThisProcess) {
  Seams seams;
  TempDir base("kh_barrido_"), data("kh_barrido_datos_");
  fs::create_directories(base / "zz_local");
  set_work_record_dir(data.path);
  kh_test::ShareColgada share(base / "share");
  const std::vector<std::string> left = left_by_a_killed_writer([&](const auto& say) {
    say(make_work_dir("korrelhaven_", share.punto()));
    say(make_work_dir("korrelhaven_", base / "zz_local"));
  });
  ASSERT_EQ(left.size(), 2u);
  for (const auto& p : left) ASSERT_TRUE(kh_test::esperar_cerrojo_libre(p)) << p;
  share.colgar();
  // What the sweep leaves orphaned comes to this process, to be seen and
  // waited for here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerReaper {
    ~NoLongerReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } no_longer_reaper;

  sweep_record_in_background();

  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kh_test::existe(left[1]) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(kh_test::existe(left[1]));
  // Somebody went to the share and waits there for good...
  pid_t sweeper = -1;
  while (sweeper < 0 && std::chrono::steady_clock::now() < limit) {
    for (pid_t c : children())
      if (tasks_waiting_on_a_share(c) > 0) sweeper = c;
    if (tasks_waiting_on_a_share(::getpid()) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // ...and it is not this process.
  EXPECT_EQ(tasks_waiting_on_a_share(::getpid()), 0);
  EXPECT_GT(sweeper, 0);
  share.desmontar();  // frees whoever waits there
  if (sweeper > 0) {
    int status = 0;
    EXPECT_EQ(::waitpid(sweeper, &status, 0), sweeper);
  }
}

// A folder made for a job's results goes with the job when the job leaves
// it empty (a cancel, an error), the parents it made with it; one that holds
// anything, and one that stood before, stay.
TEST(WorkFiles, AResultFolderGoesWithItsJobOnlyWhenItMadeItAndLeftItEmpty) {
  Seams seams;
  TempDir d("kh_resultados_"), data("kh_resultados_datos_");
  set_work_record_dir(data.path);
  const std::string made = d / "boda/Velmorante - audio mejorado";
  {
    ResultFolder r(made);
    EXPECT_EQ(r.made(), (std::vector<std::string>{d / "boda", made}));
  }
  EXPECT_EQ(kh_test::contenido(d.path), std::vector<std::string>{});
  {
    ResultFolder r(made);
    kh_test::escribir_bytes(core::join(made, "clip mejorado.wav"), "RIFF");
  }
  EXPECT_EQ(kh_test::contenido(made), std::vector<std::string>{"clip mejorado.wav"});
  const std::string users = d / "del usuario";
  fs::create_directories(users);
  {
    ResultFolder r(users);
    EXPECT_TRUE(r.made().empty());
  }
  EXPECT_TRUE(kh_test::existe(users));
  EXPECT_TRUE(files_under(core::join(data.path, WORK_RECORD_FOLDER)).empty());
}

// A job ended at once (Ctrl-C twice, kill -9) inside result folders it made
// and a work folder inside them: the next start removes them all, while a
// folder of the same kind that holds a result, and the user's, stay.
TEST(WorkFiles, AResultFolderAKilledJobMadeGoesAtTheNextStartWhenEmpty) {
  Seams seams;
  TempDir d("kh_resultados_matado_"), data("kh_resultados_matado_datos_");
  set_work_record_dir(data.path);
  fs::create_directories(d / "del usuario");
  const std::vector<std::string> left = left_by_a_killed_writer([&](const auto& say) {
    auto* made = new ResultFolder(d / "clip/Velmorante - audio mejorado");
    auto* work = new ResultFolder(d / "clip/Velmorante - audio mejorado/.korrelhaven_tmp");
    say(make_work_dir("korrelhaven_", d / "clip/Velmorante - audio mejorado/.korrelhaven_tmp"));
    auto* kept = new ResultFolder(d / "otro/Velmorante - audio mejorado");
    kh_test::escribir_bytes(d / "otro/Velmorante - audio mejorado/hecho.wav", "RIFF");
    new ResultFolder(d / "del usuario");
    (void)made, (void)work, (void)kept;
  });
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(kh_test::esperar_cerrojo_libre(left[0]));

  remove_recorded_leftovers();

  EXPECT_EQ(kh_test::contenido(d.path), (std::vector<std::string>{"del usuario", "otro"}));
  EXPECT_EQ(kh_test::contenido(d / "otro/Velmorante - audio mejorado"), std::vector<std::string>{"hecho.wav"});
  EXPECT_TRUE(files_under(core::join(data.path, WORK_RECORD_FOLDER)).empty());
}
