#pragma once
// Notes beside corrected recorder copies. Each copy written into the drift
// folder gets a one-line JSON note naming its source (path, size, whole-second
// modification time) and the clock factor asked for and applied, so a later
// synchronisation of the same wedding can use the copy again instead of
// writing it anew.
#include <optional>
#include <string>
#include <utility>

#include "core/pytext.h"

namespace align {

// The note of a copy is its full file name followed by this suffix.
inline constexpr const char* NOTE_SUFFIX = ".velmorante.json";
// Two factors closer than this are the same correction.
inline constexpr double REUSE_K_TOL = 3e-6;

// {"origen": absolute normalised path, "tam": size, "fecha": whole seconds of
// the modification time}, following symbolic links. Throws std::system_error
// when the file cannot be examined.
core::json _firma_origen(const std::string& path);

// Writes the note of the copy dst made from src with factor k asked and k_eff
// applied: the source signature, then k, k_eff and the copy's size, on one
// ASCII line. Never throws: without a note the copy only cannot be reused.
void _marcar_copia(const std::string& dst, const std::string& src, double k,
                   double k_eff) noexcept;

// An earlier copy of src in out_dir, named after stem, whose note still names
// the same unchanged source, a factor within REUSE_K_TOL of k and the copy's
// current size: (copy path, the note's k_eff). (none, none) when no note
// matches, and at the first failure of any kind (unreadable source or folder,
// a note that is not a JSON object, a factor that is not a number).
std::pair<std::optional<std::string>, std::optional<double>> _copia_reutilizable(
    const std::string& out_dir, const std::string& stem, const std::string& src, double k);

}  // namespace align
