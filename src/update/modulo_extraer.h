#pragma once
// Unpacking the AI module's package (a gzip tar archive) without letting any
// entry leave the folder it is unpacked into.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/cancel.h"

namespace ia_modulo {

// The installer's own error: a short lower-case Spanish sentence.
struct ErrorModulo : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* NO_VALIDO = "el módulo descargado no es válido";

// os.path.realpath without strict: symbolic links of the components that
// exist are resolved, "." and ".." folded, the rest taken as written. None
// for a loop of links. `path` must be absolute.
std::optional<std::string> _real(const std::string& path);

// Unpacks the archive file `paquete` into the existing folder `destino`,
// entry by entry as a stream. Every entry's path, and every link's
// destination (a symbolic link's against its own folder, a hard link's
// against the folder unpacked into), resolved against the disk as it stands
// (links made by earlier entries count), must stay inside the folder; a link
// to the folder itself is refused too. Once every entry is in, each symbolic
// link of the tree is resolved again and must still lead inside (a later
// entry may have made a name its text passes through a link). Devices, FIFOs
// and the like are skipped. Permission bits are masked by 0755. Progress is
// the share of the compressed file read so far. Throws ErrorModulo NO_VALIDO for an entry that
// leaves, ErrorModulo "cancelado" when `cancel` is set before an entry, and
// the archive's or the disk's error otherwise.
void _extraer(const std::string& paquete, const std::string& destino,
              const std::function<void(double)>& progreso = {}, const core::CancelToken* cancel = nullptr);

}  // namespace ia_modulo
