#pragma once
// The AI module's installer: the signed manifest of this platform's module,
// the package downloaded and proved against the manifest's SHA-256, unpacked
// into "nuevo" without letting any entry leave it, marked, tested with the
// module's own interpreter, and only then swapped in for "actual".
//
// Nothing downloaded is trusted before the manifest's Ed25519 signature has
// passed (the same verifier and key as the update list): the manifest file
// "ia-<platform>.json" is {"firmado": "<body>.<signature>"}, both parts in
// base64url and the signature over the body part's characters as received.
#include <functional>
#include <string>
#include <utility>

#include "core/cancel.h"
#include "core/pytext.h"
#include "update/modulo_extraer.h"
#include "update/modulo_ia.h"

namespace ia_modulo {

using Progreso = std::function<void(double, const std::string&)>;

// The module file download source: writes the module file `nombre` at
// `ruta` (through `ruta` + ".descargando" while it works), reporting the
// share fetched; throws with a sentence when it cannot.
using FuenteModulo =
    std::function<void(const std::string& nombre, const std::string& ruta, const std::function<void(double)>& progreso)>;
// The seams of the installer; tests replace them.
struct Ganchos {
  FuenteModulo fuente;                                  // empty: descargar_modulo
  std::function<long long(const std::string&)> libre;   // free bytes for the user; empty: core::free_bytes
  std::function<void(const std::string& nuevo)> quitar_cuarentena;  // empty: "xattr" on macOS only
  std::function<int(const std::string&, const std::string&)> renombrar;  // empty: rename(2)
};
Ganchos& ganchos();

// The download source over HTTP(S) from configuracion().origen. With
// `maximo` (bytes), a longer answer is refused with ErrorModulo as soon as
// that is known, before anything more is read.
void descargar_modulo(const std::string& nombre, const std::string& ruta, const std::function<void(double)>& progreso,
                      long long maximo = -1);

inline constexpr const char* FIRMA_NO_VALIDA = "el módulo de IA no lleva una firma válida (no se instala nada)";
inline constexpr const char* SIN_DATOS = "el servidor no ha dado los datos del módulo";
inline constexpr const char* SIN_MODULO = "todavía no hay un módulo de IA que instalar en este sistema";
inline constexpr const char* HUELLA_DISTINTA = "la descarga no coincide con la huella publicada (no se instala nada)";
inline constexpr long long RESERVA = 209'715'200;  // 200 MiB beyond the module's own size
// The largest manifest read, far above any real one.
inline constexpr long long MAX_MANIFIESTO = 1 << 20;

// Installs the module and returns its version. Progress from 0.0 "Buscando el
// módulo de IA…" to 1.0 "Módulo de IA instalado". Throws ErrorModulo, or the
// error of a step it calls. A failure before the swap leaves "actual" as it
// was; a failed swap puts the working module back.
long long instalar(const Progreso& progreso = {}, const core::CancelToken* cancel = nullptr);

// The verified manifest of this platform, checked usable ("archivo" a plain
// file name, "sha256" given) and meant for this install: a `plataforma` it
// names is this platform's, and its version is not older than the installed
// module's. Otherwise throws ErrorModulo.
json _manifiesto();
// SHA-256 of a file in 1-MiB blocks, lower-case hexadecimal.
std::string _sha256(const std::string& path);
// The import test of the module tree `base`: (ok, detail).
std::pair<bool, std::string> _probar(const std::string& base);
// Its time limit in seconds (300); a seam for tests.
double& _limite_probar();

// The download message and fraction for a share f of a package of `bytes`.
std::pair<double, std::string> _progreso_descarga(long long bytes, double f);

}  // namespace ia_modulo
