// The tools that talk to a service, run in the tool slot against stand-ins
// that fail the four ways a network fails: a service that sends one byte
// every half second, one that never answers, a closed port, and one whose
// certificate no one trusts.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "color/youtube.h"
#include "core/https.h"
#include "herramientas_fixture.h"
#include "music/canciones/consultar.h"
#include "music/canciones/reconocer.h"
#include "music/listas/youtube.h"
#include "servidor_http_falso.h"

using namespace korrelhaven;
using namespace kh_herr;

namespace {

// A TLS service on 127.0.0.1 presenting a self-signed certificate made on
// the spot: a client that verifies never gets past the handshake.
class ServidorNoConfiable {
 public:
  ServidorNoConfiable() {
    EVP_PKEY* clave = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, clave);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_sign(x, clave, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, clave);
    X509_free(x);
    EVP_PKEY_free(clave);
    puerto_ = kh_test::abrir_escucha(0, fd_);
    hilo_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* s = SSL_new(ctx_);
        SSL_set_fd(s, c);
        SSL_accept(s);  // the client refuses the certificate
        SSL_free(s);
        ::close(c);
      }
    });
  }
  ~ServidorNoConfiable() {
    ::shutdown(fd_, SHUT_RDWR);
    hilo_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(puerto_); }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int puerto_ = 0;
  std::thread hilo_;
};

kh_test::RespuestaHttp gotear(const kh_test::PeticionHttp&) {
  kh_test::RespuestaHttp r;
  r.goteo = true;
  return r;
}

kh_test::RespuestaHttp callar(const kh_test::PeticionHttp&) {
  kh_test::RespuestaHttp r;
  r.retener = true;
  return r;
}

// The four stand-ins, alive for one test; the silent one answers no later
// request either.
struct Servicios {
  kh_test::ServidorHttpFalso goteo{gotear};
  kh_test::ServidorHttpFalso mudo{callar};
  ServidorNoConfiable no_confiable;
  const std::string cerrado = "http://127.0.0.1:" + std::to_string(kh_test::puerto_libre());
};

class AjustesYoutube : public listas::AccesoAjustes {
 public:
  listas::json leer() override { return {{"youtube_clave", "AIza" + std::string(35, 'x')}}; }
  void guardar(const listas::json&) override {}
};

std::vector<float> tono(int sr, double s) {
  std::vector<float> x(static_cast<std::size_t>(sr * s));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  return x;
}

// The three tools, each asking the service at `base` with `limite` seconds
// for each request.
struct Herramienta {
  std::string nombre;
  std::function<ToolRunner(const std::string& base, double limite)> hacer;
  std::string antes;  // the text before the reason in the job's error
};

const std::vector<Herramienta>& herramientas() {
  static const std::vector<Herramienta> h = {
      {"canciones",
       [](const std::string& base, double limite) -> ToolRunner {
         return [base, limite](const core::CancelToken& c) {
           canciones::Servicios s;
           s.fragmento = [](const std::string&, double, double) { return media::Fragmento{tono(22050, 8.0), 22050}; };
           s.consultar = [base, limite](std::span<const float> x, int sr, const std::string& clave,
                                        const core::CancelToken* cancel) {
             return canciones::consultar(x, sr, clave, limite, base + "/", cancel);
           };
           canciones::SongSource f;
           f.path = "/no/hace/falta.wav";
           f.nombre = "falta.wav";
           f.duracion = 20.0;
           auto [seguras, info] = canciones::reconocer({f}, "k", {}, &c, 1, "fondo", 1, s);
           return info.to_json();
         };
       },
       "No se pudo hablar con AudD: "},
      {"listas",
       [](const std::string& base, double limite) -> ToolRunner {
         return [base, limite](const core::CancelToken& c) {
           canciones::SongRecord r;
           r.titulo = "Tema";
           r.artista = "Grupo";
           listas::Servicios s;
           s.yt_api = base;
           s.espera = limite;
           AjustesYoutube a;
           return listas::lista_youtube({r}, a, "", &c, {}, s);
         };
       },
       "No se ha podido hablar con 127.0.0.1:"},
      {"color",
       [](const std::string& base, double limite) -> ToolRunner {
         return [base, limite](const core::CancelToken&) {
           core::https::Plazos p;
           p.conectar_s = p.lento_s = p.total_s = limite;
           const std::string carpeta = core::make_temp_dir("kh_red_");
           struct Borrar {
             std::string c;
             ~Borrar() { core::remove_tree(c); }
           } borrar{carpeta};
           auto [fotos, titulo] =
               color::miniaturas_youtube("https://youtu.be/abcdefghijk", carpeta, color::ServicioYoutube{base, base, p});
           return json{{"titulo", titulo}};
         };
       },
       "No he podido hablar con YouTube: "},
  };
  return h;
}

// Words of libcurl's and the system's own texts.
const char* const INGLES[] = {"Failed", "Couldn", "SSL", "certificate", "Operation", "timed out", "Timeout",
                              "bytes", "curl", "error", "refused"};

class Red : public Herramientas {
 protected:
  // The slot as the next suite expects to find it.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> g(LOCK);
      TOOL = ToolState{};
    }
    Herramientas::TearDown();
  }
};

}  // namespace

// A cancel ends each tool within moments wherever it waits on the service,
// long before any of its limits would.
TEST_F(Red, UnCancelTerminaLaEsperaDeCadaHerramienta) {
  const std::pair<const char*, kh_test::ServidorHttpFalso::Guion> esperas[] = {{"goteo", gotear}, {"mudo", callar}};
  for (const auto& h : herramientas()) {
    for (const auto& [nombre, guion] : esperas) {
      SCOPED_TRACE(h.nombre + " " + nombre);
      // A stand-in of its own: a silent one holds its one connection for good.
      const auto srv = std::make_unique<kh_test::ServidorHttpFalso>(guion);
      const std::size_t antes = srv->peticiones().size();
      _start_tool(h.nombre, h.hacer(srv->base(), 300.0));
      ASSERT_TRUE(esperar([&] { return srv->peticiones().size() > antes; }, 60.0));
      const auto t0 = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> g(LOCK);
        TOOL.cancel->cancel();
      }
      json t = esperar_herramienta();
      const double tardo = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_LT(tardo, 10.0);
      EXPECT_EQ(t["message"], "Cancelado.") << t.dump();
      EXPECT_TRUE(t["error"].is_null()) << t.dump();
    }
  }
}

// Left alone, each tool ends by itself within its limits, and says in
// Spanish why the service could not be used: never "Hecho." with nothing
// found, never libcurl's or the system's words.
TEST_F(Red, SinCancelCadaHerramientaTerminaConSuMotivo) {
  Servicios sv;
  const std::pair<std::string, std::string> casos[] = {
      {sv.goteo.base(), core::https::RED_LENTA},
      {sv.mudo.base(), core::https::RED_NO_RESPONDE},
      {sv.cerrado, core::https::RED_SIN_CONEXION},
      {sv.no_confiable.base(), core::https::RED_CERTIFICADO},
  };
  for (const auto& h : herramientas()) {
    for (const auto& [base, motivo] : casos) {
      SCOPED_TRACE(h.nombre + " " + base);
      _start_tool(h.nombre, h.hacer(base, 1.0));
      json t = esperar_herramienta();
      EXPECT_EQ(t["message"], "Algo ha fallado.") << t.dump();
      ASSERT_TRUE(t["error"].is_string()) << t.dump();
      const std::string e = t["error"];
      EXPECT_EQ(e.rfind(h.antes, 0), 0u) << e;
      const std::string fin = std::string(motivo) + ".";
      EXPECT_TRUE(e.size() > fin.size() && e.compare(e.size() - fin.size(), fin.size(), fin) == 0) << e;
      for (const char* w : INGLES) EXPECT_EQ(e.find(w), std::string::npos) << w << " in " << e;
    }
  }
}
