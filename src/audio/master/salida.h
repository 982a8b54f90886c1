#pragma once
// Names of the mastering outputs and the container of the film copy.
#include <set>
#include <string>
#include <utility>

#include "media/output_names.h"

namespace master {

inline constexpr const char* SUFIJO_AUDIO = media::output_suffix::MASTERED_SOUND;
inline constexpr const char* SUFIJO_VIDEO = media::output_suffix::MASTERED_FILM;

// "<carpeta>/<stem> - <sufijo><ext>", then "... 2<ext>", "... 3<ext>", ...:
// the first whose name holds nothing in the file system and whose absolute,
// normalised path is not among `originales`. stem: the file name of src
// without its last extension. Creates nothing.
std::string nombre_salida(const std::string& carpeta, const std::string& src, const std::string& sufijo,
                          const std::string& ext, const std::set<std::string>& originales);

// (".mov", "mov") when src's last extension is ".mov" in any letter case,
// else (".mp4", "mp4").
std::pair<std::string, std::string> _contenedor(const std::string& src);

}  // namespace master
