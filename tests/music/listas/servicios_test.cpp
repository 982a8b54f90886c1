#include <gtest/gtest.h>

#include <string>

#include "servicio_falso.h"
#include "music/listas/errores.h"
#include "music/listas/formulario.h"
#include "music/listas/peticion.h"
#include "music/listas/servicios.h"

using namespace listas;
using listas_test::Respuesta;
using listas_test::ServicioFalso;

TEST(ListasAjustes, DireccionesYPuertoDelEntorno) {
  EXPECT_EQ(_direccion(nullptr, SP_API_DEFECTO), "https://api.spotify.com/v1");
  EXPECT_EQ(_direccion("", SP_API_DEFECTO), "https://api.spotify.com/v1");  // set but empty counts as unset
  EXPECT_EQ(_direccion("http://127.0.0.1:9", SP_API_DEFECTO), "http://127.0.0.1:9");
  EXPECT_EQ(std::string(SP_AUTH_DEFECTO), "https://accounts.spotify.com");
  EXPECT_EQ(std::string(YT_API_DEFECTO).substr(std::string(YT_API_DEFECTO).size() - 11), "/youtube/v3");
  EXPECT_EQ(_sp_puerto(nullptr), 47812);
  EXPECT_EQ(_sp_puerto("5000"), 5000);
  EXPECT_EQ(_sp_puerto(" 6_001\n"), 6001);
  EXPECT_EQ(sp_redirect(47812), "http://127.0.0.1:47812/callback");
  ASSERT_EQ(UA().size(), 1u);
  EXPECT_EQ(UA()[0].first, "User-Agent");
  EXPECT_EQ(UA()[0].second.rfind("Velmorante/", 0), 0u);
}

TEST(ListasFormulario, CodificaComoUnFormulario) {
  struct Caso {
    std::string entrada, salida;
  };
  for (const Caso& c : std::vector<Caso>{
           {"Los Ejemplos Luna de Miel", "Los+Ejemplos+Luna+de+Miel"},
           {"a_b.c-d~e", "a_b.c-d~e"},
           {"http://127.0.0.1:47812/callback", "http%3A%2F%2F127.0.0.1%3A47812%2Fcallback"},
           {"Canción", "Canci%C3%B3n"},
           {"a+b&c=d", "a%2Bb%26c%3Dd"},
           {"*!'()", "%2A%21%27%28%29"},
       })
    EXPECT_EQ(_cita(c.entrada), c.salida) << c.entrada;
  EXPECT_EQ(_form({{"q", "track:Luna artist:Ana"}, {"type", "track"}, {"limit", "1"}}),
            "q=track%3ALuna+artist%3AAna&type=track&limit=1");
}

TEST(ListasFormulario, LeeUnaQuery) {
  const auto q = _leer_form("code=a%2Bb+c&state=&error=x&code=otro&sin_igual&%zz=1&st%61te=s");
  EXPECT_EQ(q.at("code"), "a+b c");  // the first value wins
  EXPECT_EQ(q.count("error"), 1u);
  EXPECT_EQ(q.at("state"), "s");     // an empty value counts as absent
  EXPECT_EQ(q.count("sin_igual"), 0u);
  EXPECT_EQ(q.at("%zz"), "1");       // a bad escape stays as it is
}

TEST(ListasJson, RespuestasCorrectas) {
  ServicioFalso f([](const listas_test::Peticion& p) {
    if (p.ruta() == "/vacio") return Respuesta{204, ""};
    if (p.ruta() == "/roto") return Respuesta{200, "<html>"};
    return Respuesta{200, R"({"b": 1, "a": "ñ"})"};
  });
  Peticion req;
  req.url = f.url() + "/datos?x=1";
  req.cabeceras = UA();
  const json r = _json(req);
  EXPECT_EQ(r.dump(), R"({"b":1,"a":"ñ"})");  // order kept
  req.url = f.url() + "/vacio";
  EXPECT_EQ(_json(req), json::object());
  req.url = f.url() + "/roto";
  EXPECT_THROW(_json(req), json::parse_error);

  req.url = f.url() + "/envio";
  req.metodo = "POST";
  req.cabeceras.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.cuerpo = "a=1&b=2";
  _json(req);
  const auto ps = f.peticiones();
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].metodo, "GET");
  EXPECT_EQ(ps[0].destino, "/datos?x=1");
  EXPECT_EQ(ps[0].cabecera("user-agent"), UA()[0].second);
  EXPECT_EQ(ps[3].metodo, "POST");
  EXPECT_EQ(ps[3].cuerpo, "a=1&b=2");
  EXPECT_EQ(ps[3].cabecera("content-type"), "application/x-www-form-urlencoded");
}

TEST(ListasJson, ErroresHttpConDatos) {
  ServicioFalso f([](const listas_test::Peticion& p) {
    if (p.ruta() == "/html") return Respuesta{502, "<html>malo</html>"};
    if (p.ruta() == "/vacio") return Respuesta{500, ""};
    if (p.ruta() == "/lista") return Respuesta{400, "[1, 2]"};
    return Respuesta{429, R"({"error": {"status": 429, "message": "despacio"}})", {{"Retry-After", "7"}}};
  });
  auto error_de = [&](const std::string& ruta) -> ErrorHttp {
    Peticion req;
    req.url = f.url() + ruta;
    try {
      _json(req);
    } catch (const ErrorHttp& e) {
      return e;
    }
    ADD_FAILURE() << ruta << " did not raise";
    return ErrorHttp(0, {}, nullptr);
  };
  const ErrorHttp html = error_de("/html");
  EXPECT_EQ(html.estado, 502);
  EXPECT_EQ(html.datos, json::object());
  EXPECT_EQ(error_de("/vacio").datos, json::object());
  EXPECT_EQ(error_de("/lista").datos, json::parse("[1, 2]"));
  const ErrorHttp lim = error_de("/limite");
  EXPECT_EQ(lim.estado, 429);
  EXPECT_EQ(lim.datos["error"]["message"], "despacio");
  EXPECT_EQ(lim.cabecera("retry-after"), "7");
  EXPECT_EQ(lim.cabecera("RETRY-AFTER"), "7");
  EXPECT_FALSE(lim.tiene_cabecera("x-nada"));
}

TEST(ListasJson, SinRespuestaElTextoNoLlevaLaDireccion) {
  const int puerto = listas_test::puerto_libre();
  Peticion req;
  req.url = "http://127.0.0.1:" + std::to_string(puerto) + "/search?q=x&key=AIzaSECRETO123";
  try {
    _json(req, 5.0);
    FAIL() << "no error";
  } catch (const ErrorConexion& e) {
    const std::string t = e.what();
    EXPECT_NE(t.find("127.0.0.1"), std::string::npos) << t;
    EXPECT_EQ(t.find("SECRETO"), std::string::npos) << t;
    EXPECT_EQ(t.find("search"), std::string::npos) << t;
  }
}

// An answer far longer than any the services give, here one that never ends
// (an error answer too), is refused once it passes the limit, without
// reading on: the sender has not got far past it when the client gives up.
TEST(ListasJson, RespuestaSinFinSeRechaza) {
  for (const int estado : {200, 500}) {
    SCOPED_TRACE(estado);
    kh_test::RespuestaHttp r;
    r.estado = estado;
    r.cuerpo = std::string(64 << 10, ' ');
    r.sin_fin = true;
    kh_test::ServidorHttpFalso f([&](const kh_test::PeticionHttp&) { return r; });
    Peticion req;
    req.url = f.base() + "/search?q=x";
    try {
      _json(req, 30.0);
      ADD_FAILURE() << "no error";
    } catch (const ErrorConexion& e) {
      EXPECT_EQ(std::string(e.what()), "No se ha podido hablar con 127.0.0.1:" + std::to_string(f.puerto()) +
                                           ": la respuesta es demasiado grande.");
    }
    EXPECT_LT(f.enviados(), (8u << 20) + (64u << 20));
  }
}
