#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/certificados.h"
#include "core/paths.h"

using certificados::Confianza;
using certificados::Plataforma;
namespace fs = std::filesystem;

namespace {

Plataforma seam(std::function<bool()> sistema, std::function<std::string()> paquete,
                std::function<long()> contar = [] { return 0L; }) {
  return Plataforma{std::move(sistema), std::move(paquete), std::move(contar)};
}

// A self-signed certificate for 127.0.0.1 (its own CA) and its key, as PEM.
struct Cert {
  std::string cert_pem, key_pem;
};

Cert make_cert() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, val] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                          std::pair{NID_key_usage, "critical,keyCertSign,digitalSignature,keyEncipherment"}}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, val);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long len = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(len));
    BIO_free(b);
    return s;
  };
  Cert c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// A one-thread HTTPS server on 127.0.0.1 answering "ok" to each connection.
class TlsServer {
 public:
  TlsServer(const std::string& cert_file, const std::string& key_file) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("server key");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("bind");
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, c);
      if (SSL_accept(s) == 1) {
        char buf[2048];
        SSL_read(s, buf, sizeof buf);
        const char* ans = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(s, ans, static_cast<int>(std::strlen(ans)));
        SSL_shutdown(s);
      }
      SSL_free(s);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

size_t collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

CURLcode get(const Confianza& c, const std::string& url, std::string& body) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  c.aplicar(h);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc;
}

}  // namespace

TEST(Certificados, SystemStoreFirst) {
  int asked = 0;
  Confianza c;
  c.activar(seam([] { return true; }, [&] { ++asked; return std::string("/x"); }));
  EXPECT_EQ(c.modo(), "sistema");
  EXPECT_EQ(c.comprobar(), std::make_pair(true, std::string("certificados del sistema")));
  EXPECT_EQ(asked, 0);  // the bundle is never looked at
}

TEST(Certificados, BundleWhenTheSystemStoreIsHidden) {
  std::string tmp = core::make_temp_dir("kh_cert_");
  std::string bundle = tmp + "/cacert.pem";
  std::ofstream(bundle) << make_cert().cert_pem;
  for (auto hide : {std::function<bool()>([] { return false; }),
                    std::function<bool()>([]() -> bool { throw std::runtime_error("sin almacén"); })}) {
    Confianza c;
    c.activar(seam(hide, [&] { return bundle; }));
    EXPECT_EQ(c.modo(), "incluidos");
    EXPECT_EQ(c.paquete(), bundle);
    EXPECT_EQ(c.comprobar(), std::make_pair(true, std::string("certificados incluidos en la app")));
  }
  core::remove_tree(tmp);
}

TEST(Certificados, NeitherCountsTheDefaultStore) {
  auto hidden = [] { return false; };
  for (auto paquete : {std::function<std::string()>([] { return std::string("/no/existe/cacert.pem"); }),
                       std::function<std::string()>([]() -> std::string { throw std::runtime_error("x"); }),
                       std::function<std::string()>([] { return std::string("/tmp"); })}) {  // a folder
    Confianza c;
    c.activar(seam(hidden, paquete, [] { return 0L; }));
    EXPECT_EQ(c.modo(), "sin_cambios");
    auto [ok, detalle] = c.comprobar();
    EXPECT_FALSE(ok);
    EXPECT_EQ(detalle, "0 certificados del almacén propio de OpenSSL");
  }
  Confianza c;
  c.activar(seam(hidden, [] { return std::string("/no"); }, [] { return 7L; }));
  EXPECT_EQ(c.comprobar(), std::make_pair(true, std::string("7 certificados del almacén propio de OpenSSL")));
  Confianza t;
  t.activar(seam(hidden, [] { return std::string("/no"); }, []() -> long { throw std::runtime_error("x"); }));
  EXPECT_EQ(t.comprobar().first, false);
}

TEST(Certificados, RealPlatformOnThisMachine) {
  certificados::inicializar();
  certificados::inicializar();  // a second load does not repeat the set-up
  // scripts/install-deps installs ca-certificates: the system store is in force.
  EXPECT_EQ(certificados::MODO(), "sistema");
  EXPECT_TRUE(certificados::comprobar().first);
  EXPECT_GT(Plataforma::real().contar_defecto(), 0);
  EXPECT_GT(certificados::contar_pem("/etc/ssl/certs/ca-certificates.crt"), 100);
  EXPECT_EQ(certificados::contar_pem("/no/existe"), 0);
}

// In bundle mode every request that goes through `aplicar` verifies against the
// bundle only; in system mode the same server (unknown to the system) is refused.
TEST(Certificados, BundleIsWhatRequestsVerifyAgainst) {
  std::string tmp = core::make_temp_dir("kh_tls_");
  Cert cert = make_cert();
  std::ofstream(tmp + "/srv.pem") << cert.cert_pem;
  std::ofstream(tmp + "/srv.key") << cert.key_pem;
  std::ofstream(tmp + "/cacert.pem") << cert.cert_pem;
  {
    TlsServer srv(tmp + "/srv.pem", tmp + "/srv.key");
    std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";

    Confianza bundle;
    bundle.activar(seam([] { return false; }, [&] { return tmp + "/cacert.pem"; }));
    ASSERT_EQ(bundle.modo(), "incluidos");
    std::string body;
    EXPECT_EQ(get(bundle, url, body), CURLE_OK);
    EXPECT_EQ(body, "ok");

    Confianza sistema;
    sistema.activar(Plataforma::real());
    ASSERT_EQ(sistema.modo(), "sistema");
    body.clear();
    EXPECT_EQ(get(sistema, url, body), CURLE_PEER_FAILED_VERIFICATION);

    // A bundle that does not hold the server's CA refuses it too.
    std::ofstream(tmp + "/otro.pem") << make_cert().cert_pem;
    Confianza otro;
    otro.activar(seam([] { return false; }, [&] { return tmp + "/otro.pem"; }));
    body.clear();
    EXPECT_EQ(get(otro, url, body), CURLE_PEER_FAILED_VERIFICATION);
  }
  core::remove_tree(tmp);
}
