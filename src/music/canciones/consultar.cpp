#include "music/canciones/consultar.h"

#include <openssl/rand.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "core/hex.h"
#include "core/pytext.h"
#include "core/version.h"
#include "music/canciones/errores.h"
#include "music/canciones/mp3.h"
#include "music/canciones/segundos.h"
#include "music/transferencia.h"

namespace canciones {
namespace {

using core::json;

// Python's str() of an answer value, for the texts shown to the user.
std::string texto(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return core::py_float(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return core::py_json_dumps(v);
}

// A member of an object, null when the value is not an object or lacks it.
const json& miembro(const json& o, const char* k) {
  static const json nulo;
  if (!o.is_object()) return nulo;
  auto it = o.find(k);
  return it == o.end() ? nulo : *it;
}

// The value, or an empty object when it is missing (false-like).
const json& o_vacio(const json& v) {
  static const json vacio = json::object();
  return core::truthy(v) ? v : vacio;
}

// The text of a value, "" when it is missing (false-like).
std::string o_texto(const json& v) { return core::truthy(v) ? texto(v) : std::string(); }

// Sends the request and returns the answer body. Peer and host verification
// stay on, against the program's trust decision (core::https).
std::string enviar(const std::string& url, const std::string& bd, const std::string& cuerpo, double timeout,
                   const std::string& clave, const core::CancelToken* cancel) {
  music::Envio envio;
  envio.url = url;
  envio.metodo = "POST";
  envio.cabeceras = {"Content-Type: multipart/form-data; boundary=" + bd, "User-Agent: " + version::user_agent()};
  envio.cuerpo = &cuerpo;
  envio.timeout = timeout;
  envio.cancel = cancel;
  music::Recibido r = music::transferir(envio);
  if (r.fallo == music::Recibido::Fallo::cancelado) throw media::Cancelado();
  if (r.fallo == music::Recibido::Fallo::preparar) throw SinServicio("no se pudo preparar la conexión con AudD");
  if (r.fallo == music::Recibido::Fallo::transferencia) throw SinServicio("no se pudo hablar con AudD: " + r.motivo);
  if (r.estado < 200 || r.estado >= 300)
    throw std::runtime_error("AudD respondió con el estado HTTP " + std::to_string(r.estado));
  return std::move(r.cuerpo);
}

}  // namespace

std::string _ocultar(std::string texto, const std::string& clave) {
  if (clave.empty()) return texto;
  for (std::size_t i = texto.find(clave); i != std::string::npos; i = texto.find(clave, i + 3))
    texto.replace(i, clave.size(), "***");
  return texto;
}

std::string _frontera() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no se pudo generar un número aleatorio");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return core::hex_lower(b, sizeof b);
}

std::string _cuerpo_multipart(const std::string& bd, const std::string& clave, const std::string& mp3) {
  std::string c;
  c.reserve(mp3.size() + 512 + clave.size());
  c += "--" + bd + "\r\nContent-Disposition: form-data; name=\"api_token\"\r\n\r\n" + clave + "\r\n";
  c += "--" + bd + "\r\nContent-Disposition: form-data; name=\"return\"\r\n\r\nspotify\r\n";
  c += "--" + bd +
       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fragmento.mp3\"\r\nContent-Type: audio/mpeg\r\n\r\n";
  c += mp3;
  c += "\r\n--" + bd + "--\r\n";
  return c;
}

std::optional<AuddMatch> _leer_respuesta(const std::string& cuerpo, const std::string& clave) {
  // The parser's own message would quote the answer; it is replaced.
  json d = json::parse(cuerpo.empty() ? std::string("{}") : cuerpo, nullptr, false);
  if (d.is_discarded()) throw std::runtime_error("AudD respondió algo que no es JSON");
  if (!d.is_object()) throw std::runtime_error("AudD respondió algo que no es un objeto JSON");

  const json& status = miembro(d, "status");
  if (status.is_string() && status.get<std::string>() == "error") {
    const json& e = o_vacio(miembro(d, "error"));
    const json& code = miembro(e, "error_code");
    const json& m = miembro(e, "error_message");
    const std::string msg = _ocultar(core::truthy(m) ? texto(m) : std::string("error desconocido"), clave);
    if (code.is_number() && !code.is_boolean()) {
      const double c = code.get<double>();
      if (c == 900 || c == 901 || c == 902)
        throw SinClave("AudD no acepta la clave: o no es válida o se han acabado las consultas de tu plan (" + msg +
                       "). Puedes revisarlo en " + AUDD_PANEL + ".");
    }
    throw std::runtime_error("AudD: " + msg);
  }

  const json& res = miembro(d, "result");
  if (!core::truthy(res)) return std::nullopt;
  if (!res.is_object()) throw std::runtime_error("AudD respondió un resultado que no es un objeto JSON");
  const json& spotify = o_vacio(miembro(res, "spotify"));
  const std::string sp = o_texto(miembro(o_vacio(miembro(spotify, "external_urls")), "spotify"));

  AuddMatch m;
  m.titulo = core::py_strip(o_texto(miembro(res, "title")));
  m.artista = core::py_strip(o_texto(miembro(res, "artist")));
  m.album = o_texto(miembro(res, "album"));
  const std::string enlace = o_texto(miembro(res, "song_link"));
  m.enlace = enlace.empty() ? sp : enlace;
  m.spotify = sp;
  m.tc = _segundos(miembro(res, "timecode"));
  const json& ms = miembro(spotify, "duration_ms");
  if (core::truthy(ms) && ms.is_number()) m.dur_cancion = ms.get<double>() / 1000.0;
  return m;
}

std::optional<AuddMatch> consultar(std::span<const float> x, int sr, const std::string& clave, double timeout,
                                   const std::string& url, const core::CancelToken* cancel) {
  const std::string data = _mp3_bytes(x, sr);
  const std::string bd = _frontera();
  const std::string body = _cuerpo_multipart(bd, clave, data);
  return _leer_respuesta(enviar(url, bd, body, timeout, clave, cancel), clave);
}

std::vector<float> _tono_prueba() {
  std::vector<float> t(44100);
  for (std::size_t i = 0; i < t.size(); ++i)
    t[i] = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 22050.0));
  return t;
}

bool probar_clave(const std::string& clave, const std::string& url) {
  consultar(_tono_prueba(), 22050, clave, 30.0, url);
  return true;
}

}  // namespace canciones
