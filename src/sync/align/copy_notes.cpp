/*
 * Writes a JSON note beside a corrected copy and later uses such notes to find a copy that can
 * serve again. Writer and search build the source's signature with the same function, so its
 * members can be compared one by one. The search lists the folder first, then checks each note
 * against the source, the requested factor and the copy on disk. A plain mismatch moves on to the
 * next note, while damaged content ends the search without a result. Writing and searching both
 * swallow exceptions.
 */
#include "sync/align/copy_notes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "media/output_names.h"

namespace align {

namespace {

struct stat stat_or_throw(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "no se pudo examinar " + p);
  return st;
}

// Modification time in whole seconds, the fraction dropped toward zero.
long long whole_seconds(const struct timespec& ts) {
  // The nanoseconds count forward from tv_sec even before 1970: -1.5 s is stored as -2 s plus
  // 500000000 ns, and adding one gives -1.
  long long s = ts.tv_sec;
  if (s < 0 && ts.tv_nsec > 0) s += 1;
  return s;
}

struct NotReadable : std::runtime_error {
  NotReadable() : std::runtime_error("valor no numérico") {}
};

// A JSON value read as a number the way a float() conversion reads it: numbers
// and true/false, and text that holds one decimal number. Anything else throws.
double as_number(const core::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    const char* ws = " \t\n\r\f\v";
    auto a = s.find_first_not_of(ws);
    if (a == std::string::npos) throw NotReadable();
    s = s.substr(a, s.find_last_not_of(ws) - a + 1);
    if (s.find_first_of("xXpP") != std::string::npos &&
        s.find_first_of("iI") == std::string::npos)
      throw NotReadable();  // hexadecimal floats are not decimal numbers
    char* end = nullptr;
    errno = 0;
    // strtod also accepts "inf" and "nan" and returns infinity on overflow, none of which is
    // rejected here, so callers have to test the value they get.
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be consumed: "1.5" passes, "1.5s" does not.
    if (end == s.c_str() || *end != '\0') throw NotReadable();
    return d;
  }
  throw NotReadable();
}

// Equality of a note's member with a signature's number, by value.
bool same_number(const core::json& note, const char* key, long long want) {
  auto it = note.find(key);
  if (it == note.end()) return false;
  const core::json& v = *it;
  if (v.is_number_integer()) return v.get<long long>() == want;
  if (v.is_number_unsigned()) return want >= 0 && v.get<unsigned long long>() ==
                                                     static_cast<unsigned long long>(want);
  if (v.is_number_float()) return v.get<double>() == static_cast<double>(want);
  if (v.is_boolean()) return (v.get<bool>() ? 1 : 0) == want;
  // Text does not match here, unlike in as_number: a size noted as "1024" counts as different.
  return false;
}

bool ends_with(const std::string& s, const std::string& suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

}  // namespace

core::json _firma_origen(const std::string& path) {
  struct stat st = stat_or_throw(path);
  core::json sig = core::json::object();
  sig["origen"] = core::abspath(path);
  sig["tam"] = static_cast<long long>(st.st_size);
  sig["fecha"] = whole_seconds(st.st_mtim);
  return sig;
}

// Call this once dst is complete under its final name, because the size recorded here is what the
// search later compares with the file.
void _marcar_copia(const std::string& dst, const std::string& src, double k,
                   double k_eff) noexcept {
  try {
    core::json note = _firma_origen(src);
    note["k"] = k;
    note["k_eff"] = k_eff;
    note["tam_copia"] = static_cast<long long>(stat_or_throw(dst).st_size);
    // Through a temporary name: a note cut short by a full disk would be
    // unreadable, and an unreadable note stops every later search for copies.
    core::write_file_atomic(dst + NOTE_SUFFIX, core::py_json_dumps(note), ".tmp");
  } catch (...) {
  }
}

std::pair<std::optional<std::string>, std::optional<double>> _copia_reutilizable(
    const std::string& out_dir, const std::string& stem, const std::string& src, double k) {
  const std::pair<std::optional<std::string>, std::optional<double>> none{std::nullopt,
                                                                          std::nullopt};
  try {
    const core::json sig = _firma_origen(src);
    const std::string prefix = stem + " - " + media::output_suffix::DRIFT_CORRECTED;
    const std::string suffix = std::string(".wav") + NOTE_SUFFIX;
    std::vector<std::string> notes;
    {
      DIR* d = ::opendir(out_dir.c_str());
      if (!d) return none;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Without this length check, the prefix and suffix tests could both succeed on overlapping
        // characters of a short name.
        if (name.size() < prefix.size() + suffix.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0 || !ends_with(name, suffix)) continue;
        notes.push_back(core::join(out_dir, name));
      }
      ::closedir(d);
    }
    const std::size_t cut = std::strlen(NOTE_SUFFIX);
    // Notes are tried in the order the directory gave them, so when several would match, the first
    // one listed wins.
    for (const auto& note_path : notes) {
      const std::string copy = note_path.substr(0, note_path.size() - cut);
      const core::json note = core::json::parse(core::read_file(note_path));
      if (!note.is_object()) return none;
      auto org = note.find("origen");
      if (org == note.end() || !org->is_string() ||
          org->get<std::string>() != sig["origen"].get<std::string>())
        continue;
      if (!same_number(note, "tam", sig["tam"].get<long long>()) ||
          !same_number(note, "fecha", sig["fecha"].get<long long>()))
        continue;
      auto kit = note.find("k");
      const double nk = kit == note.end() ? 0.0 : as_number(*kit);
      // A missing k counts as 0, and the negated test also skips NaN. For k = 1.00002, a note with
      // 1.000022 is close enough and one with 1.000024 is not.
      if (!(std::fabs(nk - k) < REUSE_K_TOL)) continue;
      struct stat st {};
      // A note can outlive its copy; one whose copy is gone or is not a regular file is passed
      // over.
      if (::stat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!same_number(note, "tam_copia", static_cast<long long>(st.st_size))) continue;
      auto ke = note.find("k_eff");
      if (ke == note.end()) return none;
      // The applied factor differs from k because rates are whole numbers: 48000 * 1.00002 =
      // 48000.96 is rounded to 48001, a factor of about 1.0000208. The caller needs the one the
      // copy was made with.
      const double k_eff = as_number(*ke);
      // A factor no copy can have been made with marks a damaged note.
      if (!std::isfinite(k_eff) || !(k_eff > 0.0)) return none;
      return {copy, k_eff};
    }
  } catch (...) {
    return none;
  }
  return none;
}

}  // namespace align
