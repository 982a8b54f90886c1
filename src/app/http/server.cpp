#include "app/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace korrelhaven::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* mons[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                mons[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Waits until fd is readable or the deadline passes; false on time-out.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return "";
}

bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return true;
  return false;
}

std::string Request::path() const {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

std::string Request::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

std::string reason_phrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

void Responder::write(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "conexión cerrada");
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void Responder::send_head(int code, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string h = "HTTP/1.0 " + std::to_string(code) + " " + reason_phrase(code) + "\r\n";
  h += "Server: Korrelhaven\r\nDate: " + http_date() + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  h += "\r\n";
  sent_ = true;
  write(h.data(), h.size());
}

void Responder::send_raw(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  send_head(code, headers);
  write(body.data(), body.size());
}

struct Server::Impl {
  std::mutex m;
  std::thread acceptor;
};

Server::Server(HandlerFn fn, ServerLimits limits)
    : fn_(std::move(fn)), limits_(limits), impl_(std::make_shared<Impl>()) {}

Server::~Server() { stop(); }

bool Server::bind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Like Python's HTTPServer: reuse a port in TIME_WAIT, never one that is bound.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  return true;
}

void Server::start() {
  impl_->acceptor = std::thread([this] { accept_loop(); });
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void Server::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      std::thread([this, c] { serve(c); }).detach();
    } catch (...) {
      ::close(c);
    }
  }
}

void Server::serve(int fd) {
  struct Closer {
    int fd;
    ~Closer() {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  } closer{fd};
  Responder out(fd);
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits_.max_header));
  parser.body_limit(limits_.max_body);
  parser.eager(true);
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(limits_.header_timeout_s * 1000));
  std::string buf;
  char tmp[16384];
  bool header_done = false;
  try {
    while (!parser.is_done()) {
      if (!buf.empty()) {
        beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) {
          if (ec == bhttp::error::body_limit) {
            const std::string b = "{\"error\": \"demasiado grande\"}";
            out.send_raw(413, {{"Content-Type", "application/json; charset=utf-8"},
                               {"Content-Length", std::to_string(b.size())},
                               {"Cache-Control", "no-store"}}, b);
          } else {
            const std::string b = "Bad request";
            out.send_raw(400, {{"Content-Type", "text/plain; charset=utf-8"},
                               {"Content-Length", std::to_string(b.size())}}, b);
          }
          return;
        }
        buf.erase(0, used);
        if (!header_done && parser.is_header_done()) {
          header_done = true;
          deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(limits_.body_timeout_s * 1000));
          auto m = parser.get().method();
          if (m != bhttp::verb::get && m != bhttp::verb::post) {
            const std::string b = "Unsupported method";
            out.send_raw(501, {{"Content-Type", "text/plain; charset=utf-8"},
                               {"Content-Length", std::to_string(b.size())}}, b);
            return;
          }
          if (m == bhttp::verb::get) break;  // a GET's body is never read
        }
        if (parser.is_done()) break;
        if (used > 0 && !buf.empty()) continue;
      }
      if (!wait_readable(fd, deadline)) return;  // too slow: drop silently
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        if (n == 0 && header_done) {
          beast::error_code ec;
          parser.put_eof(ec);
          if (!ec && parser.is_done()) break;
        }
        return;
      }
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  } catch (const std::exception& e) {
    return;
  }
  Request req;
  const auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = msg.body();
  try {
    fn_(req, out);
  } catch (const std::exception& e) {
    if (on_error) on_error(e.what());
  } catch (...) {
    if (on_error) on_error("error desconocido");
  }
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t j = query.find_first_of("&", i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view part = query.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;  // parse_qs drops bare names
    std::string k = url_decode(part.substr(0, eq));
    std::string v = url_decode(part.substr(eq + 1));
    if (k == key && !v.empty()) return v;
  }
  return std::nullopt;
}

}  // namespace korrelhaven::http
