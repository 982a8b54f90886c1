#pragma once
// The request handler of the local interface: access control (host check,
// one-time entry link, access cookie, token header), the GET steps, the POST
// frame with its route table and error answers, and produced-file streaming.
// What the routes do lives with the application; the handler only knows the
// hooks below, so it can be tested with fakes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/http/server.h"
#include "core/pytext.h"

namespace korrelhaven::http {

using core::json;

// An answer of a route: status and JSON body, and what the route leaves to do
// once the answer has been written (closing the window, ending the process).
struct Answer {
  int code = 200;
  json body;
  std::function<void()> then;
};

// Thrown (or any std::invalid_argument) by a route for input the user can fix:
// answered 400 with the message and not logged.
struct ValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct PostRoute {
  std::string path;
  std::string que;  // when set, the body key "que" must hold this value
  std::function<Answer(const json& body)> fn;
};

struct HandlerEnv {
  std::string token;
  std::string entry_code;
  std::string cookie_name = "khk";
  std::string here;  // folder holding ui.html
  // Status answers already serialised (taken under the records' lock by the
  // provider, written after it is released).
  std::function<std::string()> sync_status;
  std::function<std::string()> tool_status;
  std::function<json()> hello;                // {"app","version","os","separacion"}
  std::function<json()> update_info;          // may be empty: 404
  std::function<json()> ai_status;            // may be empty: 404
  // Whether an absolute, normalised path belongs to the produced files.
  std::function<bool(const std::string&)> is_produced;
  // Validates the body's "destino" and records it for this request's thread.
  std::function<void(const json& body)> set_request_folder;
  std::function<void()> on_ping;
  // Logs an unexpected failure inside a POST route.
  std::function<void(const std::string&)> log_error;
  std::vector<PostRoute> routes;
};

class Handler {
 public:
  explicit Handler(HandlerEnv env);
  void handle(const Request& req, Responder& out);
  // Answer writer: Python-style JSON (non-ASCII escaped), then Content-Type
  // with "; charset=utf-8", Content-Length and Cache-Control: no-store.
  static void send(Responder& out, int code, const json& obj);
  static void send_body(Responder& out, int code, const std::string& body, const std::string& ctype);

  bool ok_host(const Request& req) const;
  std::string cookie_token(const Request& req) const;
  bool ok_token(const Request& req, bool post) const;
  // Whether the request names this program's session at all (the token in its
  // header or in the access cookie), whatever else it lacks.
  bool knows_session(const Request& req) const;
  bool entry_used() const { return used_.load(); }

 private:
  void do_get(const Request& req, Responder& out);
  void do_post(const Request& req, Responder& out);
  void entrar(const Request& req, Responder& out);
  void archivo(const Request& req, Responder& out);
  HandlerEnv env_;
  std::mutex entry_m_;
  std::atomic<bool> used_{false};
};

// Deepest nesting of arrays and objects a request body may have. Everything
// that later walks a body (the JSON writer, copies of settings) recurses, so a
// body nested thousands deep is refused when it is parsed, before any of that.
inline constexpr int MAX_JSON_DEPTH = 256;
enum class BodyParse { ok, invalid, too_deep };
// Parses a request body (UTF-8 JSON text, any value); `out` is the value, or
// an empty object when the text is not JSON or nests deeper than the bound.
BodyParse parse_body(const std::string& text, json& out);

// Comparison whose time does not depend on where the first difference lies;
// values of different lengths or holding non-ASCII bytes never match.
bool constant_time_equal(const std::string& a, const std::string& b);
// A body value as text: "" for falsy values, the text itself, else its JSON form.
std::string as_text(const json& v);
// Content type of a produced file by its lower-cased extension.
std::string media_type_for(const std::string& path);

}  // namespace korrelhaven::http
