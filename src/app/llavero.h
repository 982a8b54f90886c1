#pragma once
// Module `llavero`: the user's service keys kept out of the settings
// file, one Secret Service item per secret, reached through `secret-tool`
// (libsecret-tools) in place of macOS's "/usr/bin/security".
//
// Item: attributes service = "Velmorante", account = the settings key; label
// "Velmorante (<key>)"; data "h:" + lower-case hexadecimal of the value's UTF-8
// bytes. The secret travels only on the tool's standard input, never in an argv;
// each run has a 15-second limit. The four operations never throw and print
// nothing.
#include <optional>
#include <string>
#include <vector>

namespace llavero {

inline constexpr const char* SERVICIO = "Velmorante";
inline constexpr const char* LLAVERO = "@llavero";  // placeholder in "ajustes.json"
inline constexpr double LIMITE_S = 15.0;

// True when `secret-tool` is on PATH and a Secret Service answers on the session
// bus (a lookup of an absent item ends with status 1 and no complaint). Never throws.
bool disponible();

// Empty `valor`: deletes the item and returns true. Otherwise stores the text and
// returns true only when reading it back gives exactly `valor`.
bool guardar(const std::string& nombre, const std::string& valor);
// Python's `None` value (as from JSON null) counts as empty.
bool guardar(const std::string& nombre, const std::optional<std::string>& valor);
inline bool guardar(const std::string& nombre, const char* valor) {
  return guardar(nombre, std::string(valor ? valor : ""));
}

// The stored text, or none (no item, unreadable data, no keychain, any failure).
std::optional<std::string> leer(const std::string& nombre);

// Deletes the item; does nothing when there is none or on any failure.
void borrar(const std::string& nombre);

// ---- the rules, exposed for tests
// "h:" + lower-case hex of the UTF-8 bytes.
std::string codificar(const std::string& valor);
// Decodes the tool's standard output: bytes that are not valid UTF-8 become
// U+FFFD, every trailing line feed is removed (a carriage return stays); "h:" +
// hexadecimal (either case, even digit count, valid UTF-8) gives the text, any
// other "h:" data none; data without the prefix is returned as it is.
std::optional<std::string> decodificar(const std::string& salida);

// The argv of each operation (the secret never appears in them).
std::vector<std::string> argv_guardar(const std::string& herramienta, const std::string& nombre);
std::vector<std::string> argv_leer(const std::string& herramienta, const std::string& nombre);
std::vector<std::string> argv_borrar(const std::string& herramienta, const std::string& nombre);

}  // namespace llavero
