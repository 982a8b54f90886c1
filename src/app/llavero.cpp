#include "app/llavero.h"

#include "app/texto.h"
#include "core/hex.h"
#include "core/subprocess.h"

namespace llavero {

namespace {

std::optional<std::string> herramienta() {
  try {
    return core::which("secret-tool");
  } catch (...) {
    return std::nullopt;
  }
}

std::string etiqueta(const std::string& nombre) { return std::string(SERVICIO) + " (" + nombre + ")"; }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

core::ProcResult correr(const std::vector<std::string>& argv, std::optional<std::string> entrada) {
  core::ProcOptions o;
  o.timeout_s = LIMITE_S;
  // Always a pipe on standard input: with data for a store, closed at once
  // otherwise, so the tool never waits for a terminal.
  o.stdin_data = std::move(entrada);
  return core::run_process(argv, o);
}

bool vacio(const std::string& s) { return s.empty(); }

}  // namespace

std::vector<std::string> argv_guardar(const std::string& h, const std::string& nombre) {
  // "--" ends the options, so a key can never be taken for one.
  return {h, "store", "--label=" + etiqueta(nombre), "--", "service", SERVICIO, "account", nombre};
}

std::vector<std::string> argv_leer(const std::string& h, const std::string& nombre) {
  return {h, "lookup", "--", "service", SERVICIO, "account", nombre};
}

std::vector<std::string> argv_borrar(const std::string& h, const std::string& nombre) {
  return {h, "clear", "--", "service", SERVICIO, "account", nombre};
}

std::string codificar(const std::string& valor) {
  return "h:" + core::hex_lower(reinterpret_cast<const unsigned char*>(valor.data()), valor.size());
}

std::optional<std::string> decodificar(const std::string& salida) {
  std::string t = korrelhaven::texto::utf8_replace_invalid(salida);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  if (t.rfind("h:", 0) != 0) return t;
  std::string hex = t.substr(2);
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int a = hex_val(hex[i]), b = hex_val(hex[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    bytes += static_cast<char>(a * 16 + b);
  }
  if (!korrelhaven::texto::utf8_valid(bytes)) return std::nullopt;
  return bytes;
}

bool disponible() {
  try {
    auto h = herramienta();
    if (!h) return false;
    auto r = correr(argv_leer(*h, "__korrelhaven_sonda__"), std::nullopt);
    if (r.start_failed || r.timed_out) return false;
    if (r.exit_code == 0) return true;
    // Status 1 without a complaint: the service answered that there is no item.
    return r.exit_code == 1 && korrelhaven::texto::strip_ascii(r.err).empty();
  } catch (...) {
    return false;
  }
}

bool guardar(const std::string& nombre, const std::string& valor) {
  try {
    if (vacio(valor)) {
      borrar(nombre);
      return true;
    }
    auto h = herramienta();
    if (!h) return false;
    auto r = correr(argv_guardar(*h, nombre), codificar(valor));
    if (r.start_failed || r.timed_out || r.exit_code != 0) return false;
    // Only the read-back makes a store count.
    auto back = leer(nombre);
    return back && *back == valor;
  } catch (...) {
    return false;
  }
}

bool guardar(const std::string& nombre, const std::optional<std::string>& valor) {
  return guardar(nombre, valor.value_or(std::string()));
}

std::optional<std::string> leer(const std::string& nombre) {
  try {
    auto h = herramienta();
    if (!h) return std::nullopt;
    auto r = correr(argv_leer(*h, nombre), std::nullopt);
    if (r.start_failed || r.timed_out || r.exit_code != 0) return std::nullopt;
    return decodificar(r.out);
  } catch (...) {
    return std::nullopt;
  }
}

void borrar(const std::string& nombre) {
  try {
    auto h = herramienta();
    if (!h) return;
    (void)correr(argv_borrar(*h, nombre), std::nullopt);
  } catch (...) {
  }
}

}  // namespace llavero
