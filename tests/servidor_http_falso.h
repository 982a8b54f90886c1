#pragma once
// A stand-in HTTP service on 127.0.0.1 for the tests of the service clients:
// it reads each request whole (headers and body), keeps it for the test, and
// answers what the test's function says. One connection at a time, one
// request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kh_test {

struct PeticionHttp {
  std::string metodo;
  std::string ruta;  // path and query as sent
  std::map<std::string, std::string> cabeceras;  // names in lower case
  std::string cuerpo;
  std::string cabecera(const std::string& n) const {
    auto it = cabeceras.find(n);
    return it == cabeceras.end() ? "" : it->second;
  }
};

struct RespuestaHttp {
  int estado = 200;
  std::string cuerpo = "{}";
  bool retener = false;  // never answer: hold the connection until the server stops
  std::string tipo = "application/json";  // Content-Type; empty sends none
  std::vector<std::pair<std::string, std::string>> cabeceras;  // more header lines, in order
  bool sin_longitud = false;  // no Content-Length: the body ends with the connection
  bool sin_fin = false;  // no Content-Length, and the body sent again and again until the client hangs up
  bool sin_cerrar = false;  // no Content-Length, the body sent once, then nothing more until the client hangs up
  // The headers (announcing 1 MiB), then the body one byte every half second
  // until the client hangs up or the server stops.
  bool goteo = false;
};

// A socket listening on 127.0.0.1:puerto (0: a free port the system picks)
// into `fd`; returns the port.
inline int abrir_escucha(int puerto, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake server: socket");
  int uno = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    fd = -1;
    throw std::runtime_error("fake server: cannot listen");
  }
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// A port no one listens on at the moment.
inline int puerto_libre() {
  int fd = -1;
  const int p = abrir_escucha(0, fd);
  ::close(fd);
  return p;
}

class ServidorHttpFalso {
 public:
  using Guion = std::function<RespuestaHttp(const PeticionHttp&)>;

  explicit ServidorHttpFalso(Guion guion) : guion_(std::move(guion)) {
    puerto_ = abrir_escucha(0, fd_);
    hilo_ = std::thread([this] { servir(); });
  }

  ~ServidorHttpFalso() {
    {
      std::lock_guard<std::mutex> g(m_);
      parar_ = true;
    }
    cv_.notify_all();
    hilo_.join();
    ::close(fd_);
  }

  ServidorHttpFalso(const ServidorHttpFalso&) = delete;
  ServidorHttpFalso& operator=(const ServidorHttpFalso&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(puerto_); }
  std::string url() const { return base() + "/"; }
  int puerto() const { return puerto_; }

  std::vector<PeticionHttp> peticiones() const {
    std::lock_guard<std::mutex> g(m_);
    return peticiones_;
  }

  // Bytes sent so far on every connection, headers included.
  std::size_t enviados() const {
    std::lock_guard<std::mutex> g(m_);
    return enviados_;
  }

 private:
  void servir() {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (parar_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      atender(c);
      ::close(c);
    }
  }

  static std::string minusculas(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  void atender(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // a client that stops reading
    std::string datos;
    char buf[65536];
    std::size_t fin_cab;
    while ((fin_cab = datos.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      datos.append(buf, static_cast<std::size_t>(n));
    }
    PeticionHttp p;
    const std::string cab = datos.substr(0, fin_cab);
    std::size_t ini = 0, fin = cab.find("\r\n");
    const std::string primera = cab.substr(0, fin);
    const auto s1 = primera.find(' '), s2 = primera.find(' ', s1 + 1);
    p.metodo = primera.substr(0, s1);
    p.ruta = primera.substr(s1 + 1, s2 - s1 - 1);
    while (fin != std::string::npos) {
      ini = fin + 2;
      fin = cab.find("\r\n", ini);
      const std::string linea = cab.substr(ini, fin == std::string::npos ? std::string::npos : fin - ini);
      const auto dp = linea.find(':');
      if (dp == std::string::npos) continue;
      std::string v = linea.substr(dp + 1);
      v.erase(0, v.find_first_not_of(' '));
      p.cabeceras[minusculas(linea.substr(0, dp))] = v;
    }
    const std::size_t largo = std::strtoul(p.cabecera("content-length").c_str(), nullptr, 10);
    p.cuerpo = datos.substr(fin_cab + 4);
    while (p.cuerpo.size() < largo) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      p.cuerpo.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Kept before the script runs, so a script that holds its answer back
      // already finds its request among the others.
      std::lock_guard<std::mutex> g(m_);
      peticiones_.push_back(p);
    }
    const RespuestaHttp r = guion_(p);
    if (r.retener) {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait(g, [&] { return parar_; });
      return;
    }
    if (r.goteo) {
      gotear(c);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.estado) + " X\r\n";
    if (!r.tipo.empty()) out += "Content-Type: " + r.tipo + "\r\n";
    for (const auto& [k, v] : r.cabeceras) out += k + ": " + v + "\r\n";
    if (!r.sin_longitud && !r.sin_fin && !r.sin_cerrar) out += "Content-Length: " + std::to_string(r.cuerpo.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + r.cuerpo;
    if (!mandar(c, out)) return;
    if (r.sin_cerrar) esperar_cierre(c);
    while (r.sin_fin && !r.cuerpo.empty()) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (parar_) return;
      }
      if (!mandar(c, r.cuerpo)) return;
    }
  }

  void gotear(int c) {
    if (!mandar(c, "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n")) return;
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      if (cv_.wait_for(g, std::chrono::milliseconds(500), [&] { return parar_; })) return;
      g.unlock();
      const bool sigue = mandar(c, " ");
      g.lock();
      if (!sigue) return;
    }
  }

  // Holds the connection open, sending nothing, until the client hangs up
  // (or the server stops).
  void esperar_cierre(int c) {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (parar_) return;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char b[4096];
      if (::recv(c, b, sizeof b, 0) <= 0) return;
    }
  }

  // False once the client has gone (or stopped reading for the time limit).
  bool mandar(int c, const std::string& out) {
    std::size_t enviado = 0;
    while (enviado < out.size()) {
      const ssize_t n = ::send(c, out.data() + enviado, out.size() - enviado, MSG_NOSIGNAL);
      if (n <= 0) return false;
      enviado += static_cast<std::size_t>(n);
      std::lock_guard<std::mutex> g(m_);
      enviados_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  Guion guion_;
  int fd_ = -1;
  int puerto_ = 0;
  std::thread hilo_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool parar_ = false;
  std::vector<PeticionHttp> peticiones_;
  std::size_t enviados_ = 0;
};

// Fixed answers by path (query left out), 404 "no" for any other; every
// request recorded with its User-Agent.
class ServidorPorRuta {
 public:
  struct Respuesta {
    int estado = 200;
    std::string cuerpo;
  };
  struct Peticion {
    std::string ruta;    // path and query as sent
    std::string agente;  // User-Agent
  };

  ServidorPorRuta()
      : rutas_(std::make_shared<Rutas>()),
        srv_([r = rutas_](const PeticionHttp& p) { return r->buscar(p.ruta); }) {}

  std::string base() const { return srv_.base(); }
  void responder(const std::string& ruta, Respuesta r) {
    std::lock_guard<std::mutex> g(rutas_->m);
    rutas_->fijas[ruta] = std::move(r);
  }
  std::vector<Peticion> peticiones() const {
    std::vector<Peticion> v;
    for (const auto& p : srv_.peticiones()) v.push_back({p.ruta, p.cabecera("user-agent")});
    return v;
  }

 private:
  struct Rutas {
    std::mutex m;
    std::map<std::string, Respuesta> fijas;
    RespuestaHttp buscar(const std::string& ruta) {
      std::lock_guard<std::mutex> g(m);
      Respuesta r{404, "no"};
      auto it = fijas.find(ruta.substr(0, ruta.find('?')));
      if (it != fijas.end()) r = it->second;
      return {r.estado, r.cuerpo, false, ""};
    }
  };
  std::shared_ptr<Rutas> rutas_;
  ServidorHttpFalso srv_;
};

}  // namespace kh_test
