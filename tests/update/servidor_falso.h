#pragma once
// The update site of the updater's tests: the shared fake server on
// 127.0.0.1 answering fixed answers by request target (404 for any other),
// every request recorded. An answer may be held back (`antes`), sent
// without a length, ending when the connection closes, or never end (sent
// again and again, or left open after the body).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "servidor_http_falso.h"

namespace update_test {

using Peticion = kh_test::PeticionHttp;  // `ruta`: target as sent (path and query)

struct Respuesta {
  int estado = 200;
  std::string cuerpo;
  bool sin_longitud = false;      // no Content-Length: the body ends with the connection
  std::function<void()> antes;    // runs (on the server's thread) before the answer goes out
  bool sin_fin = false;           // the body sent again and again, until the client hangs up
  bool sin_cerrar = false;        // the body sent once, then nothing more until the client hangs up
};

class ServidorFalso {
 public:
  ServidorFalso()
      : rutas_(std::make_shared<Rutas>()),
        srv_([r = rutas_](const kh_test::PeticionHttp& p) { return r->responder(p.ruta); }) {}

  std::string base() const { return srv_.base(); }
  int puerto() const { return srv_.puerto(); }

  void servir(const std::string& ruta, Respuesta r) {
    std::lock_guard<std::mutex> g(rutas_->m);
    rutas_->fijas[ruta] = std::move(r);
  }
  std::vector<Peticion> peticiones() const { return srv_.peticiones(); }
  std::size_t enviados() const { return srv_.enviados(); }

 private:
  struct Rutas {
    std::mutex m;
    std::map<std::string, Respuesta> fijas;
    kh_test::RespuestaHttp responder(const std::string& ruta) {
      Respuesta r{404, "{}"};
      {
        std::lock_guard<std::mutex> g(m);
        auto it = fijas.find(ruta);
        if (it != fijas.end()) r = it->second;
      }
      if (r.antes) r.antes();
      kh_test::RespuestaHttp h;
      h.estado = r.estado;
      h.cuerpo = r.cuerpo;
      h.tipo = "application/octet-stream";
      h.sin_longitud = r.sin_longitud;
      h.sin_fin = r.sin_fin;
      h.sin_cerrar = r.sin_cerrar;
      return h;
    }
  };
  std::shared_ptr<Rutas> rutas_;
  kh_test::ServidorHttpFalso srv_;
};

}  // namespace update_test
