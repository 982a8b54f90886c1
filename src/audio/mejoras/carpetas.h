#pragma once
// The folders the sound tools write into: the output folder and the hidden
// work folder inside it, and the names of a job's work files there.
#include <string>

#include "core/work_dirs.h"

namespace mejoras {

// mkdir -p; an existing folder is fine. std::system_error
// "no se pudo crear la carpeta <ruta>" when a part cannot be made or the
// path is not a folder. Kept for as long as the job uses the folder: then
// those it made go if the job left them empty (core::ResultFolder).
[[nodiscard]] core::ResultFolder crear_carpetas(const std::string& dir);

// "<pid>_<ms>": the prefix of one job's work files, so that jobs sharing a
// work folder never take each other's files.
std::string sello_trabajo();

}  // namespace mejoras
