#include "music/listas/peticion.h"

#include <map>

#include "core/https.h"
#include "music/listas/errores.h"
#include "music/transferencia.h"

namespace listas {

namespace {

std::string minusculas(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The error body read as JSON: "{}" for an empty one, the empty object for
// one that is not JSON.
json datos_de(const std::string& cuerpo) {
  if (cuerpo.empty()) return json::object();
  try {
    return json::parse(cuerpo);
  } catch (const std::exception&) {
    return json::object();
  }
}

}  // namespace

std::string ErrorHttp::cabecera(const std::string& nombre) const {
  auto it = cabeceras.find(minusculas(nombre));
  return it == cabeceras.end() ? "" : it->second;
}

bool ErrorHttp::tiene_cabecera(const std::string& nombre) const {
  return cabeceras.count(minusculas(nombre)) > 0;
}

json _json(const Peticion& req, double timeout) {
  music::Envio envio;
  envio.url = req.url;
  envio.metodo = req.metodo;
  for (const auto& [k, v] : req.cabeceras) envio.cabeceras.push_back(k + ": " + v);
  if (req.cuerpo) envio.cuerpo = &*req.cuerpo;
  envio.timeout = timeout;
  music::Recibido r = music::transferir(envio);
  if (r.fallo == music::Recibido::Fallo::cancelado) throw Cancelado();
  if (r.fallo == music::Recibido::Fallo::preparar)
    throw ErrorConexion("no se pudo preparar la conexión con " + core::https::anfitrion(req.url));
  if (r.fallo == music::Recibido::Fallo::transferencia)
    throw ErrorConexion("No se ha podido hablar con " + core::https::anfitrion(req.url) + ": " + r.motivo + ".");
  if (r.estado < 200 || r.estado >= 300)
    throw ErrorHttp(static_cast<int>(r.estado), std::move(r.cabeceras), datos_de(r.cuerpo));
  if (r.cuerpo.empty()) return json::object();
  return json::parse(r.cuerpo);
}

}  // namespace listas
