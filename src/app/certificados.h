#pragma once
// Module `certificados`: where HTTPS trust comes from, settled once
// at start-up, before any connection is opened.
//
// On Linux the TLS layer is libcurl over OpenSSL. In order:
//  1. "sistema": the system trust store that libcurl and OpenSSL use by default
//     (Debian: /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs), used when it
//     holds certificates. Nothing needs changing for it.
//  2. "incluidos": the CA bundle shipped beside the program (`HERE`/cacert.pem),
//     used when the system store is missing or empty; every HTTPS request of the
//     program then verifies against that bundle only.
//  3. "sin_cambios": neither; the libraries' defaults stay (and requests will fail
//     to verify).
//
// Every HTTPS transfer of the program gets the decision's `aplicar(curl)` on
// its easy handle: `inicializar` hands the decision to core::https, where
// every client's handle is made. It only chooses the CA file; it never turns verification off: peer and
// host verification stay on (they are libcurl's defaults and are set again here).
#include <functional>
#include <string>
#include <utility>

typedef void CURL;

namespace certificados {

inline constexpr const char* MODO_SISTEMA = "sistema";
inline constexpr const char* MODO_INCLUIDOS = "incluidos";
inline constexpr const char* MODO_SIN_CAMBIOS = "sin_cambios";
inline constexpr const char* NOMBRE_PAQUETE = "cacert.pem";

// The platform operations the set-up uses; the test seam replaces them (for
// instance to hide the system store).
struct Plataforma {
  // True when the system trust store can be used (it holds at least one CA).
  // May throw: an error counts as "cannot".
  std::function<bool()> sistema;
  // Path of the shipped CA bundle. May throw.
  std::function<std::string()> ruta_paquete;
  // Number of CA certificates in the TLS layer's own default store. May throw.
  std::function<long()> contar_defecto;

  static Plataforma real();
};

// One trust decision. The process has one (`proceso()`); tests make their own.
class Confianza {
 public:
  // `_activar`: chooses and installs the trust source; sets `modo`. Never throws.
  void activar(const Plataforma& p);
  // (ok, detalle): (true, "certificados del sistema"), (true, "certificados
  // incluidos en la app"), or (n > 0, "<n> certificados del almacén propio de
  // OpenSSL") counting the default store. Never throws.
  std::pair<bool, std::string> comprobar() const;
  // Sets the CA file of a libcurl handle for the mode in force (the bundle in
  // "incluidos" mode) and keeps peer and host verification on. Never throws.
  void aplicar(CURL* curl) const;

  const std::string& modo() const { return modo_; }
  // The bundle in force ("" unless the mode is "incluidos").
  const std::string& paquete() const { return paquete_; }

 private:
  std::string modo_ = MODO_SIN_CAMBIOS;
  std::string paquete_;
  std::function<long()> contar_;
};

// Makes `c` the decision that every new libcurl handle of the program gets
// (core::https); a copy is kept.
void usar(const Confianza& c);

// The process-wide decision. `inicializar()` runs `activar(Plataforma::real())`
// and `usar` of it once (later calls do nothing); start-up calls it before any
// thread exists.
void inicializar();
const Confianza& proceso();

// Shorthands on the process-wide decision.
inline std::pair<bool, std::string> comprobar() { return proceso().comprobar(); }
inline const std::string& MODO() { return proceso().modo(); }

// Counts the X509 certificates a PEM file holds (0 when it cannot be read).
long contar_pem(const std::string& path);

}  // namespace certificados
