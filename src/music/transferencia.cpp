#include "music/transferencia.h"

#include <curl/curl.h>

#include <algorithm>

#include "core/https.h"

namespace music {

namespace {

std::string minusculas(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string recortar(const std::string& s) {
  const auto ini = s.find_first_not_of(" \t\r\n");
  if (ini == std::string::npos) return "";
  const auto fin = s.find_last_not_of(" \t\r\n");
  return s.substr(ini, fin - ini + 1);
}

struct Cuerpo {
  Recibido* r;
  std::size_t maximo;
  bool demasiado = false;
};

std::size_t recibir(char* p, std::size_t size, std::size_t n, void* op) {
  auto* c = static_cast<Cuerpo*>(op);
  if (size * n > c->maximo - c->r->cuerpo.size()) {
    c->demasiado = true;
    return 0;  // libcurl ends the transfer
  }
  c->r->cuerpo.append(p, size * n);
  return size * n;
}

std::size_t cabecera(char* p, std::size_t size, std::size_t n, void* op) {
  auto* r = static_cast<Recibido*>(op);
  const std::string linea(p, size * n);
  if (linea.rfind("HTTP/", 0) == 0) {
    r->cabeceras.clear();  // a new answer (after a 100 Continue) starts afresh
  } else if (const auto dp = linea.find(':'); dp != std::string::npos) {
    r->cabeceras.emplace(minusculas(recortar(linea.substr(0, dp))), recortar(linea.substr(dp + 1)));
  }
  return size * n;
}

struct Easy {
  CURL* h = nullptr;
  curl_slist* cab = nullptr;
  ~Easy() {
    curl_slist_free_all(cab);
    if (h) curl_easy_cleanup(h);
  }
};

core::https::Plazos plazos(double timeout) {
  core::https::Plazos p;
  p.total_s = timeout;
  p.conectar_s = std::min(p.conectar_s, timeout);
  p.lento_s = std::min(p.lento_s, timeout);
  return p;
}

}  // namespace

Recibido transferir(const Envio& envio) {
  Recibido r;
  Easy e;
  e.h = core::https::nueva();
  if (!e.h) {
    r.fallo = Recibido::Fallo::preparar;
    return r;
  }
  for (const auto& linea : envio.cabeceras) e.cab = curl_slist_append(e.cab, linea.c_str());
  // The whole body goes at once, as a plain HTTP/1.1 client sends it.
  e.cab = curl_slist_append(e.cab, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_URL, envio.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.cab);
  static const std::string sin_cuerpo;
  const std::string& cuerpo = envio.cuerpo ? *envio.cuerpo : sin_cuerpo;
  if (envio.metodo == "POST") {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, cuerpo.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cuerpo.size()));
  } else if (envio.metodo != "GET") {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, envio.metodo.c_str());
  }
  Cuerpo destino{&r, envio.maximo};
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &recibir);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &destino);
  curl_easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(envio.maximo));
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, &cabecera);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  core::https::Vigilancia v(e.h, plazos(envio.timeout), envio.cancel);
  const CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) {
    if (v.cancelada()) {
      r.fallo = Recibido::Fallo::cancelado;
      return r;
    }
    r.fallo = Recibido::Fallo::transferencia;
    r.motivo = v.motivo(rc, core::https::anfitrion(envio.url));
    if (destino.demasiado) r.motivo = core::https::RED_DEMASIADO;
    return r;
  }
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &r.estado);
  return r;
}

}  // namespace music
