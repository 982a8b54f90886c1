#pragma once
// Results folders and safe names, on Linux.
//
// Memory cards: a path lies on a card when it is on a removable volume of the
// mount table (platform::volume_of: "/media/<user>/X", "/media/X",
// "/run/media/<user>/X", "/mnt/X", "/Volumes/X") whose root holds a camera folder
// or a recorder entry among fewer than 25 names, or whose device is an SD card
// (mmcblk) or removable (sysfs flag), the device test limited to 5 s.
//
// Safety: `safe_name` also turns control characters
// (U+0000-U+001F, U+007F-U+009F) and bytes that are not UTF-8 into "-" (runs of
// them, mixed with the forbidden characters, become one "-"), and caps the name at
// `SAFE_NAME_MAX_BYTES` UTF-8 bytes (after the 80-character cut, at a character
// boundary) so that every output file name built from it ("N - Velmorante
// (suffix).fcpxml.parcial", "N - audio corregido Velmorante", ...) stays under
// 255 bytes.
#include <memory>
#include <optional>
#include <string>

#include "core/pytext.h"
#include "platform/mounts.h"

namespace korrelhaven {

inline constexpr std::size_t SAFE_NAME_MAX_CHARS = 80;
inline constexpr std::size_t SAFE_NAME_MAX_BYTES = 150;
inline constexpr double TARJETA_LIMITE_S = 5.0;

// What `es_tarjeta` looks at; tests inject a fake table, devices and root prefix.
struct EntornoTarjetas {
  std::shared_ptr<const platform::MountTable> tabla;
  std::shared_ptr<const platform::BlockDevices> dispositivos;
  std::string raiz;  // prefix that stands for "/" in the volume shapes ("" in the program)
  static EntornoTarjetas sistema();
};
// Replaces the process-wide card environment (tests); none restores the real one.
void usar_entorno_tarjetas(std::optional<EntornoTarjetas> e);
EntornoTarjetas entorno_tarjetas();

// The folder for new files (the task's chosen folder, the settings' rule, the
// reserve folder); exists when it returns. Reads this
// thread's `_DEST.d` and the settings. Throws std::filesystem::filesystem_error
// when the folder cannot be created.
std::string dir_resultados(const std::string& junto_a, const std::optional<std::string>& nombre = std::nullopt);

// Absolute path of `d` ("~" expanded, made absolute) when it names an existing
// folder the process may write to; "" otherwise (also for null, "" and any value
// that Python counts as false). Never throws.
std::string _destino_valido(const core::json& d);
std::string _destino_valido(const std::string& d);
inline std::string _destino_valido(const char* d) { return _destino_valido(std::string(d ? d : "")); }

// True when `path` lies on a camera or recorder memory card. Never throws.
bool es_tarjeta(const std::string& path);
bool es_tarjeta(const std::string& path, const EntornoTarjetas& entorno);

// The reserve folder: "Velmorante" in the XDG videos folder (~/Videos, or
// XDG_VIDEOS_DIR of user-dirs.dirs) when it exists, else in ~/Desktop when it
// exists, else in the home folder. Not created here.
std::string carpeta_por_defecto();

// `name` cleaned for use as a file or folder name ("Boda" when nothing is left).
std::string safe_name(const std::optional<std::string>& name);
inline std::string safe_name(const char* name) {
  return safe_name(name ? std::optional<std::string>(name) : std::nullopt);
}
inline std::string safe_name(const std::string& name) { return safe_name(std::optional<std::string>(name)); }

// The operating system's write-access test for the current user (access(W_OK)):
// false for a missing path and on a read-only mount, also for root.
bool escribible(const std::string& path);

}  // namespace korrelhaven
