#pragma once
// AI jobs in the AI module's helper process. The module's interpreter runs a
// short program of ours (`_AYUDANTE`) that imports the module's copy of the AI
// code, runs one job and talks back on its standard output, one line each:
//   "P %.4f %s"  progress (fraction, message), flushed at once;
//   "R <json>"   the job's result, the last line, only on success.
// Anything else is free text. The process lives for one job, in a process
// group of its own, and a cancel kills the whole group.
#include <optional>
#include <string>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "core/cancel.h"
#include "core/pytext.h"

namespace separacion {

using json = core::json;

// The helper program's text, run as "-c" by the module's interpreter with the
// code folder and the HelperArgs text as its two arguments.
extern const char* const _AYUDANTE;

// The HelperArgs text: {"_fn", "src", "carpeta", "originales" (sorted by code
// point), "trozo_s", "solape_s"} and then the members of `extra` (a key equal
// to one of those replaces its value); every non-ASCII character escaped,
// ", " and ": " as separators, numbers in the caller's form.
std::string _args_ayudante(const std::string& fn, const std::string& src, const std::string& carpeta,
                           const std::optional<std::vector<std::string>>& originales, const json& trozo_s,
                           const json& solape_s, const json& extra = nullptr);

// Runs job `fn` ("separar", "valorar", "tempo", "pelicula") in the helper
// process and returns the result read from its last "R" line. Progress lines
// go to `progreso` exactly as written (a line whose fraction is not a number,
// or that the callback refuses with std::invalid_argument, is ignored).
// Throws mejoras::Cancelado when `cancel` is set (the process group is
// killed within 0.3 s); std::runtime_error "la separación ha fallado[: last
// line of the error output]" when the process ends without a result line,
// whatever its exit status; std::runtime_error when no module is installed
// (before any process starts); the JSON reader's error for a result line that
// is not JSON. A separation's helper is given, as its folder, a work folder
// of this process's own inside `carpeta`'s hidden work folder
// (CARPETA_TRABAJO): the finished stems it names in its result ("voces",
// "musica") are moved from there into `carpeta` under free names (the result
// names them there), and the work folder goes whichever way the job ends.
json _separar_externo(const std::string& src, const std::string& carpeta,
                      const std::optional<std::vector<std::string>>& originales, const mejoras::Progreso& progreso,
                      const core::CancelToken* cancel, const json& trozo_s, const json& solape_s,
                      const std::string& fn = "separar", const json& extra = nullptr);

// The longest wait for a line of the helper (0.3 s).
inline constexpr double ESPERA_LINEA_S = 0.3;

}  // namespace separacion
