#pragma once
// Every HTTPS transfer of the program starts from a libcurl handle made here,
// so the program's trust decision (where the CA certificates come from, made
// once at start-up) reaches each client without the client having to know of
// it. Every transfer is also watched from here (`Vigilancia`): it gives way to
// the job's cancel, fails when it crawls or takes too long, and its failure
// is told in one of the sentences below. The clients set everything else on
// the handle.
#include <functional>
#include <stdexcept>
#include <string>

#include "core/cancel.h"

typedef void CURL;

namespace core::https {

// The trust decision, as what it does to a fresh handle. The application sets
// it once at start-up, before any transfer; unset, libcurl's own store is used.
using Confianza = std::function<void(CURL*)>;
void fijar_confianza(Confianza confianza);

// A new libcurl easy handle (libcurl's global set-up done once first) with the
// trust decision applied and peer and host verification on; nullptr when
// libcurl cannot make one. The caller frees it with curl_easy_cleanup.
CURL* nueva();

// Why a transfer failed, as the user reads it after "…: ". libcurl's own
// words go to the log only.
inline constexpr const char* RED_SIN_CONEXION = "no se puede conectar con el servicio";
inline constexpr const char* RED_SIN_NOMBRE = "no se encuentra el servicio (comprueba la conexión a Internet)";
inline constexpr const char* RED_NO_RESPONDE = "el servicio no responde";
inline constexpr const char* RED_LENTA = "la conexión es demasiado lenta";
inline constexpr const char* RED_CERTIFICADO = "el servicio presenta un certificado que no es de confianza";
inline constexpr const char* RED_DEMASIADO = "la respuesta es demasiado grande";
inline constexpr const char* RED_CORTADA = "la conexión se ha cortado";
inline constexpr const char* RED_GENERAL = "ha fallado la conexión con el servicio";

// The sentence for a libcurl result code other than CURLE_OK. A time-out
// counts as a service that does not answer; a transfer given up by its
// watcher knows better (Vigilancia::motivo).
const char* motivo_curl(int codigo);

// How long a transfer may take. A transfer fails when it moves fewer than
// `minimo_bps` bytes a second, counted over each stretch of `lento_s`
// seconds, or when the whole of it takes longer than `total_s`.
struct Plazos {
  double conectar_s = 30.0;
  double lento_s = 30.0;
  long minimo_bps = 1024;
  double total_s = 300.0;
};

// A transfer given up because its job was cancelled. Its text is empty: the
// tool slot words the message ("Cancelado.").
class Cancelado : public core::Cancelacion {};

// The stop condition that transfers made on this thread honour besides their
// own token (a job's cancellation), for the life of the scope; scopes nest.
// It stays on this thread: work handed to other threads takes the token.
class AltoScope {
 public:
  explicit AltoScope(std::function<bool()> alto);
  ~AltoScope();
  AltoScope(const AltoScope&) = delete;
  AltoScope& operator=(const AltoScope&) = delete;

 private:
  std::function<bool()> previo_;
};

// The host of an address, with its port when one is written, for the log and
// for the texts the user reads: never the credentials, path or query, which
// may carry a secret. Empty when the address cannot be read.
std::string anfitrion(const std::string& url);

// Watches the transfers of a handle while it lives: sets the connect limit
// and the error buffer on it and takes its progress callback, which ends the
// transfer (CURLE_ABORTED_BY_CALLBACK) as soon as `cancel` or the stop
// condition of the thread that made the watcher is set, or the speed floor
// or the whole-request limit of `plazos` is passed. It must outlive the
// transfer, and the handle must outlive it: going, it takes back all it set
// on the handle, so a later transfer never reaches it.
class Vigilancia {
 public:
  Vigilancia(CURL* h, const Plazos& plazos, const CancelToken* cancel = nullptr);
  ~Vigilancia();
  Vigilancia(const Vigilancia&) = delete;
  Vigilancia& operator=(const Vigilancia&) = delete;

  // The transfer ended because the job was cancelled.
  bool cancelada() const { return cancelada_; }
  // The sentence for the transfer's failed result; writes libcurl's own text
  // to the log as "<quien>: …" (`quien` must hold no secret: see anfitrion).
  std::string motivo(int codigo, const std::string& quien) const;

 private:
  friend struct Avance;  // libcurl's progress callback (https.cpp)
  // Bytes so far; non-zero ends the transfer.
  int avanzar(long long dlnow, long long ultotal, long long ulnow);

  CURL* h_;
  Plazos plazos_;
  const CancelToken* cancel_;
  std::function<bool()> alto_;
  double inicio_ = 0.0;        // seconds on the steady clock
  double tramo_ = 0.0;         // start of the stretch the speed floor is counted over
  long long movidos_ = 0;      // bytes moved either way at its start
  long long respuesta_ = 0;    // answer bytes (headers included) at its start
  bool cancelada_ = false;
  const char* vencida_ = nullptr;  // the sentence of a limit that ended the transfer
  char error_[256] = {0};
};

}  // namespace core::https
