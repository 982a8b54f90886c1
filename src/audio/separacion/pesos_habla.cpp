#include "audio/separacion/pesos_habla.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/https.h"
#include "core/paths.h"
#include "core/version.h"

namespace separacion {

namespace {

std::string de_entorno(const char* var, const char* defecto) {
  const char* v = std::getenv(var);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(defecto);
}

std::string hex(const unsigned char* d, unsigned n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s.push_back(k[d[i] >> 4]);
    s.push_back(k[d[i] & 15]);
  }
  return s;
}

struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha256() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 no disponible");
  }
  void add(const void* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx.get(), p, n) != 1) throw std::runtime_error("SHA-256: fallo al calcular");
  }
  std::string fin() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) throw std::runtime_error("SHA-256: fallo al calcular");
    return hex(md, n);
  }
};

bool huella_valida(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

struct Descarga {
  core::AtomicFile* destino = nullptr;
  Sha256 huella;
  std::exception_ptr error;  // why the file could not take a block
};

std::size_t recibir(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* d = static_cast<Descarga*>(ud);
  const std::size_t len = size * n;
  try {
    d->destino->write(p, len);
    d->huella.add(p, len);
  } catch (...) {
    d->error = std::current_exception();
    return 0;  // the transfer fails
  }
  return len;
}

struct CurlFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

bool archivo_completo(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= HABLA_MIN_BYTES;
}

}  // namespace

FuenteHabla fuente_habla() {
  return FuenteHabla{de_entorno("KORRELHAVEN_HABLA_URL", HABLA_URL_DEFECTO),
                     de_entorno("KORRELHAVEN_HABLA_SHA256", HABLA_SHA256_DEFECTO)};
}

std::string carpeta_pesos_habla() {
  const char* th = std::getenv("TORCH_HOME");
  if (th != nullptr && *th != '\0') return core::join(core::join(core::expanduser(th), "hub"), "checkpoints");
  const char* xc = std::getenv("XDG_CACHE_HOME");
  const std::string cache =
      xc != nullptr && *xc == '/' ? std::string(xc) : core::join(core::home_dir(), ".cache");
  return core::join(core::join(core::join(cache, "Korrelhaven"), "hub"), "checkpoints");
}

std::string _sha256_archivo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se puede abrir " + path);
  Sha256 h;
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "no se puede leer " + path);
    }
    if (r == 0) break;
    h.add(buf.data(), static_cast<std::size_t>(r));
  }
  ::close(fd);
  return h.fin();
}

std::string _traer_pesos_habla(const std::string& carpeta, const FuenteHabla& fuente) {
  std::filesystem::create_directories(carpeta);
  const std::string path = core::join(carpeta, HABLA_ARCHIVO);
  if (archivo_completo(path)) return path;

  if (fuente.url.empty())
    throw std::runtime_error("no hay dirección para descargar el modelo de habla (KORRELHAVEN_HABLA_URL)");
  if (!huella_valida(fuente.sha256))
    throw std::runtime_error("no hay huella SHA-256 válida del modelo de habla (KORRELHAVEN_HABLA_SHA256)");

  std::unique_ptr<CURL, CurlFree> c(core::https::nueva());
  if (!c) throw std::runtime_error("no se pudo descargar el modelo de habla (sin cliente HTTP)");

  // A fresh name of our own beside the file: a download running in another
  // process, or whatever lies at a fixed ".parcial" name, is never touched.
  core::AtomicFile tmp(path, ".parcial");
  Descarga d;
  d.destino = &tmp;
  const std::string ua = version::user_agent();
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, fuente.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Model hubs answer with a redirect to their file storage.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, recibir);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  // Some 80 MB: hours in all at the slowest speed allowed.
  core::https::Plazos plazos;
  plazos.total_s = 4 * 3600.0;
  core::https::Vigilancia v(h, plazos);
  const CURLcode rc = curl_easy_perform(h);
  long estado = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &estado);
  if (rc != CURLE_OK) {
    if (v.cancelada()) throw core::https::Cancelado();
    if (d.error) std::rethrow_exception(d.error);  // the disk's failure, not the network's
    throw std::runtime_error("no se pudo descargar el modelo de habla: " + v.motivo(rc, "modelo de habla"));
  }
  if (estado < 200 || estado > 299)
    throw std::runtime_error("no se pudo descargar el modelo de habla (HTTP " + std::to_string(estado) + ")");
  if (d.huella.fin() != core::lower_ascii(fuente.sha256))
    throw std::runtime_error("la descarga del modelo de habla no coincide con la huella publicada");
  tmp.commit();
  return path;
}

}  // namespace separacion
