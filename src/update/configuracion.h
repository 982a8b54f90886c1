#pragma once
// The updater's configuration: the values fixed when the program is built
// (CMake cache variables KH_UPDATE_SERVIDOR, KH_UPDATE_CLAVE,
// KH_UPDATE_PREFIJO, KH_SITIO_WEB, KH_EDICION) and the seams through which
// the application and the tests change them. Set it before any update work
// starts (at start-up, or at the top of a test); it is read without a lock.
#include <optional>
#include <string>

namespace actualizar {

struct Configuracion {
  // The update server's base address, without a trailing "/" (permiso::SERVIDOR).
  std::string servidor;
  // The 32-byte Ed25519 key the signed update list is verified with
  // (permiso::CLAVE_PUBLICA); empty when the build carries none.
  std::string clave_publica;
  // Trusted package prefix: an https address of the maker's site ending in
  // "/". A signed list whose package lies elsewhere is refused.
  std::string prefijo_paquetes;
  // The maker's web site (no trailing "/"): the download page and the manual.
  std::string sitio_web;
  // The build configuration's `edicion` (the update channel); none when not given.
  std::optional<std::string> edicion;
  // Test seam: the platform identifier in place of this build's own, so the
  // updater's code can run where it would stay inert ("mac_x86_64").
  std::optional<std::string> plataforma;
};

// The process's configuration, filled from the build-time values on first use.
Configuracion& configuracion();
// The build-time values alone.
Configuracion configuracion_compilada();

}  // namespace actualizar
