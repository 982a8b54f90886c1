#pragma once
// The local HTTP server: our own accept loop on 127.0.0.1, one thread per
// connection, Boost.Beast for parsing the request, HTTP/1.0 answers (one
// request per connection). Bodies are capped and slow clients time out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrelhaven::http {

struct Request {
  std::string method;
  std::string target;  // path plus query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First occurrence, name matched without regard to letter case; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::string path() const;   // target before '?'
  std::string query() const;  // after '?', empty when none
};

// Writes the answer of one request to its connection.
class Responder {
 public:
  explicit Responder(int fd) : fd_(fd) {}
  // Status line, Server and Date, then `headers` in the given order, then body.
  void send_raw(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view body);
  // Status line and headers only; the caller streams the body with write().
  void send_head(int code, const std::vector<std::pair<std::string, std::string>>& headers);
  // Throws std::system_error when the client has gone.
  void write(const char* data, std::size_t n);
  bool sent() const { return sent_; }

 private:
  int fd_;
  bool sent_ = false;
};

std::string reason_phrase(int code);

using HandlerFn = std::function<void(const Request&, Responder&)>;

struct ServerLimits {
  std::size_t max_body = 16u << 20;     // larger bodies get 413
  std::size_t max_header = 64u << 10;
  double header_timeout_s = 15.0;       // request line and headers
  double body_timeout_s = 60.0;
};

class Server {
 public:
  Server(HandlerFn fn, ServerLimits limits = {});
  ~Server();
  // Binds 127.0.0.1:port (0: any free port). Returns false when the port is taken.
  bool bind(uint16_t port);
  uint16_t port() const { return port_; }
  // Starts the accept loop on a background thread.
  void start();
  void stop();
  // Called for a failure the handler did not answer (logged by the caller's choice).
  std::function<void(const std::string&)> on_error;

 private:
  void accept_loop();
  void serve(int fd);
  HandlerFn fn_;
  ServerLimits limits_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Percent-decoding of query values ("+" as a blank) and parse_qs-like look-up:
// the first value of a key; keys with empty values count as absent.
std::string url_decode(std::string_view s, bool plus_as_space = true);
std::optional<std::string> query_value(std::string_view query, std::string_view key);

}  // namespace korrelhaven::http
