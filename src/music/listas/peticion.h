#pragma once
// `_json`: the one routine through which every request of the playlist
// module is sent and its JSON answer read. HTTPS through libcurl, peer and
// host verified against the trust store; no redirect is followed.
//
// No text made here carries the request's address: the YouTube key travels
// in its query.
#include <optional>
#include <string>

#include "music/listas/servicios.h"

namespace listas {

// A prepared request. The caller sets every header, the user agent's too.
struct Peticion {
  std::string url;
  std::string metodo = "GET";  // "GET" or "POST"
  Pares cabeceras;
  std::optional<std::string> cuerpo;  // the body of a POST
};

// Sends req and returns its answer's body read as JSON (the empty object for
// an empty body). `timeout` limits the whole request, seconds. Raises
// ErrorHttp for a status outside 200..299 (with the answer's headers and its
// body as `datos`), ErrorConexion with a Spanish sentence when no answer came,
// Cancelado as soon as the thread's stop condition (core::https::AltoScope)
// is set, and nlohmann's parse error for a success body that is not JSON.
// Never retries.
json _json(const Peticion& req, double timeout = 30.0);

}  // namespace listas
