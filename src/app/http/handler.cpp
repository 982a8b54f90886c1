#include "app/http/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/texto.h"
#include "core/numeric.h"
#include "core/paths.h"

namespace korrelhaven::http {

namespace {

// Said in the middle of the page, with both ways in: the desktop icon and, for
// someone who started the program on a terminal, the link printed there.
const char* kEntryRefusal =
    "<meta charset=\"utf-8\"><title>Velmorante</title>"
    "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#1d2430;color:#e8edf5;font-family:sans-serif\">"
    "<p style=\"max-width:32em;padding:0 20px;text-align:center;font-size:18px\">"
    "Abre Velmorante desde su icono, o usa el enlace de entrada que aparece en la terminal.</p>";

// Added to a refusal for want of this program's session: the page that asked
// was opened by a program that has gone (another may have its port now), and
// tells that from a request this program refuses.
json sin_sesion(json answer) {
  answer["sesion"] = "desconocida";
  return answer;
}

}  // namespace

namespace {
// Thrown from the parser's callback to stop at the first container too deep.
struct TooDeep {};
}  // namespace

BodyParse parse_body(const std::string& text, json& out) {
  if (text.empty()) return BodyParse::invalid;
  // The depth passed with a container's start is the number of containers
  // around it, so at most MAX_JSON_DEPTH levels get through.
  auto guard = [](int depth, json::parse_event_t ev, json&) {
    if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH)
      throw TooDeep{};
    return true;
  };
  try {
    out = json::parse(text, guard);
    return BodyParse::ok;
  } catch (const TooDeep&) {
    out = json::object();
    return BodyParse::too_deep;
  } catch (...) {
    out = json::object();
    return BodyParse::invalid;
  }
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string& ref = b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = ref.empty() ? 0 : static_cast<unsigned char>(ref[i % ref.size()]);
    diff |= static_cast<unsigned char>(x ^ y);
    diff |= static_cast<unsigned char>(x & 0x80);
  }
  return diff == 0;
}

std::string as_text(const json& v) {
  if (!core::truthy(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return "True";
  if (v.is_number_float()) return core::py_float(v.get<double>());
  return core::py_json_dumps(v);
}

std::string media_type_for(const std::string& path) {
  std::string ext = core::lower_ascii(core::splitext(path).second);
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".m4a") return "audio/mp4";
  return "application/octet-stream";
}

Handler::Handler(HandlerEnv env) : env_(std::move(env)) {}

void Handler::send_body(Responder& out, int code, const std::string& body, const std::string& ctype) {
  out.send_raw(code, {{"Content-Type", ctype + "; charset=utf-8"},
                      {"Content-Length", std::to_string(body.size())},
                      {"Cache-Control", "no-store"}},
               body);
}

void Handler::send(Responder& out, int code, const json& obj) {
  send_body(out, code, core::py_json_dumps(obj), "application/json");
}

bool Handler::ok_host(const Request& req) const {
  std::string h = req.header("Host");
  h = h.substr(0, h.find(':'));
  return h == "127.0.0.1" || h == "localhost";
}

std::string Handler::cookie_token(const Request& req) const {
  std::string c = req.header("Cookie");
  std::size_t i = 0;
  while (i <= c.size()) {
    std::size_t j = c.find(';', i);
    if (j == std::string::npos) j = c.size();
    std::string piece = texto::strip_ascii(c.substr(i, j - i));
    i = j + 1;
    auto eq = piece.find('=');
    std::string name = eq == std::string::npos ? piece : piece.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
    if (name == env_.cookie_name) return value;
  }
  return "";
}

bool Handler::ok_token(const Request& req, bool post) const {
  if (constant_time_equal(req.header("X-KH-Token"), env_.token)) return true;
  if (!constant_time_equal(cookie_token(req), env_.token)) return false;
  return !post || req.header("X-KH") == "1";
}

bool Handler::knows_session(const Request& req) const {
  return constant_time_equal(req.header("X-KH-Token"), env_.token) ||
         constant_time_equal(cookie_token(req), env_.token);
}

void Handler::handle(const Request& req, Responder& out) {
  if (req.method == "POST") do_post(req, out);
  else do_get(req, out);
}

void Handler::entrar(const Request& req, Responder& out) {
  std::string c = query_value(req.query(), "c").value_or("");
  bool ok = false;
  {
    // Test and mark as one step: of two simultaneous entries only one counts.
    std::lock_guard<std::mutex> g(entry_m_);
    if (!used_.load() && constant_time_equal(c, env_.entry_code)) {
      used_.store(true);
      ok = true;
    }
  }
  if (!ok) {
    if (!constant_time_equal(cookie_token(req), env_.token)) {
      send_body(out, 403, kEntryRefusal, "text/html");
      return;
    }
    used_.store(true);
  }
  out.send_raw(303, {{"Set-Cookie", env_.cookie_name + "=" + env_.token + "; HttpOnly; SameSite=Strict; Path=/"},
                     {"Location", "/"},
                     {"Cache-Control", "no-store"},
                     {"Content-Length", "0"}},
               "");
}

void Handler::do_get(const Request& req, Responder& out) {
  const std::string& p = req.target;
  if (!ok_host(req)) return send(out, 403, json{{"error", "host"}});
  if (p.rfind("/entrar", 0) == 0) return entrar(req, out);
  if (p.rfind("/api/archivo?", 0) == 0) return archivo(req, out);
  if (p.rfind("/api/", 0) == 0 && p != "/api/hello" && !ok_token(req, false))
    return send(out, 403, sin_sesion(json{{"error", "Abre Velmorante desde su icono."}}));
  if (p == "/" || p == "/index.html") {
    std::string page = core::read_file(core::join(env_.here, "ui.html"));
    return send_body(out, 200, page, "text/html");
  }
  if (p == "/api/status" && env_.sync_status) {
    return send_body(out, 200, env_.sync_status(), "application/json");
  }
  if (p == "/api/tool_status" && env_.tool_status) {
    return send_body(out, 200, env_.tool_status(), "application/json");
  }
  if (p == "/api/actualizacion" && env_.update_info) return send(out, 200, env_.update_info());
  if (p == "/api/ia" && env_.ai_status) return send(out, 200, env_.ai_status());
  if (p == "/api/hello" && env_.hello) return send(out, 200, env_.hello());
  send(out, 404, json{{"error", "no existe"}});
}

void Handler::do_post(const Request& req, Responder& out) {
  const std::string& p = req.target;
  const bool host_ok = ok_host(req);
  bool refused = !host_ok || !ok_token(req, true);
  if (!refused && p != "/api/ping") {
    std::string ct = req.header("Content-Type");
    refused = ct.substr(0, ct.find(';')) != "application/json";
  }
  if (refused) {
    const json a = json{{"error", "petición no válida"}};
    return send(out, 403, host_ok && !knows_session(req) ? sin_sesion(a) : a);
  }

  // A length that is not a whole number ends the request unanswered, like a
  // failed parse of the request itself.
  std::string cl = req.header("Content-Length");
  if (!texto::strip_ascii(cl).empty() && !core::parse_py_int(cl)) return;

  json body = json::object();
  // Only a declared length is read, as the page always sends one; a chunked
  // body without it counts as empty. The body is read here, after the checks
  // above: a refused request's body never is.
  if (core::parse_py_int(cl).value_or(0) > 0) {
    std::string text;
    if (req.read_body) {
      auto got = req.read_body();
      if (!got) return;  // answered by the server (too large), or the client left
      text = std::move(*got);
    } else {
      text = req.body;
    }
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    switch (parse_body(text, body)) {
      case BodyParse::ok:
        break;
      case BodyParse::too_deep:
        return send(out, 400, json{{"error", "petición no válida"}});
      case BodyParse::invalid:
        body = json::object();
        break;
    }
  }
  if (env_.set_request_folder) env_.set_request_folder(body);

  try {
    if (p == "/api/ping") {
      if (env_.on_ping) env_.on_ping();
      return send(out, 200, json{{"ok", true}});
    }
    for (const auto& r : env_.routes) {
      if (r.path != p) continue;
      if (!r.que.empty()) {
        if (!body.is_object()) continue;
        auto it = body.find("que");
        if (it == body.end() || !it->is_string() || it->get<std::string>() != r.que) continue;
      }
      Answer a = r.fn(body);
      try {
        send(out, a.code, a.body);
      } catch (...) {
        // A client gone before the answer does not cancel what the route asked for.
        if (a.then) a.then();
        throw;
      }
      if (a.then) a.then();
      return;
    }
    send(out, 404, json{{"error", "no existe"}});
  } catch (const std::invalid_argument& e) {
    if (out.sent()) return;
    send(out, 400, json{{"error", e.what()}});
  } catch (const std::system_error& e) {
    // The client went away while the answer was written: nothing to answer.
    if (out.sent()) return;
    if (env_.log_error) env_.log_error(std::string("POST ") + p + ": " + e.what());
    send(out, 500, json{{"error", e.what()}});
  } catch (const std::exception& e) {
    if (out.sent()) return;
    if (env_.log_error) env_.log_error(std::string("POST ") + p + ": " + e.what());
    send(out, 500, json{{"error", e.what()}});
  }
}

void Handler::archivo(const Request& req, Responder& out) {
  std::string q = req.query();
  std::string t = query_value(q, "t").value_or("");
  if (!constant_time_equal(t, env_.token) && !constant_time_equal(cookie_token(req), env_.token))
    return send(out, 403, json{{"error", "petición no válida"}});
  std::string ruta = query_value(q, "ruta").value_or("");
  std::string abs = ruta.empty() ? "" : core::abspath(ruta);
  bool allowed = !abs.empty() && env_.is_produced && env_.is_produced(abs);
  struct stat st{};
  if (!allowed || ::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return send(out, 404, json{{"error", "no existe"}});
  long long size = st.st_size;
  long long first = 0, last = size - 1;
  bool partial = false;
  std::string range = req.header("Range");
  if (range.rfind("bytes=", 0) == 0) {
    partial = true;
    std::string spec = range.substr(6);
    spec = spec.substr(0, spec.find(','));
    auto dash = spec.find('-');
    bool ok = dash != std::string::npos && spec.find('-', dash + 1) == std::string::npos;
    if (ok) {
      std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
      if (!a.empty()) {
        auto fa = core::parse_py_int(a);
        auto fb = texto::strip_ascii(b).empty() ? std::optional<int64_t>(size - 1) : core::parse_py_int(b);
        // blanks around a number are accepted; blanks alone are not a number
        if (fa && fb) {
          first = *fa;
          last = *fb;
        } else {
          ok = false;
        }
      } else {
        auto n = core::parse_py_int(b);
        if (n) first = std::max(0LL, size - *n);
        else ok = false;
      }
    }
    if (ok) {
      last = std::min(last, size - 1);
    } else {
      partial = false;
      first = 0;
      last = size - 1;
    }
  }
  std::string ctype = media_type_for(abs);
  if (partial && (first > last || first >= size || first < 0)) {
    // Nothing of the file lies in the range asked for.
    out.send_raw(416, {{"Content-Type", ctype}, {"Content-Range", "bytes */" + std::to_string(size)},
                       {"Content-Length", "0"}, {"Cache-Control", "no-store"}},
                 "");
    return;
  }
  long long len = std::max(0LL, last - first + 1);
  std::vector<std::pair<std::string, std::string>> h{{"Content-Type", ctype},
                                                     {"Accept-Ranges", "bytes"},
                                                     {"Content-Length", std::to_string(len)}};
  if (partial)
    h.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(size));
  h.emplace_back("Cache-Control", "no-store");
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), abs);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  out.send_head(partial ? 206 : 200, h);
  if (len <= 0) return;
  if (::lseek(fd, first, SEEK_SET) < 0) return;
  std::vector<char> buf(1 << 20);
  long long remaining = len;
  try {
    while (remaining > 0) {
      ssize_t r = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<long long>(remaining, 1 << 20)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      out.write(buf.data(), static_cast<std::size_t>(r));
      remaining -= r;
    }
  } catch (const std::system_error&) {
    // The player stopped reading (seek, close): not an error.
  }
}

}  // namespace korrelhaven::http
