#pragma once
// The local HTTP server: our own accept loop on 127.0.0.1, one thread per
// connection, Boost.Beast for parsing the request, HTTP/1.0 answers (one
// request per connection). Bodies are capped and slow clients time out.
//
// The handler gets a request as soon as its headers are parsed. A POST's body
// is read only when the handler asks for it (read_body), which it does after
// its access checks: a refused request's body is never read, so a client
// without the token cannot make the program hold megabytes for it.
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
  // Set by the server for a POST whose body is still on the connection: reads
  // it (once) within the body cap and time limit. None when the server has
  // already answered (a body over the cap: 413) or the client went away or
  // was too slow; the handler then stops. Unset: `body` is the whole body.
  std::function<std::optional<std::string>()> read_body;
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
  // Connections refused, reset or closed by their client are logged at most
  // once per this interval, with their count.
  double conn_log_interval_s = 60.0;
};

// The listening queue: the system's maximum (net.core.somaxconn), at least
// SOMAXCONN.
int listen_backlog();

class Server {
 public:
  Server(HandlerFn fn, ServerLimits limits = {});
  ~Server();
  // Binds 127.0.0.1:port (0: any free port). Returns false when the port is taken.
  bool bind(uint16_t port);
  uint16_t port() const { return port_; }
  // The listening socket (-1 before bind and after stop).
  int listen_fd() const { return listen_fd_; }
  // Starts the accept loop on a background thread.
  void start();
  void stop();
  // Called for a failure the handler did not answer (logged by the caller's choice).
  std::function<void(const std::string&)> on_error;

 private:
  void accept_loop();
  void serve(int fd);
  // Counts a lost or refused connection; logs through on_error when the
  // interval has passed since the last such line.
  void note_lost_connection(const std::string& what);
  void flush_lost_connections(bool force);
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
