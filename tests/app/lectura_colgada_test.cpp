// A media file whose reads never return (a hung network share) neither hangs
// the media listing nor a synchronisation or a tool: "/api/describe" gives up
// on it and lists the rest, and a cancel ends a synchronisation or a tool
// stuck on it, so the next one can start. On a real share that takes every
// request and never answers, where a thread waits in the kernel out of reach
// of any cancel, the tool's slot lets its job go and the waveform and mix
// routes give up, each saying which file does not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/ajustes.h"
#include "app/records.h"
#include "app/rutas.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "http_client.h"
#include "media/hung_reads.h"
#include "share_colgada.h"

using namespace korrelhaven;
using hung_reads::HungReads;

namespace {

Llavero sin_llavero() {
  Llavero l;
  l.disponible = [] { return false; };
  l.guardar = [](const std::string&, const std::string&) { return false; };
  l.leer = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  l.borrar = [](const std::string&) {};
  return l;
}

class LecturaColgada : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = core::make_temp_dir("kh_colgada_");
    std::filesystem::create_directories(tmp + "/datos");
    usar_almacen(AlmacenAjustes([this] { return tmp + "/datos"; }, sin_llavero()));
    TOKEN = "tok_colgada_0123456789ab";
    HERE = tmp;
    {
      std::lock_guard<std::mutex> g(LOCK);
      STATE.running = false;
      STATE.result = nullptr;
    }
    for (const char* n : {"a.wav", "b.wav", "colgado.wav"}) {
      auto r = core::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=2", "-y",
                                  tmp + "/" + n});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    handler = std::make_unique<http::Handler>(entorno_http());
    server = std::make_unique<http::Server>([this](const http::Request& r, http::Responder& o) { handler->handle(r, o); });
    ASSERT_TRUE(server->bind(0));
    server->start();
  }
  void TearDown() override {
    server->stop();
    usar_almacen(std::nullopt);
    core::remove_tree(tmp);
  }
  testhttp::Answer post(const std::string& path, const std::string& body) {
    return testhttp::exchange(server->port(),
                              "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KH-Token: " + TOKEN +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body,
                              120);
  }
  bool running() {
    std::lock_guard<std::mutex> g(LOCK);
    return STATE.running;
  }
  bool tool_running() {
    std::lock_guard<std::mutex> g(LOCK);
    return TOOL.running;
  }
  // Waits for the tool to end (a guard of a minute against a hang).
  bool wait_tool_idle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (tool_running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !tool_running();
  }
  // Waits for the synchronisation to end (a guard of a minute against a hang).
  bool wait_idle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !running();
  }
  // A tone in `carpeta`, named `nombre`.
  static void tono(const std::string& carpeta, const std::string& nombre) {
    auto r = core::run_process(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=2", "-y", carpeta + "/" + nombre});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string tmp;
  std::unique_ptr<http::Handler> handler;
  std::unique_ptr<http::Server> server;
};

TEST_F(LecturaColgada, DescribeGivesUpOnTheFileAndListsTheRest) {
  HungReads reads("colgado", 0, 1.0);
  auto a = post("/api/describe", "{\"paths\": [\"" + tmp + "/a.wav\", \"" + tmp + "/colgado.wav\", \"" + tmp +
                                     "/b.wav\"]}");
  ASSERT_FALSE(a.timed_out);
  ASSERT_EQ(a.status, 200) << a.body;
  json l = json::parse(a.body);
  ASSERT_EQ(l["files"].size(), 2u);
  EXPECT_EQ(l["files"][0]["name"], "a.wav");
  EXPECT_EQ(l["files"][1]["name"], "b.wav");
  EXPECT_EQ(l["skipped"], json::array({"colgado.wav"}));
  EXPECT_GE(reads.entered(), 1);
}

TEST_F(LecturaColgada, DescribeGivesUpSoonWithTheProgramsOwnLimits) {
  HungReads reads("colgado");  // the program's stall limit, as delivered
  auto a = post("/api/describe", "{\"paths\": [\"" + tmp + "/colgado.wav\", \"" + tmp + "/a.wav\"]}");
  ASSERT_FALSE(a.timed_out);
  ASSERT_EQ(a.status, 200) << a.body;
  json l = json::parse(a.body);
  ASSERT_EQ(l["files"].size(), 1u);
  EXPECT_EQ(l["files"][0]["name"], "a.wav");
  EXPECT_EQ(l["skipped"], json::array({"colgado.wav"}));
}

TEST_F(LecturaColgada, CancelEndsAToolStuckOnTheFileAndFreesTheSlot) {
  {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL = ToolState{};
  }
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"/api/master/start", "{\"path\": \"" + tmp + "/colgado.wav\"}"},
      {"/api/tempo/start", "{\"paths\": [\"" + tmp + "/colgado.wav\"]}"},
  };
  for (const auto& [ruta, cuerpo] : casos) {
    SCOPED_TRACE(ruta);
    HungReads reads("colgado", 0, 3600.0);  // only the cancel can end it
    ASSERT_EQ(post(ruta, cuerpo).status, 200);
    ASSERT_TRUE(reads.wait_entered());
    EXPECT_EQ(post(ruta, cuerpo).status, 400);  // really stuck: the slot is busy
    EXPECT_EQ(post("/api/tool_cancel", "{}").status, 200);
    ASSERT_TRUE(wait_tool_idle());
    {
      std::lock_guard<std::mutex> g(LOCK);
      EXPECT_EQ(TOOL.message, "Cancelado.");
      EXPECT_FALSE(TOOL.error.has_value());
    }
    // The slot is free: the same tool starts again, and ends on a cancel again.
    ASSERT_EQ(post(ruta, cuerpo).status, 200);
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (reads.entered() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(reads.entered(), 2);
    EXPECT_EQ(post("/api/tool_cancel", "{}").status, 200);
    ASSERT_TRUE(wait_tool_idle());
  }
  std::lock_guard<std::mutex> g(LOCK);
  TOOL = ToolState{};
}

TEST_F(LecturaColgada, CancelEndsASyncStuckOnTheFileAndANewOneCanStart) {
  HungReads reads("colgado", 0, 3600.0);  // only the cancel can end it
  const std::string body = "{\"groups\": [{\"name\": \"Cam\", \"paths\": [\"" + tmp + "/a.wav\", \"" + tmp +
                           "/colgado.wav\"]}], \"destino\": \"" + tmp + "\"}";
  ASSERT_EQ(post("/api/start", body).status, 200);
  ASSERT_TRUE(reads.wait_entered());
  EXPECT_EQ(post("/api/start", body).status, 409);  // really stuck: still running
  EXPECT_EQ(post("/api/cancel", "{}").status, 200);
  ASSERT_TRUE(wait_idle());
  {
    std::lock_guard<std::mutex> g(LOCK);
    EXPECT_EQ(STATE.message, "Cancelado.");
  }
  // The next synchronisation starts (no 409 until a restart).
  ASSERT_EQ(post("/api/start", body).status, 200);
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (reads.entered() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(reads.entered(), 2);
  EXPECT_EQ(post("/api/cancel", "{}").status, 200);
  EXPECT_TRUE(wait_idle());
}

// What the user reads about a file on a share that stopped answering.
const std::string kNoResponde = "colgado.wav: el disco o la carpeta compartida donde está ha dejado de responder.";

TEST_F(LecturaColgada, CancelLetsGoOfAToolWhoseFileDoesNotAnswerAndTheNextJobRuns) {
  kh_test::ShareColgada share(tmp + "/share");
  tono(share.respaldo().string(), "colgado.wav");
  const std::string colgado = (share.punto() / "colgado.wav").string();
  share.colgar();
  ASSERT_EQ(post("/api/audio/start", json{{"items", {{{"path", colgado}}}}, {"limpieza", "media"}}.dump()).status, 200);
  EXPECT_EQ(post("/api/tool_cancel", "{}").status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  while (tool_running() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(tool_running()) << "the slot still holds the job 5 s after the cancel";
  {
    std::lock_guard<std::mutex> g(LOCK);
    EXPECT_EQ(TOOL.message, "Cancelado.");
    EXPECT_EQ(TOOL.error.value_or(""), kNoResponde);
  }
  // The next job on the same tool, on a local file, runs to its end.
  ASSERT_EQ(post("/api/audio/start", json{{"items", {{{"path", tmp + "/a.wav"}}}}, {"limpieza", "media"}}.dump()).status,
            200);
  ASSERT_TRUE(wait_tool_idle());
  {
    std::lock_guard<std::mutex> g(LOCK);
    EXPECT_EQ(TOOL.message, "Hecho.");
    EXPECT_FALSE(TOOL.error.has_value()) << *TOOL.error;
    ASSERT_TRUE(TOOL.result.is_object()) << TOOL.result;
    EXPECT_EQ(TOOL.result["archivos"].size(), 1u) << TOOL.result;
  }
  share.desmontar();
}

TEST_F(LecturaColgada, WaveformAndMixExportOfAStemThatDoesNotAnswerSaySo) {
  kh_test::ShareColgada share(tmp + "/share");
  tono(share.respaldo().string(), "colgado.wav");
  const std::string colgado = (share.punto() / "colgado.wav").string();
  registrar_salidas({colgado, tmp + "/a.wav"});
  share.colgar();
  struct Caso {
    const char* ruta;
    json cuerpo;
    int estado;
  };
  const Caso casos[] = {
      {"/api/mezcla/onda", json{{"ruta", colgado}}, 400},
      {"/api/mezcla/exportar", json{{"voces", colgado}, {"musica", tmp + "/a.wav"}}, 400},
      {"/api/mezcla/exportar", json{{"voces", tmp + "/a.wav"}, {"musica", colgado}}, 400},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.ruta + (" " + c.cuerpo.dump()));
    const std::string body = c.cuerpo.dump();
    auto a = testhttp::exchange(server->port(),
                                "POST " + std::string(c.ruta) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KH-Token: " + TOKEN +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                30);
    ASSERT_FALSE(a.timed_out) << "no answer within 30 s";
    EXPECT_EQ(a.status, c.estado) << a.raw;
    EXPECT_EQ(a.body, core::py_json_dumps(json{{"error", kNoResponde}}));
  }
  EXPECT_FALSE(tool_running());
  share.desmontar();
}

TEST_F(LecturaColgada, ListingAndRevealOfAFileThatDoesNotAnswerDoNotWaitForIt) {
  kh_test::ShareColgada share(tmp + "/share");
  tono(share.respaldo().string(), "colgado.wav");
  tono(share.respaldo().string(), "otro.wav");
  const std::string colgado = (share.punto() / "colgado.wav").string();
  registrar_salidas({colgado});
  share.colgar();
  // The listing skips the file, and asks its folder only once.
  auto a = post("/api/describe", json{{"paths", {tmp + "/a.wav", colgado, (share.punto() / "otro.wav").string(),
                                                 tmp + "/b.wav"}}}.dump());
  ASSERT_FALSE(a.timed_out);
  ASSERT_EQ(a.status, 200) << a.body;
  json l = json::parse(a.body);
  ASSERT_EQ(l["files"].size(), 2u) << l;
  EXPECT_EQ(l["files"][0]["name"], "a.wav");
  EXPECT_EQ(l["files"][1]["name"], "b.wav");
  EXPECT_EQ(l["skipped"], json::array({"colgado.wav", "otro.wav"}));
  a = post("/api/reveal", json{{"ruta", colgado}}.dump());
  ASSERT_FALSE(a.timed_out);
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.body, core::py_json_dumps(json{{"error", kNoResponde}}));
  share.desmontar();
}

}  // namespace
