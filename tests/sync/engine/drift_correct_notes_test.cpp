// Reuse notes beside corrected copies, and re-timed analysis audio written to
// disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/paths.h"
#include "core/pytext.h"
#include "sync/align/copy_notes.h"
#include "sync/align/warp.h"
#include "sync/align/warped_audio.h"
#include "sync/engine/syncjob_pool.h"
#include "syncjob_test_util.h"

namespace {

using syncjob_test::Dir;
using syncjob_test::write_bytes;

// Reads the bytes unchanged in binary mode. A file that can't be opened gives an empty string, so
// a missing note shows up as a failed text comparison.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets access and modification time to the same instant, following links. The ASSERT leaves only
// this helper: the test is marked as failed but its next lines still run.
void set_mtime(const std::string& p, long sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// The factor given to the notes as "k", and the one most searches ask for.
constexpr double kAsked = 1.0002;
// The factor recorded as "k_eff", about 1.00020833. It lies 8.3e-6 from kAsked, so tests can tell
// which of the two a note is matched by and which one is handed back.
constexpr double kApplied = 48010.0 / 48000.0;

TEST(CopyNotes, SignatureOfASource) {
  Dir d;
  write_bytes(d.sub("a.wav"), "12345");
  // One nanosecond short of the next second: the expected 1700000000 shows that the fraction is
  // cut off, as rounding would give 1700000001.
  set_mtime(d.sub("a.wav"), 1700000000, 999999999);
  std::filesystem::create_directory(d.sub("sub"));
  // The folder "sub" exists, so the path resolves as spelt; the signature must still hold it with
  // "sub/.." folded away.
  const auto sig = align::_firma_origen(d.sub("sub/../a.wav"));
  // Comparing the serialised text checks the order of the members as well as their values.
  EXPECT_EQ(core::py_json_dumps(sig),
            "{\"origen\": " + core::py_json_string(d.sub("a.wav")) +
                ", \"tam\": 5, \"fecha\": 1700000000}");
  // Relative paths are made absolute against the working folder.
  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back right after the call,
  // before anything is checked.
  std::filesystem::current_path(d.path());
  const auto rel = align::_firma_origen("./a.wav");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(rel["origen"], d.sub("a.wav"));
  // Through a link: the file linked to, under the link's own path.
  ASSERT_EQ(::symlink(d.sub("a.wav").c_str(), d.sub("l.wav").c_str()), 0);
  const auto lk = align::_firma_origen(d.sub("l.wav"));
  EXPECT_EQ(lk["origen"], d.sub("l.wav"));
  // The 5 bytes of the file linked to, not the length of the link's target path, which is the size
  // the link itself would report.
  EXPECT_EQ(lk["tam"], 5);
  EXPECT_THROW(align::_firma_origen(d.sub("missing.wav")), std::system_error);
}

TEST(CopyNotes, NoteTextIsOneAsciiLine) {
  Dir d;
  const std::string folder = d.sub("Música ñ");
  std::filesystem::create_directories(folder);
  const std::string src = folder + "/Boda.wav";
  const std::string dst = d.sub("Boda - corregido Velmorante.wav");
  write_bytes(src, "source");
  write_bytes(dst, "copy!!!");
  set_mtime(src, 1700000123, 500000000);
  // The copy comes first, then its source. The two contents differ in length, 6 bytes for the
  // source and 7 for the copy, so swapped sizes would show in the text below.
  align::_marcar_copia(dst, src, kAsked, kApplied);
  const std::string text = slurp(dst + ".velmorante.json");
  EXPECT_EQ(text, "{\"origen\": \"" + d.path() +
                      "/M\\u00fasica \\u00f1/Boda.wav\", \"tam\": 6, \"fecha\": 1700000123, "
                      "\"k\": 1.0002, \"k_eff\": 1.0002083333333334, \"tam_copia\": 7}");
  // The escaped path reads back as the same text, so the copy is found.
  auto [p, k] = align::_copia_reutilizable(d.path(), "Boda", src, kAsked);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dst);
  // Exact equality: the applied factor must survive being written as decimal text and read back,
  // and it is this factor, not the one asked for, that the search returns.
  EXPECT_EQ(*k, kApplied);
  // No temporary file is left beside the note.
  EXPECT_FALSE(std::filesystem::exists(dst + ".velmorante.json.tmp"));
}

TEST(CopyNotes, NoteThatCannotBeWrittenIsNoError) {
  Dir d;
  write_bytes(d.sub("s.wav"), "x");
  write_bytes(d.sub("c.wav"), "y");
  // Folder missing, copy missing, source missing: never an exception, no note.
  EXPECT_NO_THROW(align::_marcar_copia(d.sub("no/c.wav"), d.sub("s.wav"), kAsked, kApplied));
  EXPECT_NO_THROW(align::_marcar_copia(d.sub("gone.wav"), d.sub("s.wav"), kAsked, kApplied));
  EXPECT_NO_THROW(align::_marcar_copia(d.sub("c.wav"), d.sub("nosrc.wav"), kAsked, kApplied));
  EXPECT_FALSE(std::filesystem::exists(d.sub("gone.wav.velmorante.json")));
  EXPECT_FALSE(std::filesystem::exists(d.sub("c.wav.velmorante.json")));
}

// One folder of copies with notes, changed by each case before the search.
struct ReuseCase {
  const char* what;
  // Runs after the copy and its valid note are in place and before the search, so it can spoil or
  // replace either of them, or the source.
  std::function<void(const Dir&, const std::string& src)> change;
  // Factor the search asks for; the note written beforehand holds kAsked.
  double k;
  const char* stem;
  const char* want;  // copy name found, or "" for none
};

TEST(CopyNotes, FindingAReusableCopy) {
  const std::string base = "Ceremonia - corregido Velmorante";
  // Builds a note whose source signature is right, so a case differs only in the members it adds.
  // The closing brace is taken off and put back after `extra`, which must therefore begin with a
  // comma.
  auto note_text = [](const Dir& d, const std::string& src, const std::string& extra) {
    auto sig = align::_firma_origen(src);
    std::string s = core::py_json_dumps(sig);
    s.pop_back();
    return s + extra + "}";
  };
  // The cases 2.9e-6 and 3.1e-6 away bracket the tolerance on the factor. It is measured from "k":
  // "k_eff" is 8.3e-6 from kAsked, so measuring from it would refuse even the untouched note.
  std::vector<ReuseCase> cases = {
      {"the note as written", [](const Dir&, const std::string&) {}, kAsked, "Ceremonia",
       "Ceremonia - corregido Velmorante.wav"},
      {"factor 2.9e-6 away", [](const Dir&, const std::string&) {}, kAsked + 2.9e-6, "Ceremonia",
       "Ceremonia - corregido Velmorante.wav"},
      {"factor 3.1e-6 away", [](const Dir&, const std::string&) {}, kAsked + 3.1e-6, "Ceremonia",
       ""},
      {"another stem", [](const Dir&, const std::string&) {}, kAsked, "Ceremonia 2", ""},
      {"letter case differs", [](const Dir&, const std::string&) {}, kAsked, "ceremonia", ""},
      {"same whole second",
       [](const Dir&, const std::string& src) { set_mtime(src, 1700000000, 900000000); }, kAsked,
       "Ceremonia", "Ceremonia - corregido Velmorante.wav"},
      {"next second",
       [](const Dir&, const std::string& src) { set_mtime(src, 1700000001, 0); }, kAsked,
       "Ceremonia", ""},
      {"source size changed",
       [](const Dir&, const std::string& src) {
         write_bytes(src, "sourcE+");
         // Back to the second held in the note, so that only the size, 7 bytes instead of 6, tells
         // the source has changed.
         set_mtime(src, 1700000000, 0);
       },
       kAsked, "Ceremonia", ""},
      {"copy size changed",
       [&](const Dir& d, const std::string&) { write_bytes(d.sub(base + ".wav"), "longer copy"); },
       kAsked, "Ceremonia", ""},
      {"copy deleted, a later copy still good",
       [&](const Dir& d, const std::string& src) {
         // Only the audio goes; its note stays behind and must not keep the search from reaching
         // the second copy.
         std::filesystem::remove(d.sub(base + ".wav"));
         write_bytes(d.sub(base + " 2.wav"), "copy 2");
         align::_marcar_copia(d.sub(base + " 2.wav"), src, kAsked, kApplied);
       },
       kAsked, "Ceremonia", "Ceremonia - corregido Velmorante 2.wav"},
      {"copy is a folder",
       [&](const Dir& d, const std::string&) {
         std::filesystem::remove(d.sub(base + ".wav"));
         // The folder takes the exact name of the copy, with the valid note still beside it.
         std::filesystem::create_directory(d.sub(base + ".wav"));
       },
       kAsked, "Ceremonia", ""},
      {"note without k",
       [&](const Dir& d, const std::string& src) {
         // Signature and copy size are right here, so the missing "k" is the only reason to refuse
         // the note.
         write_bytes(d.sub(base + ".wav.velmorante.json"),
                     note_text(d, src, ", \"k_eff\": 1.0002, \"tam_copia\": 7"));
       },
       kAsked, "Ceremonia", ""},
      {"note without k_eff ends the search",
       [&](const Dir& d, const std::string& src) {
         write_bytes(d.sub(base + ".wav.velmorante.json"),
                     note_text(d, src, ", \"k\": 1.0002, \"tam_copia\": 7"));
       },
       kAsked, "Ceremonia", ""},
      {"k as text is read as a number",
       [&](const Dir& d, const std::string& src) {
         // The leading space is accepted too. A "k_eff" of 1.5, far from the factor asked for,
         // does not stand in the way of the match.
         write_bytes(d.sub(base + ".wav.velmorante.json"),
                     note_text(d, src, ", \"k\": \" 1.0002\", \"k_eff\": 1.5, \"tam_copia\": 7"));
       },
       kAsked, "Ceremonia", "Ceremonia - corregido Velmorante.wav"},
      {"k_eff that is no factor ends the search",
       [&](const Dir& d, const std::string& src) {
         // "k" matches, so the refusal comes from "k_eff": text that reads as a number is not
         // enough if the number can't be a factor.
         write_bytes(d.sub(base + ".wav.velmorante.json"),
                     note_text(d, src, ", \"k\": 1.0002, \"k_eff\": \"nan\", \"tam_copia\": 7"));
       },
       kAsked, "Ceremonia", ""},
      {"k that is no number ends the search",
       [&](const Dir& d, const std::string& src) {
         write_bytes(d.sub(base + ".wav.velmorante.json"),
                     note_text(d, src, ", \"k\": [1], \"k_eff\": 1.5, \"tam_copia\": 7"));
       },
       kAsked, "Ceremonia", ""},
      {"note that is not JSON",
       [&](const Dir& d, const std::string&) {
         // Cut off after the first key, as a half-written note would be.
         write_bytes(d.sub(base + ".wav.velmorante.json"), "{\"origen\": ");
       },
       kAsked, "Ceremonia", ""},
      {"note that is a list",
       [&](const Dir& d, const std::string&) {
         // Valid JSON, but without named members to look up.
         write_bytes(d.sub(base + ".wav.velmorante.json"), "[1, 2]");
       },
       kAsked, "Ceremonia", ""},
      {"members in another order and spacing",
       [&](const Dir& d, const std::string& src) {
         auto sig = align::_firma_origen(src);
         // Members are found by name and numbers compared by value: 7.0 equals a size of 7, a date
         // ending in ".0" equals the whole second, and "k_eff" may be an integer.
         write_bytes(d.sub(base + ".wav.velmorante.json"),
                     "{\"tam_copia\":7.0,\"k_eff\":2,\"k\":1.0002,\"fecha\":" +
                         std::to_string(sig["fecha"].get<long long>()) + ".0,\"tam\":" +
                         std::to_string(sig["tam"].get<long long>()) + ",\"origen\":" +
                         core::py_json_string(src) + "}");
       },
       kAsked, "Ceremonia", "Ceremonia - corregido Velmorante.wav"},
  };
  // Each case starts from a new folder with one source, one copy and a valid note, so no change
  // leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dir d;
    const std::string src = d.sub("Ceremonia.wav");
    write_bytes(src, "source");
    // A quarter past the second, which leaves room for the case that moves the time to .9 within
    // the same second.
    set_mtime(src, 1700000000, 250000000);
    write_bytes(d.sub(base + ".wav"), "copy!!!");
    // The note must be written before the change, since it records the source and copy as they are
    // at this moment.
    align::_marcar_copia(d.sub(base + ".wav"), src, kAsked, kApplied);
    c.change(d, src);
    auto [p, k] = align::_copia_reutilizable(d.path(), c.stem, src, c.k);
    if (std::string(c.want).empty()) {
      // The streamed *p is evaluated only when the check fails, which is when p holds a path.
      EXPECT_FALSE(p) << *p;
      EXPECT_FALSE(k);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, d.sub(c.want));
      // Only its presence is checked, as the applied factor differs between cases: kApplied, 1.5
      // or 2.
      ASSERT_TRUE(k);
    }
  }
}

TEST(CopyNotes, SourceElsewhereOrMissingFindsNothing) {
  Dir d;
  write_bytes(d.sub("Boda.wav"), "source");
  write_bytes(d.sub("Boda - corregido Velmorante.wav"), "copy");
  align::_marcar_copia(d.sub("Boda - corregido Velmorante.wav"), d.sub("Boda.wav"), kAsked,
                        kApplied);
  // The same recording copied to another folder is another source.
  std::filesystem::create_directory(d.sub("otra"));
  // Same name, bytes and size; the path stored in the note is enough to refuse it.
  std::filesystem::copy_file(d.sub("Boda.wav"), d.sub("otra/Boda.wav"));
  EXPECT_FALSE(align::_copia_reutilizable(d.path(), "Boda", d.sub("otra/Boda.wav"), kAsked).first);
  // Taking the signature of a missing file throws, but the search must turn that into "nothing
  // found".
  EXPECT_FALSE(align::_copia_reutilizable(d.path(), "Boda", d.sub("nada.wav"), kAsked).first);
  EXPECT_FALSE(align::_copia_reutilizable(d.sub("no-folder"), "Boda", d.sub("Boda.wav"), kAsked).first);
  // The same note is found with the original arguments, which shows that the refusals above come
  // from the argument changed in each.
  EXPECT_TRUE(align::_copia_reutilizable(d.path(), "Boda", d.sub("Boda.wav"), kAsked).first);
}

TEST(CopyNotes, WildcardsInNamesAreLiteral) {
  Dir d;
  // Read as a pattern, [1] matches "1", * matches "x" and ? matches "y", so this stem would also
  // cover "Boda 1xy".
  const std::string stem = "Boda [1]*?";
  write_bytes(d.sub("Boda [1]*?.wav"), "source");
  // A copy whose name a wildcard reading of the stem would take for its own.
  write_bytes(d.sub("Boda 1xy - corregido Velmorante.wav"), "copy");
  // The note fits the source and factor searched for below, leaving the copy's name as the only
  // ground for refusal.
  align::_marcar_copia(d.sub("Boda 1xy - corregido Velmorante.wav"), d.sub("Boda [1]*?.wav"),
                        kAsked, kApplied);
  EXPECT_FALSE(align::_copia_reutilizable(d.path(), stem, d.sub("Boda [1]*?.wav"), kAsked).first);
  write_bytes(d.sub(stem + " - corregido Velmorante.wav"), "copy");
  align::_marcar_copia(d.sub(stem + " - corregido Velmorante.wav"), d.sub("Boda [1]*?.wav"),
                        kAsked, kApplied);
  auto [p, k] = align::_copia_reutilizable(d.path(), stem, d.sub("Boda [1]*?.wav"), kAsked);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, d.sub(stem + " - corregido Velmorante.wav"));
}

// Re-timed audio on disk holds exactly the samples of the in-memory warp,
// across block edges, for fast and slow clocks and degenerate lengths.
TEST(WarpedAudioFile, SameSamplesAsInMemory) {
  Dir d;
  std::mt19937 gen(5);
  std::normal_distribution<float> nd(0.0f, 0.3f);
  struct Case {
    std::size_t len;
    double k;
  };
  // The short cases pin the truncated output length: 5 samples at 0.5 give 10, 1 at 0.7 gives 1
  // (1.43 cut), 2 at 1.3 give 1 (1.54 cut), and none give none.
  for (const Case c : {Case{3000001, 1.0002}, Case{2100000, 0.9997}, Case{1048577, 1.0},
                       Case{5, 0.5}, Case{1, 0.7}, Case{2, 1.3}, Case{0, 1.0}}) {
    SCOPED_TRACE(std::to_string(c.len) + " samples, k " + std::to_string(c.k));
    std::vector<float> x(c.len);
    for (auto& v : x) v = nd(gen);
    const auto want = align::warp_audio(x, c.k);
    const std::string path = d.sub("w.f32");
    // One block after another, last block first, and on a pool of four.
    engine::syncjob_pool::SharedPool pool(4);
    // The samples must not depend on the order in which blocks are written, nor on blocks being
    // written at the same time. The empty runner leaves the order to the function itself.
    const std::vector<align::BlockRunner> runners = {
        {},
        [](std::size_t n, const std::function<void(std::size_t)>& fn) {
          // Testing before decrementing visits n-1 down to 0, for example 2, 1, 0 for three
          // blocks, and does nothing for n = 0 without wrapping the unsigned counter.
          for (std::size_t b = n; b-- > 0;) fn(b);
        },
        [&pool](std::size_t n, const std::function<void(std::size_t)>& fn) { pool.run(n, fn); }};
    for (std::size_t r = 0; r < runners.size(); ++r) {
      SCOPED_TRACE("runner " + std::to_string(r));
      {
        // `got` lives only in this inner block, so its file is released before the check that
        // follows, and the next runner can use the same path again.
        auto got = align::warp_audio_to_file(media::FloatAudio(x), c.k, path, {}, runners[r]);
        // Stops here on a wrong length, since the memcmp below reads want.size() samples from both
        // sides.
        ASSERT_EQ(got->size(), want.size());
        const auto v = got->slice(0, got->size());
        // An empty vector may return a null data pointer, which memcmp must not be given even for
        // zero bytes.
        if (!want.empty()) {
          // Compares bits rather than values, so even 0.0 against -0.0 would count as a
          // difference.
          EXPECT_EQ(0, std::memcmp(v.data(), want.data(), want.size() * sizeof(float)));
        }
      }
      // The file goes with its last holder.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  // A factor of zero is refused in the same way as by the in-memory warp.
  EXPECT_THROW(align::warp_audio_to_file(media::FloatAudio({1.0f, 2.0f}), 0.0, d.sub("z.f32")),
               std::invalid_argument);
}

TEST(WarpedAudioFile, StoppedWorkLeavesNoFile) {
  Dir d;
  std::vector<float> x(3000000, 0.25f);
  int blocks = 0;
  EXPECT_THROW(align::warp_audio_to_file(media::FloatAudio(x), 1.0001, d.sub("s.f32"),
                                          [&] {
                                            // The callback throws on its second call, when the
                                            // work is already under way, and the exception must
                                            // reach the caller unchanged in type.
                                            if (++blocks == 2) throw std::runtime_error("stop");
                                          }),
               std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(d.sub("s.f32")));
  // On a pool: one block fails, the others may already be written.
  engine::syncjob_pool::SharedPool pool(4);
  // Atomic because blocks on the pool may call the callback from several threads. Each increment
  // yields a different value, so exactly one call sees 5 and throws.
  std::atomic<int> seen{0};
  EXPECT_THROW(align::warp_audio_to_file(
                   media::FloatAudio(x), 1.0001, d.sub("p.f32"),
                   [&] {
                     if (++seen == 5) throw std::runtime_error("stop");
                   },
                   [&pool](std::size_t n, const std::function<void(std::size_t)>& fn) {
                     // The pool has to hand the block's exception back to this thread, otherwise
                     // the warp would seem to have succeeded.
                     pool.run(n, fn);
                   }),
               std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(d.sub("p.f32")));
  // The parent folder does not exist, so the failure to create the file is reported as a system
  // error.
  EXPECT_THROW(align::warp_audio_to_file(media::FloatAudio(x), 1.0, d.sub("no/s.f32")),
               std::system_error);
}

}  // namespace
