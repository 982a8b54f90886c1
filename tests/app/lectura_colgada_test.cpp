// A media file whose reads never return (a hung network share) neither hangs
// the media listing nor a synchronisation or a tool: "/api/describe" gives up
// on it and lists the rest, and a cancel ends a synchronisation or a tool
// stuck on it, so the next one can start.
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

}  // namespace
