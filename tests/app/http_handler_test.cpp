#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/http/handler.h"
#include "core/paths.h"
#include "http_client.h"

using namespace korrelhaven::http;
using core::json;

namespace {

const std::string kToken = "TOKEN_abcdefghijklmnopqr";
const std::string kCode = "CODE_abcdefghijklmnopqrs";

struct Fixture {
  std::string dir = core::make_temp_dir("korrelhaven_http_");
  std::string produced = core::join(dir, "out.wav");
  std::string other = core::join(dir, "other.wav");
  std::atomic<int> pings{0};
  int peer = -1;          // the client's end when a test drives handle() itself
  std::string when_then;  // what that client had received when the route's `then` ran
  std::unique_ptr<Handler> handler;
  std::unique_ptr<Server> server;

  Fixture() {
    std::ofstream(core::join(dir, "ui.html")) << "<div id=\"estado\"></div>";
    std::string data(1000, '\0');
    for (int i = 0; i < 1000; ++i) data[i] = static_cast<char>(i % 251);
    std::ofstream(produced, std::ios::binary) << data;
    std::ofstream(other, std::ios::binary) << data;
    HandlerEnv env;
    env.token = kToken;
    env.entry_code = kCode;
    env.here = dir;
    env.sync_status = [] {
      return core::py_json_dumps(json{{"running", false}, {"progress", 0.0}, {"message", ""},
                                      {"error", nullptr}, {"result", nullptr}});
    };
    env.hello = [] { return json{{"app", "Velmorante"}}; };
    env.is_produced = [this](const std::string& p) { return p == produced; };
    env.on_ping = [this] { ++pings; };
    env.routes.push_back({"/api/value", "", [](const json&) -> Answer {
                            throw ValueError("Espera a que termine lo que está en marcha.");
                          }});
    env.routes.push_back({"/api/boom", "", [](const json&) -> Answer { throw std::runtime_error("roto"); }});
    env.routes.push_back({"/api/echo", "", [](const json& b) { return Answer{200, b}; }});
    env.routes.push_back({"/api/luego", "", [this](const json&) {
                            return Answer{200, json{{"ok", true}}, [this] {
                                            char buf[4096];
                                            ssize_t n;
                                            while ((n = ::read(peer, buf, sizeof buf)) > 0) when_then.append(buf, n);
                                          }};
                          }});
    env.routes.push_back({"/api/abrir", "manual", [](const json&) { return Answer{200, json{{"m", 1}}}; }});
    handler = std::make_unique<Handler>(env);
    server = std::make_unique<Server>([this](const Request& r, Responder& o) { handler->handle(r, o); });
    EXPECT_TRUE(server->bind(0));
    server->start();
  }
  ~Fixture() {
    server->stop();
    core::remove_tree(dir);
  }
  testhttp::Answer get(const std::string& target, const std::string& extra = "",
                       const std::string& host = "127.0.0.1:1") {
    return testhttp::exchange(server->port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n");
  }
  testhttp::Answer post(const std::string& target, const std::string& body, const std::string& extra,
                        const std::string& host = "127.0.0.1") {
    return testhttp::exchange(server->port(), "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
                                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

const std::string kTok = "X-KH-Token: " + kToken + "\r\n";
const std::string kJson = "Content-Type: application/json; charset=utf-8\r\n";

}  // namespace

TEST(HttpHandler, PingAnswerBytesAndHeaders) {
  Fixture f;
  auto a = f.post("/api/ping", "", kTok);
  EXPECT_EQ(a.raw.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(a.body, "{\"ok\": true}");
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.header("Content-Length"), "12");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(f.pings.load(), 1);
  // the media type is not checked for the ping alone; a query part makes it another path
  EXPECT_EQ(f.post("/api/ping?x=1", "", kTok).status, 403);
  EXPECT_EQ(f.post("/api/ping?x=1", "", kTok + kJson).body, "{\"error\": \"no existe\"}");
}

TEST(HttpHandler, AccessMatrix) {
  Fixture f;
  struct C {
    std::string what, method, target, extra, host;
    int status;
    std::string body;
  };
  const std::string cookie = "Cookie: a=1; khk=" + kToken + "; b=2\r\n";
  const std::string refused = "{\"error\": \"petici\\u00f3n no v\\u00e1lida\"}";
  // Without this program's session at all: a page of a program that has gone.
  const std::string unknown = "{\"error\": \"petici\\u00f3n no v\\u00e1lida\", \"sesion\": \"desconocida\"}";
  const std::string old_cookie = "Cookie: khk=tok_de_otro_programa_0000\r\nX-KH: 1\r\n";
  std::vector<C> cases = {
      {"status without token", "GET", "/api/status", "", "127.0.0.1", 403,
       "{\"error\": \"Abre Velmorante desde su icono.\", \"sesion\": \"desconocida\"}"},
      {"status with token", "GET", "/api/status", kTok, "127.0.0.1", 200,
       "{\"running\": false, \"progress\": 0.0, \"message\": \"\", \"error\": null, \"result\": null}"},
      {"status by cookie", "GET", "/api/status", cookie, "localhost:47811", 200, ""},
      {"wrong header, right cookie", "GET", "/api/status", "X-KH-Token: nope\r\n" + cookie, "127.0.0.1", 200, ""},
      {"host in capitals", "GET", "/api/status", kTok, "LOCALHOST", 403, "{\"error\": \"host\"}"},
      {"ipv6 host", "GET", "/", "", "[::1]:80", 403, "{\"error\": \"host\"}"},
      {"query on a route", "GET", "/api/status?t=1", kTok, "127.0.0.1", 404, "{\"error\": \"no existe\"}"},
      {"hello without token", "GET", "/api/hello", "", "127.0.0.1", 200, "{\"app\": \"Velmorante\"}"},
      {"hello with query needs token", "GET", "/api/hello?x=1", "", "127.0.0.1", 403, ""},
      {"other page paths", "GET", "/ui.html", "", "127.0.0.1", 404, ""},
      {"page", "GET", "/", "", "127.0.0.1", 200, "<div id=\"estado\"></div>"},
      {"cookie POST without X-KH", "POST", "/api/echo", cookie + kJson, "127.0.0.1", 403, refused},
      {"cookie POST with X-KH true", "POST", "/api/echo", cookie + kJson + "X-KH: true\r\n", "127.0.0.1", 403, refused},
      {"cookie POST with X-KH 1", "POST", "/api/echo", cookie + kJson + "X-KH: 1\r\n", "127.0.0.1", 200, "{}"},
      {"token POST", "POST", "/api/echo", kTok + kJson, "127.0.0.1", 200, "{}"},
      {"media type in capitals", "POST", "/api/echo", kTok + "Content-Type: Application/JSON\r\n", "127.0.0.1", 403, refused},
      {"text/plain", "POST", "/api/echo", kTok + "Content-Type: text/plain\r\n", "127.0.0.1", 403, refused},
      {"POST other host", "POST", "/api/echo", kTok + kJson, "example.com", 403, refused},
      {"POST without a session", "POST", "/api/echo", kJson, "127.0.0.1", 403, unknown},
      {"POST with another program's cookie", "POST", "/api/echo", old_cookie + kJson, "127.0.0.1", 403, unknown},
      {"POST with another program's token", "POST", "/api/echo", "X-KH-Token: nope\r\n" + kJson, "127.0.0.1", 403,
       unknown},
      {"no session, other host", "POST", "/api/echo", kJson, "example.com", 403, refused},
      {"POST unknown path", "POST", "/api/echo/", kTok + kJson, "127.0.0.1", 404, "{\"error\": \"no existe\"}"},
      {"abrir without que", "POST", "/api/abrir", kTok + kJson, "127.0.0.1", 404, ""},
  };
  for (const auto& c : cases) {
    auto a = c.method == "GET" ? f.get(c.target, c.extra, c.host) : f.post(c.target, "", c.extra, c.host);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.what;
    }
  }
}

TEST(HttpHandler, PostBodiesAndErrorAnswers) {
  Fixture f;
  auto h = kTok + kJson;
  EXPECT_EQ(f.post("/api/echo", "{\"a\": [1, 2.5, \"ñ\"]}", h).body, "{\"a\": [1, 2.5, \"\\u00f1\"]}");
  EXPECT_EQ(f.post("/api/echo", "not json", h).body, "{}");
  EXPECT_EQ(f.post("/api/echo", "\xEF\xBB\xBF[1]", h).body, "[1]");
  auto v = f.post("/api/value", "{}", h);
  EXPECT_EQ(v.status, 400);
  EXPECT_EQ(v.body, "{\"error\": \"Espera a que termine lo que est\\u00e1 en marcha.\"}");
  auto b = f.post("/api/boom", "{}", h);
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "{\"error\": \"roto\"}");
  EXPECT_EQ(f.post("/api/abrir", "{\"que\": \"manual\"}", h).body, "{\"m\": 1}");
}

// What a route leaves for after its answer (closing the window, ending the
// process) runs only once the whole answer is on the connection.
TEST(HttpHandler, RouteFollowUpRunsAfterTheAnswerIsWritten) {
  Fixture f;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);
  f.peer = sv[1];
  Request req;
  req.method = "POST";
  req.target = "/api/luego";
  req.headers = {{"Host", "127.0.0.1"}, {"X-KH-Token", kToken}, {"Content-Type", "application/json"}};
  Responder out(sv[0]);
  f.handler->handle(req, out);
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(f.when_then.rfind("HTTP/1.0 200 OK", 0), 0u) << f.when_then;
  EXPECT_TRUE(f.when_then.ends_with("\r\n\r\n{\"ok\": true}")) << f.when_then;
}

// A refused POST is answered as soon as its headers are in: the client sends
// a large declared body's headers only and still gets its 403 (the body is
// never waited for, so never held in memory).
TEST(HttpHandler, RefusedPostIsAnsweredWithoutItsBody) {
  Fixture f;
  const std::string refused = "{\"error\": \"petici\\u00f3n no v\\u00e1lida\"}";
  const std::string cookie = "Cookie: khk=" + kToken + "\r\n";
  const std::string head = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 15000000\r\n";
  const std::string unknown = "{\"error\": \"petici\\u00f3n no v\\u00e1lida\", \"sesion\": \"desconocida\"}";
  for (const auto& [extra, body] : std::vector<std::pair<std::string, std::string>>{
           {kJson, unknown},
           {cookie + kJson, refused},
           {"X-KH-Token: nope\r\n" + kJson, unknown},
           {kTok + "Content-Type: text/plain\r\n", refused}}) {
    auto a = testhttp::exchange(f.server->port(), head + extra + "\r\n", 20);
    EXPECT_FALSE(a.timed_out) << extra;
    EXPECT_EQ(a.status, 403) << extra;
    EXPECT_EQ(a.body, body) << extra;
  }
  // Refused with the first part of its body already sent: still the answer,
  // not a reset.
  auto part = testhttp::exchange(f.server->port(), head + kJson + "\r\n" + std::string(100000, '['), 20);
  EXPECT_EQ(part.status, 403);
  // Admitted, a declared length over the cap is refused without reading it.
  auto big = testhttp::exchange(f.server->port(),
                                "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 17000000\r\n" +
                                    kTok + kJson + "\r\n", 20);
  EXPECT_FALSE(big.timed_out);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(f.post("/api/echo", "[1]", kTok + kJson).body, "[1]");
}

// Bodies nested thousands deep used to bring the program down in whatever
// walked them next (the JSON writer, the settings copy); they are refused when
// parsed, and the program goes on serving.
TEST(HttpHandler, DeeplyNestedBodiesAreRefused) {
  Fixture f;
  const std::string h = kTok + kJson;
  auto nest = [](int n, const std::string& open, const std::string& close, const std::string& inner) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  const std::string refused = "{\"error\": \"petici\\u00f3n no v\\u00e1lida\"}";
  const std::vector<std::string> deep = {
      "{\"destino\": " + nest(50000, "[", "]", "") + "}",
      "{\"groups\": [{\"name\": " + nest(50000, "{\"a\": ", "}", "1") + ", \"fps\": 25}]}",
      nest(50000, "[", "]", "\"x\""),
      nest(257, "[", "]", ""),
  };
  for (const auto& b : deep) {
    auto a = f.post("/api/echo", b, h);
    EXPECT_EQ(a.status, 400) << b.substr(0, 40);
    EXPECT_EQ(a.body, refused);
  }
  // Up to the bound, bodies reach the route whole.
  const std::string ok = nest(256, "[", "]", "");
  EXPECT_EQ(f.post("/api/echo", ok, h).body, nest(256, "[", "]", ""));
  const std::string obj = nest(255, "{\"a\": ", "}", "[]");
  EXPECT_EQ(f.post("/api/echo", obj, h).status, 200);
  EXPECT_EQ(f.post("/api/ping", "", kTok).status, 200);
}

TEST(HttpHandler, EntryLinkWorksOnceAndThenByCookie) {
  Fixture f;
  auto none = f.get("/entrar");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(none.body.find(
                "Abre Velmorante desde su icono, o usa el enlace de entrada que aparece en la terminal.</p>"),
            std::string::npos)
      << none.body;
  EXPECT_EQ(f.get("/entrar?c=wrong").status, 403);
  // two simultaneous entries with the fresh code: exactly one counts
  testhttp::Answer a1, a2;
  std::thread t1([&] { a1 = f.get("/entrar?c=" + kCode); });
  std::thread t2([&] { a2 = f.get("/entrar?c=" + kCode); });
  t1.join();
  t2.join();
  EXPECT_EQ((a1.status == 303) + (a2.status == 303), 1);
  const auto& ok = a1.status == 303 ? a1 : a2;
  EXPECT_EQ(ok.header("Set-Cookie"), "khk=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(ok.header("Location"), "/");
  EXPECT_EQ(ok.header("Content-Length"), "0");
  EXPECT_EQ(f.get("/entrar?c=" + kCode).status, 403);
  EXPECT_EQ(f.get("/entrarX", "Cookie: khk=" + kToken + "\r\n").status, 303);
}

TEST(HttpHandler, CookieReader) {
  Fixture f;
  auto read = [&](const std::string& cookie) {
    Request r;
    r.headers.push_back({"Cookie", cookie});
    return f.handler->cookie_token(r);
  };
  EXPECT_EQ(read("a=1; khk=v=w; b=2"), "v=w");
  EXPECT_EQ(read("khk =x"), "");
  EXPECT_EQ(read("khk=first; khk=second"), "first");
  EXPECT_EQ(read("khk"), "");
}

TEST(HttpHandler, ProducedFileStreaming) {
  Fixture f;
  auto url = [&](const std::string& p) { return "/api/archivo?t=" + kToken + "&ruta=" + p; };
  EXPECT_EQ(f.get("/api/archivo?ruta=" + f.produced).status, 403);
  EXPECT_EQ(f.get("/api/archivo?ruta=" + f.produced, "Cookie: khk=" + kToken + "\r\n").status, 200);
  EXPECT_EQ(f.get(url(f.other)).status, 404);
  auto whole = f.get(url(f.dir + "/./x/..//out.wav"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1000u);
  EXPECT_EQ(whole.header("Content-Type"), "audio/wav");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Content-Range"), "");
  struct C { std::string range; int status; std::string content_range; std::size_t len; };
  for (auto c : std::vector<C>{{"bytes=-500", 206, "bytes 500-999/1000", 500},
                               {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 100},
                               {"bytes=0-0", 206, "bytes 0-0/1000", 1},
                               {"bytes=100-", 206, "bytes 100-999/1000", 900},
                               {"bytes=0-999999999", 206, "bytes 0-999/1000", 1000},
                               {"bytes=abc", 200, "", 1000},
                               {"bytes=1-2-3", 200, "", 1000},
                               {"bytes=-", 200, "", 1000},
                               {"Bytes=0-9", 200, "", 1000},
                               {"bytes=2000-", 416, "bytes */1000", 0}}) {
    auto a = f.get(url(f.produced), "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(a.body.size(), c.len) << c.range;
  }
  auto r = f.get(url(f.produced), "Range: bytes=-500\r\n");
  EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 500 % 251);
  std::filesystem::remove(f.produced);
  EXPECT_EQ(f.get(url(f.produced)).status, 404);
}

TEST(HttpHandler, Helpers) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("\xC3\xB1", "\xC3\xB1"));
  EXPECT_FALSE(core::truthy(json(0)));
  EXPECT_FALSE(core::truthy(json::array()));
  EXPECT_TRUE(core::truthy(json("no")));
  EXPECT_EQ(media_type_for("/x/A.MP3"), "audio/mpeg");
  EXPECT_EQ(media_type_for("/x/a.mov"), "application/octet-stream");
}
