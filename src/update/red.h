#pragma once
// The updater's HTTP GET: an open response whose body is read whole or in
// blocks, so a package streams through one buffer instead of memory.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/cancel.h"

namespace actualizar {

class Respuesta {
 public:
  virtual ~Respuesta() = default;
  // The final status (2xx for a response `_get` returned).
  virtual long estado() const = 0;
  // A header of the final response (name in any letter case), or none.
  virtual std::optional<std::string> cabecera(const std::string& nombre) const = 0;
  // Up to `n` bytes of the body; empty at its end. A broken transfer, or a
  // wait for data longer than the time limit, throws.
  virtual std::string leer(std::size_t n) = 0;
  // The rest of the body. One longer than `maximo` bytes ends the transfer
  // as soon as it is seen, and throws `demasiado`.
  std::string leer_todo(std::size_t maximo, const std::string& demasiado);
  // Ends the transfer; reading afterwards gives nothing.
  virtual void cerrar() = 0;
};

// `_get`'s failure on a final status outside 200..299. The status is kept so
// that a caller can tell a file the server does not have (404) from the rest.
class ErrorEstado : public std::runtime_error {
 public:
  ErrorEstado(long estado, const std::string& que) : std::runtime_error(que), estado_(estado) {}
  long estado() const noexcept { return estado_; }

 private:
  long estado_;
};

// GET `url` with "User-Agent: Velmorante/<version>" and "Cache-Control:
// no-cache"; certificates verified, redirects followed (to https only); the
// time limit in seconds applies to connecting and to each wait for data,
// `total` to the whole transfer, and below about 1 KB/s the transfer fails.
// Returns once the final response's headers are in; throws a Spanish runtime
// error on no connection, a time-out or a transfer too slow, ErrorEstado on a
// final status outside 200..299, and core::https::Cancelado as soon as
// `cancel` or the thread's stop condition (core::https::AltoScope) is set
// while it waits.
std::unique_ptr<Respuesta> _get(const std::string& url, double timeout = 15, double total = 600,
                                const core::CancelToken* cancel = nullptr);

}  // namespace actualizar
