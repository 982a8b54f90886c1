#pragma once
// `transferir`: one HTTP exchange through libcurl for the music services
// (AudD, Spotify, YouTube). Peer and host verification stay on; no redirect
// is followed. The transfer gives way to the cancel (the given token, or the
// thread's, core::https::AltoScope) and is given up when it takes longer
// than its time limit as a whole, or crawls below the speed floor. Each
// caller turns the outcome into its own errors and texts.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/cancel.h"

namespace music {

struct Envio {
  std::string url;
  std::string metodo = "GET";          // "POST" sends `cuerpo`; another verb goes without a body
  std::vector<std::string> cabeceras;  // whole "Name: value" lines
  const std::string* cuerpo = nullptr;  // must outlive the call
  // Seconds for the whole exchange; also the longest wait to connect and the
  // stretch the speed floor is counted over, up to 30 s.
  double timeout = 30.0;
  const core::CancelToken* cancel = nullptr;
  // The longest answer body read, far above any real answer of these
  // services; a longer one ends the transfer as soon as it passes it.
  std::size_t maximo = 8 << 20;
};

struct Recibido {
  enum class Fallo { ninguno, preparar, transferencia, cancelado };
  Fallo fallo = Fallo::ninguno;
  // Why the transfer failed, as the user reads it after "…: " (one of the
  // sentences of core::https); libcurl's own text went to the log.
  std::string motivo;
  long estado = 0;     // the HTTP status
  std::string cuerpo;
  std::map<std::string, std::string> cabeceras;  // of the last answer, names in lower case
};

// Never throws for a failed transfer or an HTTP error status: it says so.
Recibido transferir(const Envio& envio);

}  // namespace music
