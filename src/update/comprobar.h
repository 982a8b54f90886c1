#pragma once
// The update check: fetches the signed update list, verifies its Ed25519
// signature and its fields, and tells whether a newer version is published
// for this build's channel and platform. Nothing is downloaded here.
#include <cstddef>
#include <optional>
#include <string>

#include "core/pytext.h"

namespace actualizar {

using json = core::json;

inline constexpr const char* FIRMA_NO_VALIDA = "la lista de versiones no lleva una firma válida (no se instala nada)";
inline constexpr const char* NO_ES_PARA_ESTE = "la lista de versiones no es para este programa (no se instala nada)";
// Said instead of a result when no check is made: the page must not claim
// that the version in use is the latest.
inline constexpr const char* NO_SE_OFRECEN = "Velmorante no ofrece actualizaciones para este sistema.";
inline constexpr const char* NO_BUSCA = "Esta edición de Velmorante no busca actualizaciones.";
// The largest answer the list is read from, far above any real list.
inline constexpr std::size_t MAX_LISTA = 1 << 20;
inline constexpr const char* LISTA_DEMASIADO_GRANDE =
    "la respuesta del servidor de actualizaciones pasa de 1 MiB: no es una lista de versiones (no se instala nada)";

// The verified signed body for channel `ed` and platform `plat`, read from
// the update server; none when the answer says `ninguna`. A failed check
// throws ErrorActualizar; other failures (network, format) pass on.
std::optional<json> _firmada(const std::string& ed, const std::string& plat, double timeout);
// The same, from the answer at `url` (the server's or the test base's).
std::optional<json> _firmada_en(const std::string& url, const std::string& ed, const std::string& plat,
                                double timeout);

// UpdateInfo: {hay, actual, edicion, plataforma} and then either `error`, or
// with a newer version {version, notas, bytes, archivo, url, sha256,
// puede_instalar}, or, when nothing is checked (edition "personal", a
// platform without updates), `aviso`: NO_BUSCA or NO_SE_OFRECEN. Never throws: a failure is reported in `error`. While
// "VELMORANTE_ACTUALIZACIONES" is set the list is read from the test base's
// "<base>/<channel>/<platform>/manifiesto.json".
json comprobar(double timeout = 10);

}  // namespace actualizar
