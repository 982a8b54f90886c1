#include "core/https.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "servidor_http_falso.h"

namespace {

struct CurlFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

std::size_t guardar(char* p, std::size_t size, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

}  // namespace

TEST(Anfitrion, HostAndPortOnlyNeverCredentials) {
  const std::vector<std::pair<std::string, std::string>> casos{
      {"https://usuario:secreto@www.youtube.com/oembed?format=json", "www.youtube.com"},
      {"http://usuario:secreto@127.0.0.1:8080/vi/x.jpg", "127.0.0.1:8080"},
      {"https://usuario@api.example.org", "api.example.org"},
      {"usuario:secreto@sin-esquema.example/ruta", "sin-esquema.example"},
      {"https://api.example.org/buscar?key=secreto&q=a:b@c", "api.example.org"},
      {"https://api.example.org#usuario:secreto@otro", "api.example.org"},
      {"http://[::1]:9000/x", "[::1]:9000"},
      {"", ""},
      {"http://", ""},
  };
  for (const auto& [url, esperado] : casos) EXPECT_EQ(core::https::anfitrion(url), esperado) << url;
}

// A later transfer on the handle never reaches a watcher that has gone: its
// progress callback and buffers are taken off the handle with it. The
// watcher's storage is kept alive and still holds a set cancel, so a callback
// left behind would end the transfer.
TEST(Vigilancia, GoneItLeavesTheHandleWithoutItsCallback) {
  kh_test::ServidorHttpFalso srv([](const kh_test::PeticionHttp&) {
    kh_test::RespuestaHttp r;
    r.cuerpo = "hola";
    return r;
  });
  std::unique_ptr<CURL, CurlFree> h(core::https::nueva());
  ASSERT_TRUE(h);
  std::string cuerpo;
  curl_easy_setopt(h.get(), CURLOPT_URL, srv.url().c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &guardar);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &cuerpo);
  core::CancelToken cancel;
  cancel.cancel();
  std::optional<core::https::Vigilancia> v;
  v.emplace(h.get(), core::https::Plazos{}, &cancel);
  EXPECT_EQ(curl_easy_perform(h.get()), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_TRUE(v->cancelada());
  v.reset();
  EXPECT_EQ(curl_easy_perform(h.get()), CURLE_OK);
  EXPECT_EQ(cuerpo, "hola");
}
