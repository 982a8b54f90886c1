#pragma once
// The route tests' server: the real handler and route table over a scripted
// wedding, a POST helper, and a log of what the stand-in runners were given.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "app/http/server.h"
#include "app/rutas.h"
#include "app/solo_lectura.h"
#include "herramientas_fixture.h"
#include "http_client.h"

namespace kh_rutas {

using namespace kh_herr;

// What a stand-in runner was given.
struct Llamada {
  std::string runner;
  json args;
};

class ConServidor : public Herramientas {
 protected:
  void SetUp() override {
    Herramientas::SetUp();
    TOKEN = "tok_rutas_0123456789abcd";
    ENTRADA.c = "code_rutas_0123456789abc";
    handler = std::make_unique<http::Handler>(entorno_http());
    server = std::make_unique<http::Server>([this](const http::Request& r, http::Responder& o) { handler->handle(r, o); });
    ASSERT_TRUE(server->bind(0));
    server->start();
  }
  void TearDown() override {
    server->stop();
    Herramientas::TearDown();
  }
  // Records a runner's arguments; the job's result names the runner.
  json anota(const std::string& r, json a) {
    std::lock_guard<std::mutex> g(m);
    llamadas.push_back({r, std::move(a)});
    return json{{"hecho", r}};
  }
  testhttp::Answer post(const std::string& path, const std::string& body) {
    return testhttp::exchange(server->port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KH-Token: " + TOKEN +
                                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Posts; when a job was accepted waits for it and returns what its runner
  // was given with the job's kind and result (null when nothing started).
  json enviar(const std::string& path, const std::string& body, int& status, std::string& answer) {
    std::size_t antes;
    {
      std::lock_guard<std::mutex> g(m);
      antes = llamadas.size();
    }
    auto a = post(path, body);
    status = a.status;
    answer = a.body;
    if (a.status != 200) return nullptr;
    json t = esperar_herramienta();
    std::lock_guard<std::mutex> g(m);
    if (llamadas.size() == antes) return nullptr;
    return json{{"runner", llamadas.back().runner}, {"kind", t["kind"]}, {"args", llamadas.back().args},
                {"result", t["result"]}};
  }

  struct Caso {
    std::string ruta;
    std::string cuerpo;
    int status;
    std::string respuesta;  // the answer's body as JSON (checked when not empty)
    json args;              // what the runner was given; null: nothing started
  };
  // Runs the cases in turn: status, answer, and what the runner of `kind` was given.
  void comprobar(const std::vector<Caso>& casos, const std::string& kind) {
    for (const auto& c : casos) {
      SCOPED_TRACE(c.ruta + " " + c.cuerpo);
      int status = 0;
      std::string answer;
      json got = enviar(c.ruta, c.cuerpo, status, answer);
      EXPECT_EQ(status, c.status) << answer;
      if (!c.respuesta.empty()) {
        if (texto_exacto) {
          EXPECT_EQ(answer, c.respuesta);
        } else {
          EXPECT_EQ(json::parse(answer, nullptr, false), json::parse(c.respuesta));
        }
      }
      if (c.args.is_null()) {
        EXPECT_TRUE(got.is_null()) << got;
        continue;
      }
      ASSERT_FALSE(got.is_null());
      EXPECT_EQ(got["kind"], kind);
      EXPECT_EQ(got["runner"], kind);
      EXPECT_EQ(got["args"], c.args);
      EXPECT_EQ(got["result"], json({{"hecho", kind}}));
    }
  }
  // Marks the tool slot busy with another tool's job.
  void ocupar() {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL.running = true;
    TOOL.kind = "audio";
  }
  void liberar() {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL = ToolState{};
  }

  // Runs `cuerpo` while the settings file cannot be replaced (the data folder
  // read-only). Its requests go to a server started on that thread, so they and
  // the jobs they start meet the same limits.
  void sin_guardar_ajustes(const std::function<void()>& cuerpo) {
    con_carpeta_solo_lectura(tmp + "/datos", [&] {
      auto propio = std::make_unique<http::Server>(
          [this](const http::Request& r, http::Responder& o) { handler->handle(r, o); });
      ASSERT_TRUE(propio->bind(0));
      propio->start();
      std::swap(server, propio);
      cuerpo();
      std::swap(server, propio);
      propio->stop();
    });
  }

  // Answers compared to the letter (escapes and spacing too), not as JSON values.
  bool texto_exacto = false;
  std::mutex m;
  std::vector<Llamada> llamadas;
  std::unique_ptr<http::Handler> handler;
  std::unique_ptr<http::Server> server;
};

inline const char* const OCUPADO = "{\"error\": \"Espera a que termine lo que est\\u00e1 en marcha.\"}";

// An error answer's body.
inline std::string E(const std::string& texto) { return json{{"error", texto}}.dump(); }

// A JSON text of a string, for building bodies.
inline std::string q(const std::string& s) { return json(s).dump(); }

}  // namespace kh_rutas
