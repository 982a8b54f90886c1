#pragma once
// `transferir`: one HTTP exchange through libcurl for the music services
// (AudD, Spotify, YouTube). Peer and host verification stay on; no redirect
// is followed. The time limit holds for connecting and for every wait for
// data: a transfer that stalls that long is given up. Each caller turns the
// outcome into its own errors and texts.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace music {

struct Envio {
  std::string url;
  std::string metodo = "GET";          // "POST" sends `cuerpo`; another verb goes without a body
  std::vector<std::string> cabeceras;  // whole "Name: value" lines
  const std::string* cuerpo = nullptr;  // must outlive the call
  double timeout = 30.0;               // seconds
  std::function<void(void*)> confianza;  // more trust set-up over the program's (core::https), when set
  // The longest answer body read, far above any real answer of these
  // services; a longer one ends the transfer as soon as it passes it.
  std::size_t maximo = 8 << 20;
};

struct Recibido {
  enum class Fallo { ninguno, preparar, transferencia };
  Fallo fallo = Fallo::ninguno;
  std::string motivo;  // why the transfer failed: libcurl's text, or the time-out text
  long estado = 0;     // the HTTP status
  std::string cuerpo;
  std::map<std::string, std::string> cabeceras;  // of the last answer, names in lower case
};

// Never throws for a failed transfer or an HTTP error status: it says so.
Recibido transferir(const Envio& envio);

}  // namespace music
