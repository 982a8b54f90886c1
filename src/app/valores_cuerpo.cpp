#include "app/valores_cuerpo.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "app/a_tiempo.h"
#include "app/http/handler.h"

namespace korrelhaven {

namespace {

std::string citado(const std::string& s) { return "'" + s + "'"; }

// Digits with single underscores between them, as number literals allow.
bool digitos(const std::string& s, std::size_t a, std::size_t b, std::string& out) {
  if (a >= b) return false;
  for (std::size_t i = a; i < b; ++i) {
    char c = s[i];
    if (c == '_') {
      if (i == a || i + 1 == b || s[i + 1] == '_') return false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out += c;
  }
  return true;
}

// The text of a decimal number with its underscores removed, or false.
bool decimal(const std::string& t, std::string& out) {
  std::size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) out += t[i++];
  std::size_t e = t.find_first_of("eE", i);
  std::size_t fin = e == std::string::npos ? n : e;
  std::size_t punto = t.find('.', i);
  if (punto != std::string::npos && punto < fin) {
    bool ent = punto == i || digitos(t, i, punto, out);
    out += '.';
    bool frac = punto + 1 == fin || digitos(t, punto + 1, fin, out);
    if (!ent || !frac || (punto == i && punto + 1 == fin)) return false;
  } else if (!digitos(t, i, fin, out)) {
    return false;
  }
  if (e != std::string::npos) {
    out += 'e';
    std::size_t j = e + 1;
    if (j < n && (t[j] == '+' || t[j] == '-')) out += t[j++];
    if (!digitos(t, j, n, out)) return false;
  }
  return true;
}

std::string minusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const json& valor_cuerpo(const json& body, const char* key) {
  static const json null_value = nullptr;
  if (!body.is_object()) throw std::runtime_error("'" + std::string(body.type_name()) + "' object has no attribute 'get'");
  auto it = body.find(key);
  return it == body.end() ? null_value : *it;
}

const json* lista_cuerpo(const json& body, const char* key) {
  const json& v = valor_cuerpo(body, key);
  if (!core::truthy(v) || v.is_string() || v.is_object()) return nullptr;
  if (!v.is_array()) throw std::runtime_error("'" + std::string(v.type_name()) + "' object is not iterable");
  return &v;
}

bool salvo_false(const json& body, const char* key) {
  const json& v = valor_cuerpo(body, key);
  return !(v.is_boolean() && !v.get<bool>());
}

double a_float(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string())
    throw http::ValueError("float() argument must be a string or a real number, not '" + std::string(v.type_name()) +
                           "'");
  const std::string s = v.get<std::string>();
  const std::string t = core::py_strip(s);
  std::string m = minusculas(t);
  std::string sin_signo = (!m.empty() && (m[0] == '+' || m[0] == '-')) ? m.substr(1) : m;
  double signo = (!m.empty() && m[0] == '-') ? -1.0 : 1.0;
  if (sin_signo == "inf" || sin_signo == "infinity") return signo * HUGE_VAL;
  if (sin_signo == "nan") return std::nan("");
  std::string limpio;
  if (!decimal(t, limpio)) throw http::ValueError("could not convert string to float: " + citado(s));
  return std::strtod(limpio.c_str(), nullptr);
}

double a_entero(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<double>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) throw http::ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw http::ValueError("cannot convert float infinity to integer");
    return std::trunc(d);
  }
  if (!v.is_string())
    throw http::ValueError("int() argument must be a string, a bytes-like object or a real number, not '" +
                           std::string(v.type_name()) + "'");
  const std::string s = v.get<std::string>();
  const std::string t = core::py_strip(s);
  std::string limpio;
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == 1) limpio += t[0];
  if (!digitos(t, i, t.size(), limpio))
    throw http::ValueError("invalid literal for int() with base 10: " + citado(s));
  return std::strtod(limpio.c_str(), nullptr);
}

namespace {
// The file's type, looked at where a share that stopped answering holds only
// a thread of its own, never the request.
mode_t tipo_de(const std::string& p) {
  auto t = tipo_a_tiempo(p);
  if (!t) throw http::ValueError(motivo_sin_respuesta(p));
  return *t;
}
}  // namespace

bool archivo_existe(const std::string& p) { return tipo_de(p) == S_IFREG; }

bool carpeta_existe(const std::string& p) { return tipo_de(p) == S_IFDIR; }

}  // namespace korrelhaven
