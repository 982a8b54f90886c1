#pragma once
// The error types of the playlist module.
#include <map>
#include <stdexcept>
#include <string>

#include "core/cancel.h"
#include "core/pytext.h"

namespace listas {

// The job's cancel token was found set. Raised with empty text: the tool slot
// words the message ("Cancelado."), not the playlist module.
class Cancelado : public core::Cancelacion {};

// The service cannot be used with the user's current playlist settings: a
// setting is missing or malformed, the service refuses a stored permission or
// key, or the key's daily quota is used up. Its text is a Spanish sentence
// that tells the user what to do; the page shows it as the job's error.
class FaltaAjuste : public std::runtime_error {
 public:
  explicit FaltaAjuste(const std::string& msg) : std::runtime_error(msg) {}
};

// A service answered with an error status. `datos` is the answer's body read
// as JSON (an empty body counts as "{}"), or the empty object when the body is
// not JSON. The text names the status only: never the address, which may
// carry a key in its query.
class ErrorHttp : public std::runtime_error {
 public:
  ErrorHttp(int estado, std::map<std::string, std::string> cabeceras, core::json datos)
      : std::runtime_error("HTTP Error " + std::to_string(estado)),
        estado(estado),
        cabeceras(std::move(cabeceras)),
        datos(std::move(datos)) {}

  // The first value of a header of the answer ("" when absent); names are
  // compared without regard to case.
  std::string cabecera(const std::string& nombre) const;
  bool tiene_cabecera(const std::string& nombre) const;

  int estado;
  std::map<std::string, std::string> cabeceras;  // names in lower case
  core::json datos;
};

// A request that got no answer: no connection, a failed TLS handshake, the
// time limit. Its text names the host, never the whole address.
class ErrorConexion : public std::runtime_error {
 public:
  explicit ErrorConexion(const std::string& msg) : std::runtime_error(msg) {}
};

}  // namespace listas
