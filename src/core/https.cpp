#include "core/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace core::https {

namespace {

std::mutex g_mutex;
std::shared_ptr<const Confianza> g_confianza;

thread_local std::function<bool()> t_alto;

double ahora() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static_assert(CURL_ERROR_SIZE <= 256, "the error buffer of Vigilancia is too small");

}  // namespace

struct Avance {
  static int al_avanzar(void* yo, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    return static_cast<Vigilancia*>(yo)->avanzar(dlnow, ultotal, ulnow);
  }
};

void fijar_confianza(Confianza confianza) {
  auto p = confianza ? std::make_shared<const Confianza>(std::move(confianza)) : nullptr;
  std::lock_guard<std::mutex> l(g_mutex);
  g_confianza = std::move(p);
}

CURL* nueva() {
  static std::once_flag una;
  std::call_once(una, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  std::shared_ptr<const Confianza> c;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    c = g_confianza;
  }
  if (c) (*c)(h);
  // Whatever the decision chose, servers are always verified.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  return h;
}

const char* motivo_curl(int codigo) {
  switch (static_cast<CURLcode>(codigo)) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return RED_SIN_CONEXION;
    case CURLE_COULDNT_RESOLVE_HOST:
      return RED_SIN_NOMBRE;
    case CURLE_OPERATION_TIMEDOUT:
      return RED_NO_RESPONDE;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return RED_CERTIFICADO;
    case CURLE_FILESIZE_EXCEEDED:
      return RED_DEMASIADO;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return RED_CORTADA;
    default:
      return RED_GENERAL;
  }
}

AltoScope::AltoScope(std::function<bool()> alto) : previo_(t_alto) {
  if (!alto) return;
  if (previo_) {
    t_alto = [a = std::move(alto), p = previo_] { return a() || p(); };
  } else {
    t_alto = std::move(alto);
  }
}

AltoScope::~AltoScope() { t_alto = previo_; }

std::string anfitrion(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  const unsigned flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return "";
  std::string out;
  char* parte = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &parte, 0) != CURLUE_OK) return "";
  out = parte;
  curl_free(parte);
  if (curl_url_get(u.get(), CURLUPART_PORT, &parte, 0) == CURLUE_OK) {
    out += ":" + std::string(parte);
    curl_free(parte);
  }
  return out;
}

Vigilancia::Vigilancia(CURL* h, const Plazos& plazos, const CancelToken* cancel)
    : h_(h), plazos_(plazos), cancel_(cancel), alto_(t_alto) {
  inicio_ = tramo_ = ahora();
  const auto ms = [](double s) { return std::max(1L, static_cast<long>(s * 1000.0)); };
  curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, ms(plazos_.conectar_s));
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &Avance::al_avanzar);
  curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
}

Vigilancia::~Vigilancia() {
  curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
  curl_easy_setopt(h_, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, 0L);
}

// libcurl calls this at least about once a second, also while nothing moves,
// so a cancel and a limit are seen within that time.
int Vigilancia::avanzar(long long dlnow, long long ultotal, long long ulnow) {
  if ((cancel_ != nullptr && cancel_->cancelled()) || (alto_ && alto_())) {
    cancelada_ = true;
    return 1;
  }
  long cabeceras = 0;
  curl_easy_getinfo(h_, CURLINFO_HEADER_SIZE, &cabeceras);
  const long long respuesta = dlnow + cabeceras;
  const long long movidos = respuesta + ulnow;
  // Nothing of the answer, and the request all sent: the service is silent.
  // Anything else moving, however little, is a slow connection.
  const auto motivo = [&](long long respuesta_antes) {
    return respuesta == respuesta_antes && ulnow >= ultotal ? RED_NO_RESPONDE : RED_LENTA;
  };
  const double t = ahora();
  if (t - inicio_ >= plazos_.total_s) {
    vencida_ = motivo(0);
    return 1;
  }
  if (t - tramo_ >= plazos_.lento_s) {
    const double minimo = static_cast<double>(plazos_.minimo_bps) * (t - tramo_);
    if (static_cast<double>(movidos - movidos_) < minimo) {
      vencida_ = motivo(respuesta_);
      return 1;
    }
    tramo_ = t;
    movidos_ = movidos;
    respuesta_ = respuesta;
  }
  return 0;
}

std::string Vigilancia::motivo(int codigo, const std::string& quien) const {
  const char* propio = error_[0] != '\0' ? error_ : curl_easy_strerror(static_cast<CURLcode>(codigo));
  const char* frase = codigo == CURLE_ABORTED_BY_CALLBACK && vencida_ != nullptr ? vencida_ : motivo_curl(codigo);
  std::fprintf(stderr, "%s: %s (libcurl %d): %s\n", quien.c_str(), propio, codigo, frase);
  return frase;
}

}  // namespace core::https
