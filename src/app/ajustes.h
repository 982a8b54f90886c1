#pragma once
// The data folder and the settings store.
//
// "ajustes.json" in the data folder holds one JSON object on one line (", " and
// ": " separators, characters outside ASCII written as they are, no final line
// break), keys in the order of the record. The secrets of `SECRETOS` live in the
// keychain (`llavero`) and the file holds "@llavero" in their place.
//
// Safety rules of the store:
//  - A new secret is never written in clear, and a stored one is never lost. When
//    the keychain does not keep a secret, the rewritten file holds for it what it
//    held before: the placeholder, the empty value, or the value in clear that an
//    earlier version left there. The caller learns which secrets are not in the
//    keychain (`ResultadoAjustes::no_guardados`).
//  - Every write (a change, the tidying read, the reset) runs its read-merge-write
//    under one process-wide mutex and goes through one writer: a unique temporary
//    file (mode 0600, synced) renamed into place.
//  - A call without changes reads the keychain only for the secret keys asked for:
//    `ajuste(k)` runs the keychain tool only when `k` is a secret key.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/pytext.h"

namespace korrelhaven {

using json = core::json;

// ---------------------------------------------------------------- data folder
// $XDG_DATA_HOME/Korrelhaven (an absolute XDG_DATA_HOME only), else
// ~/.local/share/Korrelhaven; created with any missing parent on every call (the
// folder itself with mode 0700). The error of its creation reaches the caller as
// std::filesystem::filesystem_error.
std::string _dir_datos();

// ---------------------------------------------------------------- tables
// Defaults, in order: idioma, carpeta_modo, carpeta_fija, evitar_tarjetas,
// reutilizar_copias, fps_defecto, reloj_defecto, crear_fcpxml, abrir_al_terminar,
// canciones_modo, audd_limite.
const json& AJUSTES_DEFECTO();
// Allowed values of idioma, carpeta_modo, fps_defecto and canciones_modo, in order.
const json& AJUSTES_VALORES();
// "audd_clave", "youtube_clave", "spotify_refresh", in the order they are handled.
const std::vector<std::string>& SECRETOS();
bool es_secreto(const std::string& k);
inline constexpr const char* LLAVERO = "@llavero";
inline constexpr const char* AJUSTES_ARCHIVO = "ajustes.json";

// ---------------------------------------------------------------- keychain seam
struct Llavero {
  std::function<bool()> disponible;
  std::function<bool(const std::string&, const std::string&)> guardar;
  std::function<std::optional<std::string>(const std::string&)> leer;
  std::function<void(const std::string&)> borrar;
  // The real one, module `llavero`.
  static Llavero sistema();
};

struct ResultadoAjustes {
  json ajustes = json::object();  // the record, secrets in clear
  // Secret keys with a value that is not in the keychain after the call: the
  // keychain refused it, or (keychain unavailable) an earlier version's value in
  // clear was left in the file. In `SECRETOS` order.
  std::vector<std::string> no_guardados;
};

// The store over one data folder and one keychain. The process uses one
// (`almacen()`); tests make their own over a temporary folder and a fake keychain.
class AlmacenAjustes {
 public:
  AlmacenAjustes(std::function<std::string()> dir_datos, Llavero llavero);

  // `_ajustes(update)`: with a non-empty object, merges it, keeps secrets in the
  // keychain and rewrites the file; without one, reads (moving earlier-version
  // secrets into the keychain when it is available). Returns the record with every
  // secret read back. The data folder's creation error reaches the caller.
  ResultadoAjustes ajustes(const json& update = nullptr);
  // `ajuste(k)`: the stored value, or the default when absent or null (null when
  // `k` has no default). Reads the keychain only when `k` is a secret key.
  json ajuste(const std::string& k);
  // Puts every preference (the keys of `AJUSTES_DEFECTO`) back to its default:
  // the file keeps only the other keys. Keychain items are left as they are; a
  // secret in clear moves into the keychain when it can, else stays where it was.
  // Returns the kept record (placeholders as stored). A file that cannot be
  // written is an error (std::runtime_error).
  ResultadoAjustes restablecer();

  std::string ruta() const;

 private:
  std::function<std::string()> dir_;
  Llavero ll_;
};

// The process-wide store (the real data folder and keychain).
AlmacenAjustes& almacen();
// Replaces the process-wide store's data folder and keychain; for tests. Passing
// nothing restores the real ones.
void usar_almacen(std::optional<AlmacenAjustes> a);

// Shorthands on the process-wide store.
inline json _ajustes(const json& update = nullptr) { return almacen().ajustes(update).ajustes; }
inline json ajuste(const std::string& k) { return almacen().ajuste(k); }
// Stores what a tool keeps on its way (a music folder, a search budget, a
// renewed permission): a file that cannot be written must not stop the work, so
// the failure only goes to the log.
void ajustes_si_se_puede(const json& cambios);


// Reads and parses "ajustes.json": an empty object when the file is missing,
// unreadable, not UTF-8, starts with a byte-order mark, is not JSON, or holds a
// JSON value that is not an object.
json leer_archivo_ajustes(const std::string& ruta);
// The file's text for a record: json.dumps(record, ensure_ascii=False).
std::string texto_ajustes(const json& record);

}  // namespace korrelhaven
