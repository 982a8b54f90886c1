#include "core/reasons.h"

#include <cerrno>

#include "core/paths.h"

namespace core {

const char* motivo_errno(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return MOTIVO_SIN_ESPACIO;
    case EACCES:
    case EPERM:
    case EROFS:
      return MOTIVO_SIN_PERMISO;
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENXIO:
    case ENODEV:
      return MOTIVO_NO_ESTA;
    case EFBIG:
    case EOVERFLOW:
      return MOTIVO_GRANDE;
    case ENOMEM:
      return MOTIVO_MEMORIA;
    case ETIMEDOUT:
      return MOTIVO_NO_RESPONDE;
    default:
      return MOTIVO_GENERAL;
  }
}

std::string motivo_de_archivo(const std::string& path, const std::string& motivo) {
  const std::string nombre = basename(path);
  if (nombre.empty() || motivo.empty()) return motivo;
  std::string m = motivo;
  // Every sentence of the table starts with an ASCII capital.
  if (m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return nombre + ": " + m;
}

}  // namespace core
