#include "update/modulo_instalar.h"


#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/atomic_file.h"
#include "core/https.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "update/configuracion.h"
#include "update/permiso.h"
#include "update/plataforma.h"
#include "update/proceso_ia.h"
#include "update/red.h"

namespace ia_modulo {

namespace {

const char* const kPruebaModulo =
    "import sys; sys.path.insert(0, sys.argv[1]); import torch, demucs.pretrained, av, numpy, mejoras; print('ok')";

bool existe(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

void borrar(const std::string& p) noexcept { ::unlink(p.c_str()); }

std::string sin_bom(std::string t) {
  if (t.rfind("\xEF\xBB\xBF", 0) == 0) t.erase(0, 3);
  return t;
}

bool es_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string origen() {
  std::string o = configuracion().origen;
  if (o.empty()) o = actualizar::configuracion().servidor + "/v1/modulo_ia";
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

// A file name as one path segment of an address.
std::string segmento(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A size of the manifest as a whole number: like int() of the value.
long long entero_tamano(const json& v, const char* que) {
  if (!core::truthy(v)) return 0;
  if (auto n = entero_version(v)) return *n;
  throw std::runtime_error(std::string("el tamaño del módulo (") + que + ") no es un número entero");
}

std::string minusculas(std::string s) { return core::lower_ascii(std::move(s)); }

// The manifest's version as a whole number: 1 when absent, 0 or empty.
long long version_de(const json& m) {
  if (!m.contains("version") || !core::truthy(m["version"])) return 1;
  auto v = entero_version(m["version"]);
  if (!v) throw std::runtime_error("la versión del módulo de IA no es un número entero");
  return *v == 0 ? 1 : *v;
}

// A file the server does not have (404), or a server that did not answer.
struct SinRespuesta : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A manifest that is not JSON says so in words, not in the parser's.
json leer_json(const std::string& texto) {
  try {
    return json::parse(sin_bom(texto));
  } catch (const json::parse_error&) {
    throw ErrorModulo("el manifiesto del módulo de IA está dañado: no es JSON válido (no se instala nada)");
  }
}

int renombrar(const std::string& a, const std::string& b) {
  const auto& f = ganchos().renombrar;
  return f ? f(a, b) : ::rename(a.c_str(), b.c_str());
}

}  // namespace

Ganchos& ganchos() {
  static Ganchos g;
  return g;
}

double& _limite_probar() {
  static double limite = 300.0;
  return limite;
}

void descargar_modulo(const std::string& nombre, const std::string& ruta,
                      const std::function<void(double)>& progreso, long long maximo) {
  const std::string url = origen() + "/" + segmento(nombre);
  std::unique_ptr<actualizar::Respuesta> r;
  try {
    r = actualizar::_get(url, 30, 4 * 3600.0);
  } catch (const actualizar::ErrorEstado& e) {
    if (e.estado() != 404) throw;
    throw SinRespuesta(e.what());
  } catch (const core::https::Cancelado&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw SinRespuesta(e.what());
  }
  long long total = -1;
  if (auto cl = r->cabecera("Content-Length"))
    if (auto n = core::parse_py_int(*cl)) total = *n;
  const auto demasiado = [&] {
    const std::string tope = maximo % (1 << 20) == 0 && maximo > 0 ? std::to_string(maximo >> 20) + " MiB"
                                                                  : std::to_string(maximo) + " bytes";
    return ErrorModulo("el servidor ha mandado más de " + tope + " por «" + nombre + "» (no se instala nada)");
  };
  if (maximo >= 0 && total > maximo) throw demasiado();
  const std::string parcial = ruta + ".descargando";
  borrar(parcial);
  const int fd = ::open(parcial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se puede crear " + parcial);
  try {
    long long llevo = 0;
    for (;;) {
      const std::string b = r->leer(1 << 20);
      if (b.empty()) break;
      if (maximo >= 0 && llevo + static_cast<long long>(b.size()) > maximo) throw demasiado();
      for (std::size_t k = 0; k < b.size();) {
        const ssize_t w = ::write(fd, b.data() + k, b.size() - k);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw std::system_error(errno, std::generic_category(), "no se puede escribir " + parcial);
        k += static_cast<std::size_t>(w);
      }
      llevo += static_cast<long long>(b.size());
      if (progreso && total > 0) progreso(std::min(1.0, static_cast<double>(llevo) / static_cast<double>(total)));
    }
    if (total >= 0 && llevo != total) throw std::runtime_error("la descarga del módulo de IA se ha cortado");
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "no se puede escribir " + parcial);
    const int c = ::close(fd);
    if (c != 0) {
      borrar(parcial);
      throw std::system_error(errno, std::generic_category(), "no se puede escribir " + parcial);
    }
  } catch (...) {
    ::close(fd);
    borrar(parcial);
    throw;
  }
  if (::rename(parcial.c_str(), ruta.c_str()) != 0) {
    const int e = errno;
    borrar(parcial);
    throw std::system_error(e, std::generic_category(), "no se puede guardar " + ruta);
  }
}

std::pair<double, std::string> _progreso_descarga(long long bytes, double f) {
  const double mb = static_cast<double>(bytes) / 1'000'000.0;
  const long long hecho = core::py_int(f * mb);
  const long long todo = core::py_int(mb);
  return {0.02 + 0.68 * f,
          "Descargando el módulo de IA… " + std::to_string(hecho) + " de " + std::to_string(todo) + " MB"};
}

json _manifiesto() {
  const std::string base = carpeta();
  std::filesystem::create_directories(base);
  const std::string local = core::join(base, "manifiesto.json");
  const FuenteModulo& fuente = ganchos().fuente;
  const std::string nombre = "ia-" + actualizar::plataforma() + ".json";
  if (fuente) fuente(nombre, local, {});
  else descargar_modulo(nombre, local, {}, MAX_MANIFIESTO);
  std::string texto;
  try {
    texto = core::read_file(local);
  } catch (...) {
    borrar(local);
    throw;
  }
  borrar(local);

  const json envoltura = leer_json(texto);
  if (!envoltura.is_object()) throw ErrorModulo(FIRMA_NO_VALIDA);
  auto it = envoltura.find("firmado");
  if (it == envoltura.end() || !it->is_string()) throw ErrorModulo(FIRMA_NO_VALIDA);
  const std::string firmado = it->get<std::string>();
  const auto punto = firmado.find('.');
  if (punto == std::string::npos || firmado.find('.', punto + 1) != std::string::npos)
    throw ErrorModulo(FIRMA_NO_VALIDA);
  const std::string parte = firmado.substr(0, punto);
  std::string firma;
  try {
    firma = permiso::_b64(firmado.substr(punto + 1));
  } catch (const std::exception&) {
    throw ErrorModulo(FIRMA_NO_VALIDA);
  }
  // Nothing of the body is read before the signature over it has passed.
  if (!es_ascii(parte) || !permiso::ed25519_ok(actualizar::configuracion().clave_publica, parte, firma))
    throw ErrorModulo(FIRMA_NO_VALIDA);

  const json m = leer_json(permiso::_b64(parte));
  if (!m.is_object()) throw std::runtime_error("el manifiesto del módulo de IA no es un objeto JSON");
  auto texto_de = [&](const char* k) -> std::optional<std::string> {
    auto i = m.find(k);
    if (i == m.end() || !i->is_string() || i->get<std::string>().empty()) return std::nullopt;
    return i->get<std::string>();
  };
  const auto archivo = texto_de("archivo");
  const auto sha = texto_de("sha256");
  if (!archivo || !sha || archivo->find('/') != std::string::npos || *archivo == "." || *archivo == ".." ||
      archivo->find('\0') != std::string::npos)
    throw ErrorModulo(SIN_DATOS);
  // A signature alone does not say the manifest is meant for now and here: an
  // old signed file replayed by a server, or one made for another system,
  // verifies as well. A manifest that names no platform is taken as meant for
  // the one whose file was asked for; the same version may install again as a
  // repair.
  const std::string plataforma = actualizar::plataforma();
  if (auto p = m.find("plataforma"); p != m.end() && *p != json(plataforma))
    throw ErrorModulo("el módulo de IA del servidor es para otro sistema (" +
                      (p->is_string() ? p->get<std::string>() : p->dump()) + "), no para este (" + plataforma +
                      "): no se instala nada");
  const long long version = version_de(m);
  const long long instalada = version_instalada();
  if (version < instalada)
    throw ErrorModulo("el módulo de IA del servidor (versión " + std::to_string(version) +
                      ") es más antiguo que el instalado (versión " + std::to_string(instalada) +
                      "): no se instala nada");
  return m;
}

std::string _sha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se puede abrir " + path);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!c || EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    throw std::runtime_error("SHA-256 no disponible");
  }
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "no se puede leer " + path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(c.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c.get(), d, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

std::pair<bool, std::string> _probar(const std::string& base) {
  const auto r = rutas(base);
  if (!r) return {false, "faltan archivos"};
  Salida s;
  try {
    s = ejecutar({r->interprete, "-c", kPruebaModulo, r->codigo}, entorno(r->modelos), _limite_probar());
  } catch (const std::exception& e) {
    return {false, core::first_codepoints(e.what(), 200)};
  }
  if (s.estado == 0 && s.out.find("ok") != std::string::npos) return {true, ""};
  return {false, ultimos(utf8_reemplazado(s.err), 300)};
}

long long instalar(const Progreso& progreso, const core::CancelToken* cancel) {
  const Progreso prog = progreso ? progreso : [](double, const std::string&) {};
  const std::string plataforma = actualizar::plataforma();
  prog(0.0, "Buscando el módulo de IA…");
  // The server decides which systems have a module. For a system that is not
  // a Mac, a manifest that cannot be had (none published, no answer) means
  // there is nothing to install yet; what is fetched is checked as anywhere,
  // and what is wrong with it is said.
  json m;
  try {
    m = _manifiesto();
  } catch (const SinRespuesta&) {
    if (plataforma == "otra") throw ErrorModulo(SIN_MODULO);
    throw;
  }
  const std::string base = carpeta();

  const long long bytes = entero_tamano(m.contains("bytes") ? m["bytes"] : json(nullptr), "bytes");
  long long instalado = entero_tamano(m.contains("bytes_instalado") ? m["bytes_instalado"] : json(nullptr),
                                      "bytes_instalado");
  if (instalado == 0) instalado = 3 * bytes;
  const long long hace_falta = bytes + instalado;
  if (hace_falta > 0) {
    const auto& f = ganchos().libre;
    const long long libre = f ? f(base) : core::free_bytes(base);
    if (libre >= 0 && libre < hace_falta + RESERVA)
      throw ErrorModulo("no hay sitio en el disco: hacen falta unos " +
                        core::fixed_es(static_cast<double>(hace_falta + RESERVA) / 1e9, 1) + " GB libres");
  }

  const std::string archivo = m["archivo"].get<std::string>();
  const std::string paquete = core::join(base, archivo);
  const std::string nuevo = core::join(base, "nuevo");
  try {
    auto al_llegar = [&](double f) {
      auto [x, texto] = _progreso_descarga(bytes, f);
      prog(x, texto);
    };
    if (ganchos().fuente) ganchos().fuente(archivo, paquete, al_llegar);
    else descargar_modulo(archivo, paquete, al_llegar);
    if (cancel != nullptr && cancel->cancelled()) throw ErrorModulo("cancelado");
    prog(0.7, "Comprobando la descarga…");
    if (_sha256(paquete) != minusculas(m["sha256"].get<std::string>())) throw ErrorModulo(HUELLA_DISTINTA);
    core::remove_tree(nuevo);
    std::filesystem::create_directories(nuevo);
    try {
      _extraer(
          paquete, nuevo, [&](double f) { prog(0.72 + 0.2 * f, "Instalando el módulo de IA…"); }, cancel);
    } catch (...) {
      core::remove_tree(nuevo);
      throw;
    }
  } catch (...) {
    borrar(paquete);
    borrar(paquete + ".descargando");
    throw;
  }
  borrar(paquete);
  borrar(paquete + ".descargando");

  // Quarantine marks exist only on macOS.
  if (const auto& q = ganchos().quitar_cuarentena) {
    q(nuevo);
  } else if (actualizar::IS_MAC) {
    const auto r = core::run_process({"xattr", "-dr", "com.apple.quarantine", nuevo});
    if (r.start_failed) throw std::system_error(ENOENT, std::generic_category(), "no se puede iniciar xattr");
  }

  const long long version = version_de(m);
  core::write_file_atomic(core::join(nuevo, MARCA),
                          core::py_json_dumps(json{{"version", version}, {"plataforma", plataforma}}));

  prog(0.93, "Probando el módulo de IA…");
  const auto [ok, detalle] = _probar(nuevo);
  if (!ok) {
    core::remove_tree(nuevo);
    throw ErrorModulo("el módulo no funciona en este ordenador (" + (detalle.empty() ? "sin detalle" : detalle) +
                      ")");
  }

  // The swap. When the new module cannot take its place, the working one
  // goes back where it was.
  const std::string actual = core::join(base, "actual");
  const std::string anterior = core::join(base, "anterior");
  core::remove_tree(anterior);
  const bool habia = existe(actual);
  if (habia && renombrar(actual, anterior) != 0)
    throw std::system_error(errno, std::generic_category(), "no se puede apartar " + actual);
  if (renombrar(nuevo, actual) != 0) {
    const int e = errno;
    if (habia) ::rename(anterior.c_str(), actual.c_str());
    throw std::system_error(e, std::generic_category(), "no se puede poner en su sitio " + nuevo);
  }
  core::remove_tree(anterior);
  prog(1.0, "Módulo de IA instalado");
  return version;
}

}  // namespace ia_modulo
