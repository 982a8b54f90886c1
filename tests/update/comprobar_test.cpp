// The update check against a signed list on a local test base.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "entorno_prueba.h"
#include "update/comprobar.h"
#include "update/plataforma.h"

using namespace update_test;
using actualizar::comprobar;
using core::json;

namespace {

class Comprobar : public EntornoActualizacion {};

std::vector<std::string> claves(const json& j) {
  std::vector<std::string> v;
  for (auto it = j.begin(); it != j.end(); ++it) v.push_back(it.key());
  return v;
}

const std::vector<std::string> kBase = {"hay", "actual", "edicion", "plataforma"};
const std::vector<std::string> kConError = {"hay", "actual", "edicion", "plataforma", "error"};

}  // namespace

TEST_F(Comprobar, NewerVersionGivesEveryUpdateValue) {
  json c = cuerpo("2.7.0");
  c["sha256"] = std::string(32, 'A') + std::string(32, 'b');
  c["bytes"] = "1234";
  publicar(c);
  json info = comprobar();
  EXPECT_EQ(claves(info), (std::vector<std::string>{"hay", "actual", "edicion", "plataforma", "version", "notas",
                                                    "bytes", "archivo", "url", "sha256", "puede_instalar"}))
      << info.dump();
  EXPECT_EQ(info["hay"], true);
  EXPECT_EQ(info["actual"], "2.6.3");
  EXPECT_EQ(info["edicion"], "venta");
  EXPECT_EQ(info["plataforma"], "mac_x86_64");
  EXPECT_EQ(info["version"], "2.7.0");
  EXPECT_EQ(info["notas"], "Mejoras");
  EXPECT_EQ(info["bytes"], 1234);
  EXPECT_EQ(info["archivo"], "Velmorante-2.7.0.dmg");
  EXPECT_EQ(info["url"], srv.base() + "/paquetes/Velmorante-2.7.0.dmg");
  EXPECT_EQ(info["sha256"], std::string(32, 'a') + std::string(32, 'b'));
  EXPECT_EQ(info["puede_instalar"], false);

  // The request: the test base's list for the channel and platform, with the
  // program's own headers; nothing goes to the update server.
  auto ps = srv.peticiones();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].ruta, "/base/venta/mac_x86_64/manifiesto.json");
  EXPECT_EQ(ps[0].cabeceras["user-agent"], "Velmorante/2.6.3");
  EXPECT_EQ(ps[0].cabeceras["cache-control"], "no-cache");

  // An installed application makes it installable.
  ::setenv("VELMORANTE_APP_PRUEBA", "/tmp/Velmorante.app", 1);
  EXPECT_EQ(comprobar()["puede_instalar"], true);
}

// The list is read up to 1 MiB, far above any real one: a longer answer is
// refused as soon as it passes that, without reading on, whether or not its
// length is announced, and one that never ends as well (the sender has not got
// far past the limit when the check gives up).
TEST_F(Comprobar, AnswersPastTheLimitAreRefused) {
  const std::string firmada = respuesta_firmada(clave, cuerpo());
  ASSERT_LT(firmada.size(), actualizar::MAX_LISTA);
  const std::string justa = firmada + std::string(actualizar::MAX_LISTA - firmada.size(), ' ');
  struct Caso {
    Respuesta r;
    bool vale;
  };
  Respuesta sin_fin{200, std::string(64 << 10, ' ')};
  sin_fin.sin_fin = true;
  const std::vector<Caso> casos = {
      {{200, justa}, true},
      {{200, justa + " "}, false},
      {{200, justa + " ", true}, false},
      {sin_fin, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.r.cuerpo.size());
    srv.servir(ruta_lista(), c.r);
    const json info = comprobar();
    if (c.vale) {
      EXPECT_EQ(info["hay"], true) << info.dump();
    } else {
      EXPECT_EQ(info["hay"], false);
      EXPECT_EQ(info["error"], std::string(actualizar::LISTA_DEMASIADO_GRANDE));
    }
  }
  EXPECT_LT(srv.enviados(), 4 * actualizar::MAX_LISTA + (64u << 20));
}

TEST_F(Comprobar, SizeForms) {
  struct Caso {
    json bytes;
    long long esperado;
  };
  const Caso casos[] = {{"1234", 1234}, {12.9, 12}, {nullptr, 0}, {false, 0}, {"", 0}, {0, 0}, {" 1_000 ", 1000}};
  for (const auto& k : casos) {
    json c = cuerpo();
    c["bytes"] = k.bytes;
    publicar(c);
    json info = comprobar();
    EXPECT_EQ(info["bytes"], k.esperado) << k.bytes.dump() << " " << info.dump();
  }
  json c = cuerpo();
  c.erase("bytes");
  c.erase("notas");
  publicar(c);
  json info = comprobar();
  EXPECT_EQ(info["bytes"], 0);
  EXPECT_EQ(info["notas"], "");

  // A size that is no whole number: an error and no update values.
  c = cuerpo();
  c["bytes"] = "abc";
  publicar(c);
  info = comprobar();
  EXPECT_EQ(claves(info), kConError) << info.dump();
  EXPECT_EQ(info["hay"], false);
}

TEST_F(Comprobar, NothingNewerNoErrors) {
  for (const char* v : {"2.6.3", "2.6.3.0", "1.0"}) {
    publicar(cuerpo(v));
    json info = comprobar();
    EXPECT_EQ(claves(info), kBase) << v << " " << info.dump();
    EXPECT_EQ(info["hay"], false);
  }
  publicar(cuerpo("2.6.10"));
  EXPECT_EQ(comprobar()["hay"], true);
  // No version counts as "0".
  json c = cuerpo();
  c.erase("version");
  publicar(c);
  EXPECT_EQ(claves(comprobar()), kBase);
  // A package address ending in "/" names no file.
  c = cuerpo();
  c["url"] = srv.base() + "/paquetes/";
  publicar(c);
  EXPECT_EQ(claves(comprobar()), kBase);
  // "ninguna".
  srv.servir(ruta_lista(), Respuesta{200, R"({"ninguna": true})"});
  EXPECT_EQ(claves(comprobar()), kBase);
}

TEST_F(Comprobar, SignatureMustHoldOverTheTextAsReceived) {
  const std::string parte = b64url(cuerpo().dump());
  const std::string firma = b64url(clave.firmar(parte));
  auto con = [&](const std::string& firmado) {
    srv.servir(ruta_lista(), Respuesta{200, json{{"firmado", firmado}}.dump()});
    return comprobar();
  };
  EXPECT_EQ(con(parte + "." + firma)["hay"], true);
  // Any one character of the body part changed.
  for (std::size_t i : {std::size_t{0}, parte.size() / 2, parte.size() - 1}) {
    std::string otra = parte;
    otra[i] = otra[i] == 'A' ? 'B' : 'A';
    json info = con(otra + "." + firma);
    EXPECT_EQ(info["error"], actualizar::FIRMA_NO_VALIDA) << i;
    EXPECT_EQ(info["hay"], false);
    EXPECT_EQ(claves(info), kConError);
  }
  // Signed by another key.
  ClavePrueba otra_clave;
  EXPECT_EQ(con(parte + "." + b64url(otra_clave.firmar(parte)))["error"], actualizar::FIRMA_NO_VALIDA);
  // A signature part of 63 bytes.
  EXPECT_EQ(con(parte + "." + b64url(clave.firmar(parte).substr(0, 63)))["error"], actualizar::FIRMA_NO_VALIDA);
  // A body that is not even base64 or JSON is refused by its signature first:
  // nothing of it is decoded before the signature has passed.
  EXPECT_EQ(con("%%%%." + firma)["error"], actualizar::FIRMA_NO_VALIDA);
  // The signature over the decoded body is not the signature over the text.
  EXPECT_EQ(con(parte + "." + b64url(clave.firmar(cuerpo().dump())))["error"], actualizar::FIRMA_NO_VALIDA);
}

TEST_F(Comprobar, ListsForSomethingElseAreRefused) {
  std::vector<json> casos;
  json c = cuerpo();
  c["plat"] = "mac_arm64";
  casos.push_back(c);
  c = cuerpo();
  c["app"] = "velmorante-personal";
  casos.push_back(c);
  c = cuerpo();
  c["t"] = "ia";
  casos.push_back(c);
  c = cuerpo();
  c.erase("t");
  casos.push_back(c);
  c = cuerpo();
  c["url"] = "http://otro.example/paquetes/Velmorante-2.7.0.dmg";
  casos.push_back(c);
  c = cuerpo();
  c["url"] = srv.base() + "/otros/Velmorante-2.7.0.dmg";
  casos.push_back(c);
  c = cuerpo();
  c["sha256"] = std::string(63, 'a');
  casos.push_back(c);
  c = cuerpo();
  c.erase("sha256");
  casos.push_back(c);
  for (const auto& x : casos) {
    publicar(x);
    json info = comprobar();
    EXPECT_EQ(info["error"], actualizar::NO_ES_PARA_ESTE) << x.dump();
    EXPECT_EQ(claves(info), kConError);
  }
  // A correctly signed list of another channel's folder is still for another program.
  actualizar::configuracion().edicion = "beta";
  srv.servir(ruta_lista("beta"), Respuesta{200, respuesta_firmada(clave, cuerpo())});
  EXPECT_EQ(comprobar()["error"], actualizar::NO_ES_PARA_ESTE);
}

TEST_F(Comprobar, MalformedAnswersGiveAnError) {
  const std::string bueno = firmado(clave, cuerpo().dump());
  const std::string parte = bueno.substr(0, bueno.find('.'));
  const std::vector<std::string> respuestas = {
      json{{"firmado", parte}}.dump(),                     // no "."
      json{{"firmado", bueno + ".x"}}.dump(),              // two "."
      "{}",                                                // neither member
      cuerpo().dump(),                                     // a plain manifest, unsigned
      "[1, 2]",                                            // not an object
      "no es json",
      json{{"firmado", "\xc3\xa9" + bueno}}.dump(),        // a body part outside ASCII
      json{{"firmado", firmado(clave, "[1]")}}.dump(),     // a signed body that is not an object
      json{{"firmado", firmado(clave, "{no json")}}.dump(),
  };
  for (const auto& r : respuestas) {
    srv.servir(ruta_lista(), Respuesta{200, r});
    json info = comprobar();
    EXPECT_EQ(claves(info), kConError) << r << " " << info.dump();
    EXPECT_NE(info["error"], actualizar::FIRMA_NO_VALIDA) << r;
    EXPECT_FALSE(info["error"].get<std::string>().empty());
  }
  // An error status.
  srv.servir(ruta_lista(), Respuesta{500, "{}"});
  EXPECT_EQ(claves(comprobar()), kConError);
}

TEST_F(Comprobar, TurnedOffOrInertMakesNoRequest) {
  // "personal" turns checks off, even with nothing listening.
  actualizar::configuracion().edicion = " Personal ";
  ::setenv("VELMORANTE_ACTUALIZACIONES", "http://127.0.0.1:1", 1);
  json info = comprobar();
  EXPECT_EQ(info, (json{{"hay", false},
                        {"actual", "2.6.3"},
                        {"edicion", "personal"},
                        {"plataforma", "mac_x86_64"},
                        {"aviso", "Esta edición de Velmorante no busca actualizaciones."}}));
  // The platform of this build.
  actualizar::configuracion().edicion.reset();
  actualizar::configuracion().plataforma.reset();
  // Not a claim that this is the latest version: no check was made.
  EXPECT_EQ(comprobar(), (json{{"hay", false},
                               {"actual", "2.6.3"},
                               {"edicion", "venta"},
                               {"plataforma", "otra"},
                               {"aviso", "Velmorante no ofrece actualizaciones para este sistema."}}));
  EXPECT_TRUE(srv.peticiones().empty());
}

TEST_F(Comprobar, NoConnectionIsAnError) {
  ::setenv("VELMORANTE_ACTUALIZACIONES", "http://127.0.0.1:1", 1);
  json info = comprobar(2);
  EXPECT_EQ(claves(info), kConError) << info.dump();
  EXPECT_EQ(info["plataforma"], "mac_x86_64");
}

TEST_F(Comprobar, UpdateServerWithoutTheTestBase) {
  ::unsetenv("VELMORANTE_ACTUALIZACIONES");
  srv.servir("/servidor/v1/actualizacion?app=velmorante-venta&plat=mac_x86_64",
             Respuesta{200, respuesta_firmada(clave, cuerpo())});
  json info = comprobar();
  EXPECT_EQ(info["hay"], true) << info.dump();
  auto ps = srv.peticiones();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].ruta, "/servidor/v1/actualizacion?app=velmorante-venta&plat=mac_x86_64");
}

TEST_F(Comprobar, TimeLimitOnASilentServer) {
  // A server that never answers within the limit: the check gives up.
  auto suelta = std::make_shared<std::atomic<bool>>(false);
  srv.servir(ruta_lista(), Respuesta{200, "{}", false, [suelta] {
                                       while (!suelta->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     }});
  json info = comprobar(0.5);
  suelta->store(true);
  EXPECT_EQ(claves(info), kConError) << info.dump();
}
