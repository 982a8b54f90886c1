#include "core/reasons.h"

#include <cerrno>

#include "core/paths.h"

namespace core {

namespace {
std::string en_minuscula(std::string m) {
  // Every sentence of the table starts with an ASCII capital.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}
}  // namespace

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
  return nombre + ": " + en_minuscula(motivo);
}

std::string texto_del_sistema(int e, const std::string& que) { return que + ": " + en_minuscula(motivo_errno(e)); }

FalloDelSistema::FalloDelSistema(int e, const std::string& que)
    : std::system_error(e, std::generic_category(), que), texto_(texto_del_sistema(e, que)) {}

}  // namespace core
