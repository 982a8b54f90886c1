#include "music/listas/autorizar.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "music/listas/ayuda.h"
#include "music/listas/errores.h"
#include "music/listas/escucha.h"
#include "music/listas/formulario.h"
#include "music/listas/peticion.h"
#include "platform/programs.h"

namespace listas {

namespace {

using reloj = std::chrono::steady_clock;

// One turn of the wait: the listener waits this long for a connection
// before the deadline is looked at again.
constexpr double TURNO_S = 0.5;

constexpr const char* MSG_PROGRESO = "Da permiso a Velmorante en la ventana de Spotify que se ha abierto…";
constexpr const char* MSG_DENEGADO = "Has cancelado el permiso en Spotify.";
constexpr const char* MSG_TIEMPO = "No ha llegado el permiso de Spotify a tiempo. Vuelve a intentarlo.";
constexpr const char* MSG_RECHAZO = "Spotify no acepta el permiso guardado. Vuelve a conectar tu cuenta.";

std::string msg_puerto(int puerto) {
  return "El puerto " + std::to_string(puerto) +
         " está ocupado; cierra otras copias de Velmorante y vuelve a probar.";
}

// What the callback brought, when its state matched.
struct Caja {
  bool llegada = false;
  std::string code;
  std::string error;
};

bool iguales(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string primero(const std::map<std::string, std::string>& q, const char* k) {
  auto it = q.find(k);
  return it == q.end() ? std::string() : it->second;
}

}  // namespace

std::string _b64url(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int largo = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(largo));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string _aleatorio_b64url(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no hay fuente aleatoria segura");
  return _b64url(b.data(), n);
}

std::string _reto(const std::string& verif) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(verif.data(), verif.size(), d, &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("no se pudo calcular SHA-256");
  return _b64url(d, n);
}

std::string _url_autorizar(const Servicios& s, const std::string& client_id, const std::string& reto,
                           const std::string& estado) {
  return s.sp_auth + "/authorize?" +
         _form({{"client_id", client_id},
                {"response_type", "code"},
                {"redirect_uri", s.redirect()},
                {"scope", SP_PERMISOS},
                {"code_challenge_method", "S256"},
                {"code_challenge", reto},
                {"state", estado}});
}

std::string _pagina_retorno(bool conectada) {
  const char* titulo = conectada ? "Cuenta de Spotify conectada" : "No se ha conectado";
  const char* linea = conectada ? "Ya puedes volver a Velmorante." : "Vuelve a Velmorante e inténtalo otra vez.";
  return std::string("<html><meta charset=\"utf-8\"><body style=\"font-family:-apple-system,sans-serif;"
                     "background:#0f1420;color:#e8edf5;display:grid;place-items:center;height:90vh\">"
                     "<div style=\"text-align:center\"><h2>") +
         titulo + "</h2><p>" + linea + "</p></div></body></html>";
}

json _sp_autorizar(const std::string& client_id, const core::CancelToken* cancel, const Progreso& progreso,
                   double espera_s, const Servicios& s) {
  const std::string verif = _aleatorio_b64url(48);
  const std::string reto = _reto(verif);
  const std::string estado = _aleatorio_b64url(16);
  Caja caja;

  // The handler runs on this thread, inside the wait below.
  auto manejador = [&](const std::string& destino) -> RespuestaLocal {
    std::string resto = destino.substr(0, destino.find('#'));
    const auto q = resto.find('?');
    const std::string ruta = resto.substr(0, q);
    if (ruta != "/callback") return {404, {{"Content-Length", "0"}}, ""};
    const auto campos = _leer_form(q == std::string::npos ? std::string() : resto.substr(q + 1));
    if (iguales(primero(campos, "state"), estado)) {
      caja.llegada = true;
      caja.code = primero(campos, "code");
      caja.error = primero(campos, "error");
    }
    std::string pagina = _pagina_retorno(caja.llegada && !caja.code.empty());
    const std::string largo = std::to_string(pagina.size());
    return {200, {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", largo}}, std::move(pagina)};
  };

  std::unique_ptr<EscuchaLocal> escucha;
  try {
    escucha = std::make_unique<EscuchaLocal>(s.sp_puerto, manejador);
  } catch (const std::system_error&) {
    throw std::runtime_error(msg_puerto(s.sp_puerto));
  }

  const std::string url = _url_autorizar(s, client_id, reto, estado);
  if (progreso) progreso(0.05, MSG_PROGRESO);

  // The browser is started on a thread of its own, never waited for: when
  // none opens, the wait simply runs to its deadline.
  std::function<void(const std::string&)> abrir = s.abrir;
  if (!abrir) abrir = [](const std::string& u) { platform::open_in_browser(u); };
  std::thread([abrir = std::move(abrir), url] {
    try {
      abrir(url);
    } catch (...) {
    }
  }).detach();

  const auto hasta = reloj::now() + std::chrono::microseconds(static_cast<long long>(std::max(0.0, espera_s) * 1e6));
  while (!caja.llegada && reloj::now() < hasta) {
    if (cancel != nullptr && cancel->cancelled()) throw Cancelado();  // the listener closes on the way out
    const double queda = std::chrono::duration<double>(hasta - reloj::now()).count();
    escucha->atender(std::min(TURNO_S, queda), cancel);
  }
  escucha.reset();

  if (!caja.code.empty()) {
    return _sp_token({{"grant_type", "authorization_code"},
                      {"code", caja.code},
                      {"redirect_uri", s.redirect()},
                      {"client_id", client_id},
                      {"code_verifier", verif}},
                     s);
  }
  if (caja.error == "access_denied") throw std::runtime_error(MSG_DENEGADO);
  if (!caja.error.empty())
    throw std::runtime_error("Spotify ha devuelto un error: " + caja.error +
                             ". Revisa que en tu app de Spotify la «Redirect URI» sea exactamente " + s.redirect());
  throw std::runtime_error(MSG_TIEMPO);
}

json _sp_token(const Pares& datos, const Servicios& s) {
  Peticion req;
  req.url = s.sp_auth + "/api/token";
  req.metodo = "POST";
  req.cabeceras = UA();
  req.cabeceras.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.cuerpo = _form(datos);
  try {
    return _json(req, s.espera);
  } catch (const ErrorHttp& e) {
    const json d = e.datos.is_object() ? e.datos : json::object();
    const json& err = _miembro(d, "error");
    if (err == "invalid_grant" || err == "invalid_client") throw FaltaAjuste(MSG_RECHAZO);
    const json& desc = _miembro(d, "error_description");
    std::string det = core::truthy(desc) ? _str(desc) : core::truthy(err) ? _str(err) : std::to_string(e.estado);
    // The service's words never carry our secrets back to the page.
    for (const auto& [k, v] : datos)
      if (k == "code" || k == "refresh_token" || k == "code_verifier") det = _ocultar(det, v);
    throw std::runtime_error("Spotify: " + det);
  }
}

}  // namespace listas
