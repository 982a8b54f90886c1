#include <gtest/gtest.h>

#include <thread>

#include "app/http/server.h"
#include "http_client.h"

using namespace korrelhaven::http;

namespace {

struct EchoServer {
  Server srv;
  explicit EchoServer(ServerLimits lim = {})
      : srv([](const Request& r, Responder& out) {
          std::string b = r.method + " " + r.path() + " q=" + r.query() + " h=" + r.header("x-test") +
                          " body=" + r.body;
          out.send_raw(200, {{"Content-Type", "text/plain; charset=utf-8"},
                             {"Content-Length", std::to_string(b.size())}}, b);
        }, lim) {
    EXPECT_TRUE(srv.bind(0));
    srv.start();
  }
};

}  // namespace

TEST(HttpServer, AnswersHttp10AndClosesEvenOnKeepAlive) {
  EchoServer s;
  auto a = testhttp::exchange(s.srv.port(),
                              "GET /api/x?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: uno\r\n"
                              "X-TEST: dos\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(a.raw.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(a.body, "GET /api/x q=a=1 h=uno body=");
}

TEST(HttpServer, PostBodyAndLimits) {
  ServerLimits lim;
  lim.max_body = 10;
  lim.header_timeout_s = 0.3;
  EchoServer s(lim);
  auto ok = testhttp::exchange(s.srv.port(), "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(ok.body, "POST /p q= h= body=abcd");
  auto big = testhttp::exchange(s.srv.port(), "POST /p HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890");
  EXPECT_EQ(big.status, 413);
  auto neg = testhttp::exchange(s.srv.port(), "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n");
  EXPECT_EQ(neg.status, 400);
  auto other = testhttp::exchange(s.srv.port(), "DELETE /p HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.status, 501);
  auto junk = testhttp::exchange(s.srv.port(), "\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(junk.status, 400);
  // A client that never finishes its headers is dropped without an answer.
  auto slow = testhttp::exchange(s.srv.port(), "GET / HTTP/1.1\r\nHost: x");
  EXPECT_EQ(slow.raw, "");
}

TEST(HttpServer, TakenPortIsReported) {
  EchoServer s;
  Server other([](const Request&, Responder&) {});
  EXPECT_FALSE(other.bind(s.srv.port()));
}

TEST(HttpQuery, ParseLikeParseQs) {
  EXPECT_EQ(query_value("c=abc&d=1", "c").value(), "abc");
  EXPECT_FALSE(query_value("c=&c=x", "c").has_value() && query_value("c=&c=x", "c").value() != "x");
  EXPECT_EQ(query_value("ruta=%2Ftmp%2Fa+b.wav", "ruta").value(), "/tmp/a b.wav");
  EXPECT_FALSE(query_value("c", "c").has_value());
  EXPECT_FALSE(query_value("", "c").has_value());
}
