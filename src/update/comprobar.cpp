#include "update/comprobar.h"

#include <cmath>
#include <limits>

#include "core/paths.h"
#include "core/version.h"
#include "update/configuracion.h"
#include "update/permiso.h"
#include "update/plataforma.h"
#include "update/red.h"

namespace actualizar {

namespace {

const char* kFormato = "la lista de versiones no tiene el formato esperado";

json leer_json(const std::string& texto, const char* que) {
  try {
    return json::parse(texto);
  } catch (const json::exception&) {
    throw std::runtime_error(std::string(que) + " no es JSON válido");
  }
}

bool es_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool empieza_por(const std::string& s, const std::string& ini) { return s.compare(0, ini.size(), ini) == 0; }

const json& miembro(const json& o, const char* k) {
  static const json ausente;  // null: callers that must tell absence apart use contains()
  auto it = o.find(k);
  return it == o.end() ? ausente : *it;
}

// The text form of a member, "" when it is absent.
std::string texto_miembro(const json& o, const char* k) { return o.contains(k) ? texto_de(o[k]) : ""; }

// Python's int() of a text: blanks around, a sign, digits with single
// underscores between them.
long long entero_de_texto(const std::string& t) {
  std::string s = core::py_strip(t);
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string dig;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      dig.push_back(c);
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < s.size()) {
      prev_digit = false;
    } else {
      dig.clear();
      break;
    }
  }
  if (dig.empty() || !prev_digit)
    throw std::runtime_error("el tamaño de la lista de versiones no es un número entero: " + t);
  try {
    long long v = std::stoll(dig);
    return neg ? -v : v;
  } catch (const std::exception&) {
    throw std::runtime_error("el tamaño de la lista de versiones es demasiado grande: " + t);
  }
}

// `bytes` of the list: 0 when absent or false-like, else its whole number
// (a fraction is cut off).
long long bytes_de(const json& v) {
  if (!core::truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw std::runtime_error("el tamaño de la lista de versiones es demasiado grande");
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
      throw std::runtime_error("el tamaño de la lista de versiones no es un número entero");
    return static_cast<long long>(d);
  }
  if (v.is_string()) return entero_de_texto(v.get<std::string>());
  throw std::runtime_error("el tamaño de la lista de versiones no es un número entero");
}

}  // namespace

std::optional<json> _firmada_en(const std::string& url, const std::string& ed, const std::string& plat,
                                double timeout) {
  std::string cuerpo;
  {
    auto r = _get(url, timeout);
    cuerpo = r->leer_todo(MAX_LISTA, LISTA_DEMASIADO_GRANDE);
    r->cerrar();
  }
  const json d = leer_json(cuerpo, "la respuesta del servidor de actualizaciones");
  if (!d.is_object()) throw std::runtime_error(kFormato);
  if (core::truthy(miembro(d, "ninguna"))) return std::nullopt;

  const std::string firmado = texto_miembro(d, "firmado");
  const auto punto = firmado.find('.');
  if (punto == std::string::npos || firmado.find('.', punto + 1) != std::string::npos)
    throw std::runtime_error(kFormato);
  const std::string parte_cuerpo = firmado.substr(0, punto);
  const std::string parte_firma = firmado.substr(punto + 1);
  // The signature covers the encoded text exactly as received; nothing of the
  // body is decoded, let alone read, before it has passed.
  if (!es_ascii(parte_cuerpo)) throw std::runtime_error(kFormato);
  const std::string firma = permiso::_b64(parte_firma);
  if (!permiso::ed25519_ok(configuracion().clave_publica, parte_cuerpo, firma))
    throw ErrorActualizar(FIRMA_NO_VALIDA);

  const json b = leer_json(permiso::_b64(parte_cuerpo), "la lista de versiones");
  if (!b.is_object()) throw std::runtime_error(kFormato);
  const bool valida = miembro(b, "t") == json("act") && miembro(b, "app") == json("velmorante-" + ed) &&
                      miembro(b, "plat") == json(plat) &&
                      empieza_por(texto_miembro(b, "url"), configuracion().prefijo_paquetes) &&
                      core::codepoints(texto_miembro(b, "sha256")) == 64;
  if (!valida) throw ErrorActualizar(NO_ES_PARA_ESTE);
  return b;
}

std::optional<json> _firmada(const std::string& ed, const std::string& plat, double timeout) {
  return _firmada_en(configuracion().servidor + "/v1/actualizacion?app=velmorante-" + ed + "&plat=" + plat, ed, plat,
                     timeout);
}

json comprobar(double timeout) {
  const std::string ed = edicion();
  const std::string plat = plataforma();
  json info = {{"hay", false}, {"actual", version::VERSION}, {"edicion", ed}, {"plataforma", plat}};
  if (ed == "personal" || plat == "otra") {
    info["aviso"] = ed == "personal" ? NO_BUSCA : NO_SE_OFRECEN;
    return info;
  }
  try {
    const std::string base = base_url();
    std::optional<json> firmada = base.empty() ? _firmada(ed, plat, timeout)
                                               : _firmada_en(base + "/" + ed + "/" + plat + "/manifiesto.json", ed,
                                                             plat, timeout);
    const json d = firmada.value_or(json::object());
    const json& url = miembro(d, "url");
    std::string archivo;
    if (url.is_string() && !url.get<std::string>().empty()) {
      const std::string u = url.get<std::string>();
      const auto barra = u.rfind('/');
      archivo = barra == std::string::npos ? u : u.substr(barra + 1);
    }
    const json version = d.contains("version") ? d["version"] : json("0");
    const bool nueva = _v(version) > _v(std::string(version::VERSION));
    if (nueva && !archivo.empty() && core::truthy(miembro(d, "sha256"))) {
      // Every value is worked out before any is added: a record never holds
      // part of an update.
      const json& sha = miembro(d, "sha256");
      if (!sha.is_string()) throw std::runtime_error("la huella de la lista de versiones no es texto");
      json extra = json::object();
      extra["version"] = version;
      extra["notas"] = d.contains("notas") && !d["notas"].is_null() ? d["notas"] : json("");
      extra["bytes"] = bytes_de(miembro(d, "bytes"));
      extra["archivo"] = archivo;
      extra["url"] = texto_de(url);
      extra["sha256"] = core::lower_unicode(sha.get<std::string>());
      extra["puede_instalar"] = ruta_app().has_value();
      info["hay"] = true;
      for (auto it = extra.begin(); it != extra.end(); ++it) info[it.key()] = it.value();
    }
  } catch (const std::exception& e) {
    info["hay"] = false;
    info["error"] = std::string(e.what());
  } catch (...) {
    info["hay"] = false;
    info["error"] = "error desconocido al buscar la versión nueva";
  }
  return info;
}

}  // namespace actualizar
