// Showing a result in the file manager through a stand-in xdg-open that
// behaves like Debian's: it keeps running the file manager it started. The
// route answers within the opener's short watch and a synchronisation frees
// its slot at once, while the file manager lives on.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/actualizacion.h"
#include "app/ajustes.h"
#include "app/http/handler.h"
#include "app/programa.h"
#include "app/records.h"
#include "app/runner.h"
#include "app/rutas.h"
#include "app/rutas_canciones.h"
#include "http_client.h"
#include "platform/programs.h"
#include "sync/engine/syncjob.h"

using namespace korrelhaven;
namespace fs = std::filesystem;
using testprog::Clock;
using testprog::since;

namespace {

Llavero sin_llavero() {
  Llavero l;
  l.disponible = [] { return false; };
  l.guardar = [](const std::string&, const std::string&) { return false; };
  l.leer = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  l.borrar = [](const std::string&) {};
  return l;
}

class Mostrar : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = core::make_temp_dir("kh_mostrar_");
    fs::create_directories(tmp + "/datos");
    fs::create_directories(tmp + "/boda");
    usar_almacen(AlmacenAjustes([this] { return tmp + "/datos"; }, sin_llavero()));
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (opener.dir + ":" + old_path).c_str(), 1);
    // A desktop to show the folder on; the variable is all the program looks at.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"})
      if (const char* x = std::getenv(v)) old_display.emplace_back(v, x);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":97", 1);
    saved = runner_hooks();
  }
  void TearDown() override {
    runner_hooks() = saved;
    ::unsetenv("DISPLAY");
    for (const auto& [k, v] : old_display) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("PATH", old_path.c_str(), 1);
    usar_almacen(std::nullopt);
    core::remove_tree(tmp);
  }
  // The file manager the stand-in started is still running.
  void expect_file_manager_runs(const std::string& folder) {
    ASSERT_TRUE(testprog::wait_for([&] { return fs::exists(opener.dir + "/child.pid"); }, 20));
    EXPECT_EQ(opener.args(), folder + "\n");
    int child = std::atoi(testprog::slurp(opener.dir + "/child.pid").c_str());
    EXPECT_EQ(::kill(child, 0), 0);
  }
  testprog::FakeOpener opener{
      "sleep 300 &\n"
      "echo $! > \"$D/child.tmp\" && mv \"$D/child.tmp\" \"$D/child.pid\"\n"
      "wait\n"};
  // POST `route` with a JSON body.
  testhttp::Answer post(const std::string& route, const json& cuerpo) {
    TOKEN = "tok_mostrar_0123456789ab";
    http::Handler handler(entorno_http());
    http::Server server([&](const http::Request& r, http::Responder& o) { handler.handle(r, o); });
    EXPECT_TRUE(server.bind(0));
    server.start();
    const std::string body = cuerpo.dump();
    auto a = testhttp::exchange(server.port(), "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KH-Token: " +
                                                   TOKEN + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    server.stop();
    return a;
  }
  testhttp::Answer reveal_route(const std::string& ruta) { return post("/api/reveal", json{{"ruta", ruta}}); }
  std::string tmp, old_path;
  std::vector<std::pair<std::string, std::string>> old_display;
  RunnerHooks saved;
};

}  // namespace

// An opener still running when the watch ends has shown the folder: the
// route says so without waiting on the file manager.
TEST_F(Mostrar, RevealRouteAnswersWhileTheFileManagerRuns) {
  std::string xml = tmp + "/boda/Boda - Velmorante.xml";
  std::ofstream(xml) << "<xmeml/>";
  registrar_salidas({xml});
  auto t0 = Clock::now();
  auto a = reveal_route(xml);
  // Within the watch and a margin for a loaded machine, far from the
  // opener's minutes.
  EXPECT_LT(since(t0), 2 * platform::OPENER_WATCH_S);
  EXPECT_EQ(a.status, 200) << a.raw;
  // The answer came while the opener, which waits on its file manager for
  // minutes, still ran: the route's watch of it ended by itself.
  const int abridor = std::atoi(testprog::slurp(opener.dir + "/opener.pid").c_str());
  ASSERT_GT(abridor, 0);
  EXPECT_EQ(::kill(abridor, 0), 0) << "the opener had ended before the answer";
  expect_file_manager_runs(tmp + "/boda");
}

TEST_F(Mostrar, SyncShowingItsTimelineFreesTheSlotAtOnce) {
  // The engine is replaced by a scripted success; showing the timeline is the
  // real one.
  runner_hooks().run = [](engine::SyncJob& j, const std::optional<std::string>&) {
    engine::ClipRecord c;
    c.id = 0;
    c.path = j.folder + "/r.wav";
    c.name = c.rel = "r.wav";
    c.group = "Grabadora";
    c.duration = 60;
    c.audio = media::AudioInfo{2, 48000, "pcm_s16le"};
    j.clips = std::vector<engine::ClipRecord>{c};
    j.positions = {{0, 0.0}};
    j.synced = {0};
    j.conf = {{0, 20.0}};
    j.drift_info = std::vector<core::json>{};
  };
  _ajustes(json{{"abrir_al_terminar", true}, {"crear_fcpxml", false}});
  std::ofstream(tmp + "/boda/r.wav") << "x";
  ASSERT_TRUE(iniciar_sync());
  auto t0 = Clock::now();
  run_job({{std::string("Grabadora"), {tmp + "/boda/r.wav"}}}, "25", "Boda", false, tmp + "/boda");
  EXPECT_LT(since(t0), 1.0);
  json s = estado_sync();
  EXPECT_FALSE(s["running"].get<bool>()) << s;
  EXPECT_EQ(s["message"], "Hecho. XML guardado en " + tmp + "/boda") << s;
  expect_file_manager_runs(tmp + "/boda");
}

// Without a desktop (no display) or without an opener that can start, the
// page hears that the folder could not be opened and where it is, instead of
// a success with nothing shown.
TEST_F(Mostrar, RevealThatCannotOpenSaysSo) {
  std::string xml = tmp + "/boda/Boda - Velmorante.xml";
  std::ofstream(xml) << "<xmeml/>";
  registrar_salidas({xml});
  const std::string dicho = core::py_json_dumps(
      json{{"error", "No se ha podido abrir la carpeta. Ábrela tú en el gestor de archivos: " + tmp + "/boda"}});

  ::unsetenv("DISPLAY");
  auto a = reveal_route(xml);
  EXPECT_EQ(a.status, 503) << a.raw;
  EXPECT_EQ(a.body, dicho);

  ::setenv("DISPLAY", ":97", 1);
  std::ofstream(opener.dir + "/xdg-open") << "#!/no/such/shell\n";
  a = reveal_route(xml);
  EXPECT_EQ(a.status, 503) << a.raw;
  EXPECT_EQ(a.body, dicho);
  EXPECT_FALSE(opener.started());
}

// An xdg-open that starts and at once gives up (4: "action failed"; 3: "no
// method available") has opened nothing: the manual, the download page, the
// folder and the AudD panel each answer with what to open by hand.
TEST_F(Mostrar, AnOpenerThatGivesUpIsAFailureSaidWithWhatToOpen) {
  std::string xml = tmp + "/boda/Boda - Velmorante.xml";
  std::ofstream(xml) << "<xmeml/>";
  registrar_salidas({xml});
  const auto pagina = [](const std::string& url) {
    return core::py_json_dumps(json{{"error", "No se ha podido abrir el navegador. Abre tú esta dirección en él: " + url}});
  };
  const std::string carpeta = core::py_json_dumps(
      json{{"error", "No se ha podido abrir la carpeta. Ábrela tú en el gestor de archivos: " + tmp + "/boda"}});
  struct Caso {
    const char* que;
    std::string ruta;
    json cuerpo;
    std::string dicho;
  };
  const Caso casos[] = {
      {"Abrir el manual", "/api/abrir", json{{"que", "manual"}}, pagina(pagina_manual(nullptr))},
      {"Página de descarga", "/api/abrir", json{{"que", "descarga"}}, pagina(pagina_descarga())},
      {"Mostrar en la carpeta", "/api/reveal", json{{"ruta", xml}}, carpeta},
      {"Abrir el panel de AudD", "/api/abrir_enlace", json{{"url", AUDD_PANEL_URL}}, pagina(AUDD_PANEL_URL)},
  };
  for (int salida : {4, 3}) {
    std::ofstream(opener.dir + "/xdg-open") << "#!/bin/sh\nD='" << opener.dir << "'\n"
                                            << "printf '%s\\n' \"$@\" >> \"$D/args\"\nexit " << salida << "\n";
    for (const auto& c : casos) {
      SCOPED_TRACE(std::string(c.que) + ", exit " + std::to_string(salida));
      fs::remove(opener.dir + "/args");
      auto a = post(c.ruta, c.cuerpo);
      EXPECT_EQ(a.status, 503) << a.raw;
      EXPECT_EQ(a.body, c.dicho);
      EXPECT_TRUE(opener.started()) << "xdg-open was never asked";
    }
  }
}
