#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/work_dirs.h"
#include "proceso_matado.h"

using namespace core;
namespace fs = std::filesystem;

namespace {

struct Dir {
  std::string path = make_temp_dir("kh_atomic_");
  ~Dir() {
    set_temp_tag_source(nullptr);
    set_sync_function(nullptr);
    remove_tree(path);
  }
  std::string operator/(const std::string& n) const { return join(path, n); }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(path)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
};

std::string link_target(const std::string& p) { return fs::read_symlink(p).string(); }

}  // namespace

TEST(AtomicFile, WritesWholeFileAndLeavesNoTemporary) {
  Dir d;
  write_file_atomic(d / "a.json", "{}");
  write_file_atomic(d / "a.json", "{\"b\": 1}", ".tmp", 0600);
  EXPECT_EQ(read_file(d / "a.json"), "{\"b\": 1}");
  struct stat st{};
  ASSERT_EQ(::stat((d / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(d.names(), std::vector<std::string>{"a.json"});
  EXPECT_THROW(write_file_atomic(d / "missing/x.json", "1"), std::system_error);
}

TEST(AtomicFile, PlantedLinksAndFilesAtAnyTemporaryNameAreLeftAlone) {
  Dir d;
  const std::string victim = d / "victima.txt";
  write_file_atomic(victim, "intacto");
  // Links at the names an older writer used, and at the very name this one
  // draws first: none is followed, none is replaced.
  std::vector<std::string> tags{"AAAAAAAA", "BBBBBBBB"};
  std::size_t next = 0;
  set_temp_tag_source([&] { return tags[std::min(next++, tags.size() - 1)]; });
  for (const char* n : {"linea.xml.tmp", "linea.xml.parcial", "linea.xml.AAAAAAAA.tmp"})
    fs::create_symlink(victim, d / n);
  fs::create_symlink(d / "no-existe", d / "linea.xml.AAAAAAAA.parcial");

  write_file_atomic(d / "linea.xml", "<xmeml/>");
  EXPECT_EQ(read_file(d / "linea.xml"), "<xmeml/>");
  EXPECT_FALSE(fs::is_symlink(d / "linea.xml"));
  EXPECT_EQ(read_file(victim), "intacto");
  EXPECT_EQ(link_target(d / "linea.xml.AAAAAAAA.tmp"), victim);
  EXPECT_EQ(next, 2u);  // the taken name was skipped

  next = 0;
  AtomicFile f(d / "w.wav", ".parcial");
  EXPECT_EQ(f.path(), d / "w.wav.AAAAAAAA.parcial");  // its dangling link stays a link
  f.discard();
  EXPECT_TRUE(fs::is_symlink(d / "linea.xml.AAAAAAAA.parcial"));
  EXPECT_FALSE(fs::exists(d / "no-existe"));
}

TEST(AtomicFile, LinkAtTheFinalNameIsReplacedNotFollowed) {
  Dir d;
  write_file_atomic(d / "victima", "intacto");
  fs::create_symlink(d / "victima", d / "informe.txt");
  write_file_atomic(d / "informe.txt", "nuevo");
  EXPECT_FALSE(fs::is_symlink(d / "informe.txt"));
  EXPECT_EQ(read_file(d / "informe.txt"), "nuevo");
  EXPECT_EQ(read_file(d / "victima"), "intacto");
}

TEST(AtomicFile, UnfinishedOrFailedFilesGoAway) {
  Dir d;
  {
    AtomicFile f(d / "x.wav", ".parcial");
    f.write("abc", 3);
    EXPECT_EQ(read_file(f.path()), "abc");
  }
  EXPECT_TRUE(d.names().empty());
  // Renaming onto a folder fails: reported, and the temporary is removed.
  fs::create_directory(d / "carpeta");
  fs::create_directory(d / "carpeta/dentro");
  AtomicFile g(d / "carpeta", ".tmp");
  g.write("x", 1);
  EXPECT_THROW(g.commit(), std::system_error);
  EXPECT_EQ(d.names(), std::vector<std::string>{"carpeta"});
}

TEST(AtomicFile, LongNamesStillFitOneFolderEntry) {
  Dir d;
  std::string name;
  while (name.size() < 250) name += "\xC3\xB1";  // "ñ", two bytes each
  AtomicFile f(d / name, ".parcial");
  std::string base = basename(f.path());
  EXPECT_LE(base.size(), 255u);
  EXPECT_NE((static_cast<unsigned char>(base[0]) & 0xC0), 0x80u);
  EXPECT_EQ(base.substr(base.size() - 8), ".parcial");
  f.commit();
  EXPECT_TRUE(fs::exists(d / name));
}

namespace {

// What the writer synced, in order, and what stood under the final name then.
struct SyncLog {
  static inline std::string final_path;
  static inline std::vector<std::string> calls;
  static inline int fail_with = 0;
  static int sync(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string what = fs::read_symlink(link).string();
    std::string now = fs::exists(final_path) ? read_file(final_path) : "(nada)";
    calls.push_back((fs::is_directory(what) ? "carpeta" : "archivo") + std::string(" con ") + now);
    if (fail_with) {
      errno = fail_with;
      return -1;
    }
    return 0;
  }
};

}  // namespace

// The data reach the disk before the good name points at them, and the folder
// after the rename: a power cut leaves the old file or the whole new one, never
// an empty file under the good name.
TEST(AtomicFile, DataSyncedBeforeTheRenameAndTheFolderAfter) {
  Dir d;
  SyncLog::final_path = d / "ajustes.json";
  write_file_atomic(SyncLog::final_path, "viejo");
  SyncLog::calls.clear();
  set_sync_function(&SyncLog::sync);
  write_file_atomic(SyncLog::final_path, "nuevo");
  EXPECT_EQ(SyncLog::calls, (std::vector<std::string>{"archivo con viejo", "carpeta con nuevo"}));

  // Data that cannot be synced are a failed write: the old file stays.
  SyncLog::fail_with = EIO;
  EXPECT_THROW(write_file_atomic(SyncLog::final_path, "perdido"), std::system_error);
  SyncLog::fail_with = 0;
  EXPECT_EQ(read_file(SyncLog::final_path), "nuevo");
  EXPECT_EQ(d.names(), std::vector<std::string>{"ajustes.json"});
}

// A file of ours that no live process holds any more: marked, its lock gone.
void marked_file(const std::string& p) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("de antes", f);
  std::fclose(f);
  ASSERT_EQ(::setxattr(p.c_str(), WORK_FILE_MARK, "1", 1, 0), 0);
}

TEST(AtomicFile, TheNextWriterRemovesWhatAKilledWriterLeftAndNothingElse) {
  Dir d, other;
  // Held by a live process (another writer into this folder, right now).
  // (Each writer's own start sweeps the folder: these come first.)
  kh_test::ProcesoVivo live([&] {
    auto* f = new AtomicFile(d / "otra.wav", PARTIAL_SUFFIX);
    f->write("RIFF", 4);
  });
  ASSERT_TRUE(live.listo);
  // And by this very process.
  AtomicFile mine(d / "mia.wav", PARTIAL_SUFFIX);

  // Killed while writing: its partial stays, marked, no longer held.
  std::string killed;
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_TRUE(kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
    AtomicFile f(d / "copia.wav", PARTIAL_SUFFIX);
    f.write("RIFF", 4);
    const std::string p = f.path() + "\n";
    (void)::write(to_parent[1], p.data(), p.size());
    aqui();
  }));
  char buf[4096];
  const ssize_t n = ::read(to_parent[0], buf, sizeof buf);
  ::close(to_parent[0]);
  ::close(to_parent[1]);
  ASSERT_GT(n, 1);
  killed.assign(buf, static_cast<std::size_t>(n) - 1);
  ASSERT_TRUE(fs::exists(killed));
  // A killed partial is never named like a finished file.
  EXPECT_TRUE(killed.ends_with(".parcial")) << killed;

  struct Case {
    const char* name;
    bool mark;
    const char* why;
  };
  const Case stay[] = {
      {"copia.wav.AbCd1234.parcial", false, "the same name pattern, not marked: a user's file"},
      {"copia.wav.tmp", false, "not marked"},
      {"copia.wav", true, "marked, but a finished file's name"},
      {"notas.txt", true, "marked, not a partial file's name"},
  };
  for (const Case& c : stay) {
    if (c.mark)
      marked_file(d / c.name);
    else
      std::fclose(std::fopen((d / c.name).c_str(), "wb"));
  }
  // A link under a partial's name to a dead writer's file elsewhere, and a
  // folder under such a name: neither is followed nor removed.
  const std::string target = other / "x.wav.ZZZZ0000.parcial";
  marked_file(target);
  ASSERT_EQ(::symlink(target.c_str(), (d / "enlace.wav.QQQQ0000.parcial").c_str()), 0);
  fs::create_directory(d / "carpeta.wav.RRRR0000.parcial");

  const std::vector<std::string> before = d.names();
  write_file_atomic(d / "copia.wav", "RIFF....");

  std::vector<std::string> want = before;
  want.erase(std::find(want.begin(), want.end(), basename(killed)));
  EXPECT_EQ(d.names(), want);
  for (const Case& c : stay) EXPECT_TRUE(fs::exists(d / c.name)) << c.name << ": " << c.why;
  EXPECT_TRUE(fs::exists(mine.path()));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(read_file(d / "copia.wav"), "RIFF....");
  // The finished file carries no mark of ours.
  EXPECT_LT(::getxattr((d / "copia.wav").c_str(), WORK_FILE_MARK, nullptr, 0), 0);
  // Once the live writer dies, its partial is a dead one's too.
  const std::size_t held = d.names().size();
  live.matar();
  EXPECT_EQ(remove_stale_partials(d.path).size(), 1u);
  EXPECT_EQ(d.names().size(), held - 1);
}

TEST(AtomicFile, AFileHandedOverIsStillHeldByItsNewOwner) {
  Dir d;
  AtomicFile f(d / "a.wav", PARTIAL_SUFFIX);
  const std::string p = f.path();
  AtomicFile owner(std::move(f));
  // Its new owner moves it in its own time: no sweep takes it meanwhile.
  EXPECT_TRUE(remove_stale_partials(d.path).empty());
  EXPECT_TRUE(fs::exists(p));
  owner.place(d / "b.wav");
  EXPECT_EQ(d.names(), std::vector<std::string>{"b.wav"});
}
