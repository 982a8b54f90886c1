/*
 * Checks which certificate store HTTPS requests verify against: the system's, a PEM bundle shipped
 * with the app, or OpenSSL's own default. The early tests feed scripted probes to `Confianza` and
 * read back the mode it settles on. The later ones make certificates, write them to a temporary
 * folder, serve them from a local TLS server and look at whether real requests succeed or are
 * refused. The last test installs its decision for the whole program and points the AI module at
 * the local server, so it has to undo both before it ends.
 */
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
#include "audio/separacion/pesos_habla.h"
#include "color/youtube.h"
#include "core/https.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "music/canciones/consultar.h"
#include "music/transferencia.h"
#include "update/modulo_instalar.h"
#include "update/red.h"

using certificados::Confianza;
using certificados::Plataforma;
namespace fs = std::filesystem;

namespace {

// Builds a `Plataforma` from scripted probes, in the order the decision needs them: whether the
// system store is usable, where the bundle is, and how many certificates OpenSSL's default store
// holds. The count defaults to zero for tests that settle on one of the first two.
Plataforma seam(std::function<bool()> sistema, std::function<std::string()> paquete,
                std::function<long()> contar = [] { return 0L; }) {
  return Plataforma{std::move(sistema), std::move(paquete), std::move(contar)};
}

// A self-signed certificate for 127.0.0.1 (its own CA) and its key, as PEM.
struct Cert {
  std::string cert_pem, key_pem;
};

// With `ca`, a server certificate for 127.0.0.1 that the CA `ca` signs.
Cert make_cert(const Cert* ca = nullptr) {
  // Both stay null for a self-signed certificate, and the later null checks then fall back to the
  // certificate's own name and key. Freeing them while null is harmless in OpenSSL.
  X509* emisor = nullptr;
  EVP_PKEY* clave_emisor = nullptr;
  if (ca != nullptr) {
    BIO* b = BIO_new_mem_buf(ca->cert_pem.data(), static_cast<int>(ca->cert_pem.size()));
    emisor = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(ca->key_pem.data(), static_cast<int>(ca->key_pem.size()));
    clave_emisor = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  // A signed certificate carries the CA's name as issuer, so it takes serial 2: issuer and serial
  // together must tell it apart from the CA, which has serial 1 under the same issuer name.
  ASN1_INTEGER_set(X509_get_serialNumber(x), ca != nullptr ? 2 : 1);
  // Validity starts a minute in the past, so the certificate is already valid when the handshake
  // follows at once, and ends an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  // The signed certificate needs a subject other than the CA's. With equal subject and issuer
  // names it would look self-signed and no chain to the CA would be built.
  const char* cn = ca != nullptr ? "kh servidor de prueba" : "127.0.0.1";
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, emisor != nullptr ? X509_get_subject_name(emisor) : n);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, emisor != nullptr ? emisor : x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> propia[] = {{NID_subject_alt_name, "IP:127.0.0.1"},
                                                {NID_basic_constraints, "critical,CA:TRUE"},
                                                {NID_key_usage, "critical,keyCertSign,digitalSignature,keyEncipherment"}};
  const std::pair<int, const char*> firmada[] = {{NID_subject_alt_name, "IP:127.0.0.1"},
                                                 {NID_basic_constraints, "critical,CA:FALSE"},
                                                 {NID_key_usage, "critical,digitalSignature,keyEncipherment"}};
  for (auto [nid, val] : ca != nullptr ? firmada : propia) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, val);
    // `X509_add_ext` stores a copy, so the extension is still ours to free.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers every field and extension set above; a change
  // after this line would invalidate it.
  X509_sign(x, clave_emisor != nullptr ? clave_emisor : key, EVP_sha256());
  X509_free(emisor);
  EVP_PKEY_free(clave_emisor);
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long len = BIO_get_mem_data(b, &p);
    // `p` points into the BIO's own memory, so the text is copied out before the BIO is freed.
    std::string s(p, static_cast<std::size_t>(len));
    BIO_free(b);
    return s;
  };
  Cert c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  // Written without a cipher, so the server can load the key without a passphrase.
  c.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// A one-thread HTTPS server on 127.0.0.1 answering `cuerpo` to each
// connection, once it has read the whole request.
class TlsServer {
 public:
  // Listens before it returns, so a client may connect as soon as the object exists; early
  // connections wait in the backlog until the thread accepts them. Throws if the key pair cannot
  // be loaded or the socket cannot listen.
  TlsServer(const std::string& cert_file, const std::string& key_file, std::string cuerpo = "ok")
      : cuerpo_(std::move(cuerpo)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("server key");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which `getsockname` reads back below, so parallel
    // runs do not collide.
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("bind");
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    // Started last, since `loop` uses the context and the listening socket.
    th_ = std::thread([this] { loop(); });
  }
  // The shutdown makes an `accept` that is blocked in the thread return, which ends `loop`. The
  // context is freed only after the join because a connection in progress still uses it.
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
      // One thread serves all connections, so a client that goes silent may hold each read for
      // five seconds at most.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, c);
      // A client that refuses the certificate makes the handshake fail. No answer is sent and the
      // loop goes on to the next connection, which the refusal tests rely on.
      if (SSL_accept(s) == 1) {
        leer_peticion(s);
        const std::string ans = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(cuerpo_.size()) +
                                "\r\nConnection: close\r\n\r\n" + cuerpo_;
        SSL_write(s, ans.data(), static_cast<int>(ans.size()));
        SSL_shutdown(s);
      }
      SSL_free(s);
      ::close(c);
    }
  }
  // Headers, then as many body bytes as Content-Length says.
  static void leer_peticion(SSL* s) {
    std::string req;
    std::size_t fin = std::string::npos, largo = 0;
    char buf[16384];
    for (;;) {
      const int n = SSL_read(s, buf, sizeof buf);
      // A closed connection, an error or the timeout ends the reading quietly; `loop` still tries
      // to answer.
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
      if (fin == std::string::npos && (fin = req.find("\r\n\r\n")) != std::string::npos) {
        const std::string cab = core::lower_ascii(req.substr(0, fin));
        // The leading line break ties the match to the start of a header line, and 17 is the
        // length of the searched text, so `stoul` starts at the value. Without the header `largo`
        // stays 0.
        if (auto i = cab.find("\r\ncontent-length:"); i != std::string::npos)
          largo = std::stoul(cab.substr(i + 17));
      }
      // The 4 is the blank line's "\r\n\r\n". With headers ending at 120 and a 10-byte body, the
      // request is complete at 134 bytes.
      if (fin != std::string::npos && req.size() >= fin + 4 + largo) return;
    }
  }
  std::string cuerpo_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// curl may deliver a body in several pieces, so each is appended. Returning any other count than
// `s * n` would make curl abort the transfer.
size_t collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Does one GET under the trust settings of `c`. The body is appended to `body`, so callers that
// reuse the string clear it first.
CURLcode get(const Confianza& c, const std::string& url, std::string& body) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  // Keeps a proxy set in the environment from taking requests meant for 127.0.0.1.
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
  // A probe that answers no and one that throws must both lead to the bundle.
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
  // A missing file, a path lookup that throws and a folder are all unusable as a bundle, so the
  // mode stays "sin_cambios" and the check depends on the default store's count alone.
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
  // A count that throws must come out as a failed check, not escape from `comprobar`.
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
  // The server's own certificate doubles as the bundle, which works because it is self-signed and
  // marked as a CA.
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
    // This CA has the same name and serial as the server's but another key, so the refusal shows
    // that a matching name is not enough.
    Confianza otro;
    otro.activar(seam([] { return false; }, [&] { return tmp + "/otro.pem"; }));
    body.clear();
    EXPECT_EQ(get(otro, url, body), CURLE_PEER_FAILED_VERIFICATION);
  }
  core::remove_tree(tmp);
}

// The program's decision reaches every HTTPS client: with the system store
// unusable (an empty file) and the bundle holding a local CA, each one reaches
// a stand-in whose certificate that CA signed; with the real system store in
// force (which does not know that CA) each one is refused, so none of them
// merely trusts the system.
TEST(Certificados, EveryClientTakesTheProgramsDecision) {
  const std::string tmp = core::make_temp_dir("kh_tls_");
  const Cert ca = make_cert();
  const Cert cert = make_cert(&ca);
  std::ofstream(tmp + "/srv.pem") << cert.cert_pem;
  std::ofstream(tmp + "/srv.key") << cert.key_pem;
  std::ofstream(tmp + "/cacert.pem") << ca.cert_pem;
  std::ofstream(tmp + "/vacio.pem").close();
  // Every client takes this answer: AudD found nothing, the others keep the bytes.
  const std::string cuerpo = R"({"status": "success", "result": null})" + std::string(3000, ' ');
  unsigned char d[32];
  unsigned int dn = 0;
  EVP_Digest(cuerpo.data(), cuerpo.size(), d, &dn, EVP_sha256(), nullptr);
  std::string sha;
  // Two hex digits per byte, high half first: 0xa7 gives "a" from `d[i] >> 4` and "7" from `d[i] &
  // 15`. The speech weights client is handed this digest of the body along with its URL.
  for (unsigned int i = 0; i < dn; ++i) sha += "0123456789abcdef"[d[i] >> 4], sha += "0123456789abcdef"[d[i] & 15];
  {
    TlsServer srv(tmp + "/srv.pem", tmp + "/srv.key", cuerpo);
    const std::string base = "https://127.0.0.1:" + std::to_string(srv.port());
    ia_modulo::configuracion().origen = base + "/modulo";
    // Each entry runs twice, once per trust mode, and has to throw when the connection is refused.
    // `transferir` reports a failure in its result, so its entry turns that into an exception.
    const std::pair<const char*, std::function<void()>> clientes[] = {
        {"song recognition",
         [&] {
           EXPECT_FALSE(canciones::consultar(canciones::_tono_prueba(), 22050, "clave", 30.0, base + "/").has_value());
         }},
        {"service transfer",
         [&] {
           music::Envio e;
           e.url = base + "/v1/me";
           const music::Recibido r = music::transferir(e);
           if (r.fallo != music::Recibido::Fallo::ninguno) throw std::runtime_error(r.motivo);
           EXPECT_EQ(r.cuerpo, cuerpo);
         }},
        {"updater", [&] { EXPECT_EQ(actualizar::_get(base + "/v1/actualizacion", 30)->leer_todo(1 << 20, "demasiado"), cuerpo); }},
        {"AI module", [&] { ia_modulo::descargar_modulo("ia-mac_arm64.json", tmp + "/manifiesto.json", {}); }},
        {"colour thumbnails",
         [&] { color::miniaturas_youtube("https://youtu.be/abcdefghijk", tmp + "/miniaturas", {base, base}); }},
        {"speech weights", [&] { separacion::_traer_pesos_habla(tmp + "/pesos", {base + "/pesos", sha}); }},
    };

    Confianza incluidos;
    // The empty file holds no certificates, so this probe answers false and the decision falls to
    // the bundle.
    incluidos.activar(seam([&] { return certificados::contar_pem(tmp + "/vacio.pem") > 0; },
                           [&] { return tmp + "/cacert.pem"; }));
    ASSERT_EQ(incluidos.modo(), "incluidos");
    // From here the decision applies to the whole program; the clients are not given a `Confianza`
    // of their own.
    certificados::usar(incluidos);
    for (const auto& [nombre, pedir] : clientes) {
      try {
        pedir();
      } catch (const std::exception& e) {
        // Caught per client, so one failure is reported by name and the rest still run.
        ADD_FAILURE() << nombre << ": " << e.what();
      }
    }

    Confianza sistema;
    sistema.activar(Plataforma::real());
    ASSERT_EQ(sistema.modo(), "sistema");
    certificados::usar(sistema);
    for (const auto& [nombre, pedir] : clientes) EXPECT_ANY_THROW(pedir()) << nombre;
    ia_modulo::configuracion().origen.clear();
  }
  // Clears the program-wide setting so that later tests in the same process do not inherit this
  // one's decision.
  core::https::fijar_confianza({});
  core::remove_tree(tmp);
}
