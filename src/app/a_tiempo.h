#pragma once
// Work that may touch a disk that stopped answering (a network or FUSE share
// whose server went away). A thread caught there waits in the kernel where
// no cancel, signal or exit reaches it, so such work runs on a thread of its
// own that the caller waits for only so long: a thread that never comes back
// is left behind and holds nothing but itself.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/a_tiempo.h"
#include "core/reasons.h"

namespace korrelhaven {

// What the user reads about a file that does not answer, naming it.
inline std::string motivo_sin_respuesta(const std::string& path) {
  return core::motivo_de_archivo(path, "El disco o la carpeta compartida donde está ha dejado de responder.");
}

// How long a look at a file the user chose (whether it exists) may take
// before the file counts as not answering.
inline constexpr double ESPERA_DISCO_S = 5.0;

// The type of what `path` names (S_IFREG, S_IFDIR…; 0 when nothing is
// there, links followed), or none when its disk did not answer in time.
inline std::optional<mode_t> tipo_a_tiempo(const std::string& path, double limite_s = ESPERA_DISCO_S) {
  if (path.empty()) return mode_t{0};
  return core::a_tiempo(
      [path] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<mode_t>(st.st_mode & S_IFMT) : mode_t{0};
      },
      limite_s);
}

}  // namespace korrelhaven
