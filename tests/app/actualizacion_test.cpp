// The application's side of the self-update: the cached check, the install
// runner in the tool slot, the update, download-page, manual and quit routes,
// and the unattended update test of this build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/actualizacion.h"
#include "app/http/handler.h"
#include "app/http/server.h"
#include "app/programa.h"
#include "app/records.h"
#include "app/rutas.h"
#include "core/paths.h"
#include "servidor_prueba.h"
#include "update/comprobar.h"
#include "update/configuracion.h"
#include "update/plataforma.h"

using namespace korrelhaven;
namespace fs = std::filesystem;

namespace {

// Replaces the update hooks for one test and puts the real ones back after.
class ActualizacionApp : public ::testing::Test {
 protected:
  void SetUp() override {
    guardados = actualizacion_hooks();
    auto& h = actualizacion_hooks();
    h.comprobar = [this] {
      ++comprobaciones;
      return respuesta;
    };
    h.reloj = [this] { return reloj; };
    h.terminar = [this](double s) { terminado = s; };
    h.abrir = [this](const std::string& u) {
      abiertos.push_back(u);
      return abre;
    };
    h.actualizar = [this](const core::CancelToken&) -> json {
      if (fallo) throw actualizar::ErrorActualizar(*fallo);
      return json{{"version", "2.7.0"}, {"app", "/Aplicaciones/Velmorante.app"}};
    };
    _olvidar_actualizacion();
  }
  void TearDown() override {
    actualizacion_hooks() = guardados;
    _olvidar_actualizacion();
  }

  ActualizacionHooks guardados;
  std::atomic<int> comprobaciones{0};
  json respuesta = json{{"hay", false}, {"actual", "2.6.3"}, {"edicion", "venta"}, {"plataforma", "otra"}};
  double reloj = 1000.0;
  std::atomic<double> terminado{-1.0};
  std::vector<std::string> abiertos;
  bool abre = true;
  std::optional<std::string> fallo;
};

using RutasActualizacion = kh_servidor::ConRutas<ActualizacionApp>;

json nueva(bool puede = true) {
  return json{{"hay", true},           {"actual", "2.6.3"},        {"edicion", "venta"},
              {"plataforma", "mac_x86_64"}, {"version", "2.7.0"}, {"notas", ""},
              {"bytes", 10},           {"archivo", "V.dmg"},       {"url", "https://x/V.dmg"},
              {"sha256", std::string(64, 'a')}, {"puede_instalar", puede}};
}

}  // namespace

TEST_F(ActualizacionApp, CheckIsCachedForSixHours) {
  json a = _comprobar_actualizacion();
  EXPECT_EQ(comprobaciones, 1);
  EXPECT_EQ(a, respuesta);
  reloj += 600;  // ten minutes later
  respuesta["hay"] = true;
  EXPECT_EQ(_comprobar_actualizacion(), a);
  EXPECT_EQ(comprobaciones, 1);
  reloj = 1000.0 + 21599.5;
  _comprobar_actualizacion();
  EXPECT_EQ(comprobaciones, 1);
  reloj = 1000.0 + 21600.0;
  EXPECT_EQ(_comprobar_actualizacion()["hay"], true);
  EXPECT_EQ(comprobaciones, 2);
  // A forced check always runs and refreshes the cache.
  respuesta["x"] = 1;
  EXPECT_EQ(_comprobar_actualizacion(true)["x"], 1);
  EXPECT_EQ(comprobaciones, 3);
  EXPECT_EQ(_comprobar_actualizacion()["x"], 1);
  EXPECT_EQ(comprobaciones, 3);
  // A failed check is cached like any other, until a forced one.
  respuesta = json{{"hay", false}, {"error", "sin red"}};
  _comprobar_actualizacion(true);
  respuesta = json{{"hay", false}};
  reloj += 3600;
  EXPECT_EQ(_comprobar_actualizacion()["error"], "sin red");
  EXPECT_EQ(comprobaciones, 4);
}

TEST_F(ActualizacionApp, ManualSectionsAndDownloadPage) {
  const std::string sitio = actualizar::configuracion().sitio_web;
  EXPECT_EQ(pagina_descarga(), sitio + "/descargar/velmorante");
  EXPECT_EQ(pagina_manual("color"), sitio + "/velmorante/manual#color");
  EXPECT_EQ(pagina_manual("ajustes"), sitio + "/velmorante/manual#ajustes");
  for (const json& s : {json("Color"), json("otra"), json(5), json(nullptr), json("")})
    EXPECT_EQ(pagina_manual(s), sitio + "/velmorante/manual") << s.dump();
}

TEST_F(RutasActualizacion, SearchAlwaysChecksAndGetUsesTheCache) {
  auto a = post("/api/actualizacion/buscar");
  auto b = post("/api/actualizacion/buscar");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, core::py_json_dumps(respuesta));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(comprobaciones, 2);
  auto g = get("/api/actualizacion");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, core::py_json_dumps(respuesta));
  EXPECT_EQ(comprobaciones, 2);
  // A failed check is passed on with 200.
  respuesta = json{{"hay", false}, {"error", "sin conexión"}};
  auto c = post("/api/actualizacion/buscar");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, core::py_json_dumps(respuesta));
}

TEST_F(RutasActualizacion, InstallRefusals) {
  auto r = post("/api/actualizacion/instalar");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, core::py_json_dumps(json{{"error", "Ya tienes la última versión."}}));
  respuesta = json{{"hay", false}, {"error", "sin conexión"}};
  r = post("/api/actualizacion/instalar");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, core::py_json_dumps(json{{"error", "sin conexión"}}));
  // Nothing was checked: no claim about the version.
  respuesta = json{{"hay", false}, {"actual", "2.6.3"}, {"aviso", actualizar::NO_SE_OFRECEN}};
  r = post("/api/actualizacion/instalar");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, core::py_json_dumps(json{{"error", "Velmorante no ofrece actualizaciones para este sistema."}}));
  respuesta = nueva(false);
  r = post("/api/actualizacion/instalar");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            core::py_json_dumps(json{{"error", "Esta copia no se puede actualizar sola: descarga la versión nueva."}}));
  EXPECT_EQ(comprobaciones, 4);
  // A busy slot, or a running synchronisation.
  respuesta = nueva();
  const std::string ocupado = core::py_json_dumps(json{{"error", "Espera a que termine lo que está en marcha."}});
  {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL.running = true;
  }
  r = post("/api/actualizacion/instalar");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, ocupado);
  {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL.running = false;
    STATE.running = true;
  }
  r = post("/api/actualizacion/instalar");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, ocupado);
  EXPECT_EQ(terminado, -1.0);
}

TEST_F(RutasActualizacion, InstallRunsAsAToolJobAndEndsTheProcessAfterwards) {
  respuesta = nueva();
  auto r = post("/api/actualizacion/instalar");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\": true}");
  json t = fin_de_herramienta();
  EXPECT_EQ(t["kind"], "act");
  EXPECT_EQ(t["message"], "Hecho.");
  EXPECT_EQ(t["progress"], 1.0);
  EXPECT_EQ(t["result"], (json{{"version", "2.7.0"}, {"app", "/Aplicaciones/Velmorante.app"}}));
  EXPECT_EQ(terminado, 2.0);
}

TEST_F(RutasActualizacion, FailedInstallKeepsTheProgramRunning) {
  respuesta = nueva();
  fallo = "cancelado";
  EXPECT_EQ(post("/api/actualizacion/instalar").status, 200);
  json t = fin_de_herramienta();
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  EXPECT_EQ(t["error"], "cancelado");
  EXPECT_EQ(terminado, -1.0);
}

TEST_F(RutasActualizacion, OutsidePages) {
  const std::string sitio = actualizar::configuracion().sitio_web;
  EXPECT_EQ(post("/api/abrir", R"({"que": "descarga"})").body, "{\"ok\": true}");
  EXPECT_EQ(post("/api/abrir", R"({"que": "manual", "seccion": "color"})").status, 200);
  EXPECT_EQ(post("/api/abrir", R"({"que": "manual", "seccion": "Color"})").status, 200);
  EXPECT_EQ(post("/api/abrir", R"({"que": "manual", "seccion": 3})").status, 200);
  EXPECT_EQ(post("/api/abrir", R"({"que": "manual"})").status, 200);
  EXPECT_EQ(abiertos, (std::vector<std::string>{sitio + "/descargar/velmorante", sitio + "/velmorante/manual#color",
                                                sitio + "/velmorante/manual", sitio + "/velmorante/manual",
                                                sitio + "/velmorante/manual"}));
  auto r = post("/api/abrir", R"({"que": "Manual"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\": \"no existe\"}");
  EXPECT_EQ(post("/api/abrir", "[1]").status, 500);
  EXPECT_EQ(abiertos.size(), 5u);

  // A browser that could not start is said, with the address to open by hand.
  abre = false;
  for (const auto& [cuerpo, url] : {std::pair<std::string, std::string>{R"({"que": "descarga"})", sitio + "/descargar/velmorante"},
                                    {R"({"que": "manual", "seccion": "tempo"})", sitio + "/velmorante/manual#tempo"}}) {
    auto f = post("/api/abrir", cuerpo);
    EXPECT_EQ(f.status, 503) << cuerpo;
    EXPECT_EQ(f.body, core::py_json_dumps(json{{"error", "No se ha podido abrir el navegador. Abre tú esta "
                                                          "dirección en él: " + url}}));
  }
}

// ------------------------------------------------------------ the real program

TEST(ActualizacionPrograma, UnattendedTestOnThisBuildFindsNothing) {
  testprog::Home h;
  auto env = h.env();
  // Even with a test base named, this build's platform makes no request.
  env.push_back("VELMORANTE_ACTUALIZACIONES=http://127.0.0.1:1");
  testprog::Running p({testprog::kProgram, "--actualizar-prueba"}, env, false);
  int st = p.wait_exit(60);
  ASSERT_NE(st, -1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  ASSERT_TRUE(p.wait_output("ERROR", 10)) << p.output();
  EXPECT_EQ(p.output(), "  0% Buscando la versión nueva…\nERROR ya tienes la última versión\n");
}

TEST(ActualizacionPrograma, QuitAnswersThenEndsAndTheEntryPageGoes) {
  testprog::Home h;
  testprog::FakeOpener opener("sleep 300 &\nwait\n");
  auto env = h.env();
  env.push_back(opener.path_env());
  const std::string token = "tok_salir_0123456789abcdef";
  env.push_back("KORRELHAVEN_TOKEN=" + token);
  testprog::Running p({testprog::kProgram, "--navegador"}, env, true);
  ASSERT_TRUE(p.wait_output("Velmorante en http://127.0.0.1:", 60)) << p.output();
  ASSERT_TRUE(testprog::wait_for([&] { return opener.started(); }, 60)) << p.output();
  std::smatch m;
  std::string out = p.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Velmorante en http://127\.0\.0\.1:(\d+)/)")));
  const int port = std::stoi(m[1].str());
  auto paginas = [&] {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h.data(), ec))
      if (e.path().filename().string().rfind("entrar-", 0) == 0) v.push_back(e.path());
    return v;
  };
  ASSERT_EQ(paginas().size(), 1u);

  auto a = testhttp::exchange(static_cast<uint16_t>(port),
                              "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nX-KH-Token: " + token +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\": true}");
  int st = p.wait_exit(30);
  ASSERT_NE(st, -1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(paginas(), std::vector<std::string>{});
}
