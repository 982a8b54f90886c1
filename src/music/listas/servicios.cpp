#include "music/listas/servicios.h"

#include <cstdlib>
#include <limits>

#include "core/numeric.h"
#include "core/version.h"

namespace listas {

int _sp_puerto(const char* env) {
  if (env == nullptr) return SP_PUERTO_DEFECTO;
  const auto v = core::parse_py_int(env);
  if (!v || *v < 0 || *v > std::numeric_limits<int>::max()) return SP_PUERTO_DEFECTO;
  return static_cast<int>(*v);
}

std::string _direccion(const char* env, const char* defecto) {
  if (env != nullptr && *env != '\0') return env;
  return defecto;
}

std::string sp_redirect(int puerto) { return "http://127.0.0.1:" + std::to_string(puerto) + "/callback"; }

const int SP_PUERTO = _sp_puerto(std::getenv("KORRELHAVEN_SPOTIFY_PORT"));
const std::string SP_AUTH = _direccion(std::getenv("KORRELHAVEN_SP_AUTH"), SP_AUTH_DEFECTO);
const std::string SP_API = _direccion(std::getenv("KORRELHAVEN_SP_API"), SP_API_DEFECTO);
const std::string YT_API = _direccion(std::getenv("KORRELHAVEN_YT_API"), YT_API_DEFECTO);

const Pares& UA() {
  static const Pares ua{{"User-Agent", version::user_agent()}};
  return ua;
}

}  // namespace listas
