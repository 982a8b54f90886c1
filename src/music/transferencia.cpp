#include "music/transferencia.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/https.h"
#include "core/pytext.h"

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

// What a caller shows after "could not talk to …".
std::string demasiado_grande(std::size_t maximo) {
  const std::string tope = maximo % (1 << 20) == 0 && maximo > 0 ? std::to_string(maximo >> 20) + " MiB"
                                                                : std::to_string(maximo) + " bytes";
  return "la respuesta pasa de " + tope + " y no se ha leído entera";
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

// Gives a transfer up when no byte has moved either way for the time limit,
// whether it waits for the answer or in the middle of it.
struct Vigilancia {
  using reloj = std::chrono::steady_clock;
  double limite;
  curl_off_t ul = -1, dl = -1;
  reloj::time_point ultimo = reloj::now();
  bool agotado = false;

  static int cada_vez(void* op, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* v = static_cast<Vigilancia*>(op);
    const auto ahora = reloj::now();
    if (dlnow != v->dl || ulnow != v->ul) {
      v->dl = dlnow;
      v->ul = ulnow;
      v->ultimo = ahora;
      return 0;
    }
    if (std::chrono::duration<double>(ahora - v->ultimo).count() < v->limite) return 0;
    v->agotado = true;
    return 1;
  }
};

struct Easy {
  CURL* h = nullptr;
  curl_slist* cab = nullptr;
  ~Easy() {
    curl_slist_free_all(cab);
    if (h) curl_easy_cleanup(h);
  }
};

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
  char err[CURL_ERROR_SIZE] = {0};
  const double timeout = envio.timeout;
  const long segundos = std::max(1L, static_cast<long>(std::ceil(timeout)));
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
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  if (envio.confianza) envio.confianza(e.h);
  // Verification stays on whatever the trust set-up did.
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000.0)));
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, segundos);
  Vigilancia v{timeout};
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, &Vigilancia::cada_vez);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &v);
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) {
    r.fallo = Recibido::Fallo::transferencia;
    r.motivo = err[0] ? err : curl_easy_strerror(rc);
    if (v.agotado || rc == CURLE_OPERATION_TIMEDOUT)
      r.motivo = "se agotó el tiempo de espera (" + core::py_float(timeout) + " s)";
    if (destino.demasiado || rc == CURLE_FILESIZE_EXCEEDED) r.motivo = demasiado_grande(envio.maximo);
    return r;
  }
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &r.estado);
  return r;
}

}  // namespace music
