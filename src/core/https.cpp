#include "core/https.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace core::https {

namespace {

std::mutex g_mutex;
std::shared_ptr<const Confianza> g_confianza;

}  // namespace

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

}  // namespace core::https
