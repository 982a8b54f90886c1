#include "update/descargar.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/hex.h"
#include "core/paths.h"
#include "update/plataforma.h"
#include "update/red.h"

namespace actualizar {

namespace {

constexpr std::size_t kBloque = 1 << 20;

class Sha256 {
 public:
  Sha256() {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 no disponible");
  }
  void sumar(const std::string& b) {
    if (EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) != 1) throw std::runtime_error("SHA-256: fallo al calcular");
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) throw std::runtime_error("SHA-256: fallo al calcular");
    return core::hex_lower(md, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// The file being written; closed on every way out.
class Archivo {
 public:
  explicit Archivo(const std::string& ruta) : ruta_(ruta) {
    fd_ = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "no se puede crear " + ruta);
  }
  ~Archivo() {
    if (fd_ >= 0) ::close(fd_);
  }
  void escribir(const std::string& b) {
    std::size_t hecho = 0;
    while (hecho < b.size()) {
      ssize_t n = ::write(fd_, b.data() + hecho, b.size() - hecho);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "no se puede escribir " + ruta_);
      hecho += static_cast<std::size_t>(n);
    }
  }
  void cerrar() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "no se puede escribir " + ruta_);
  }

 private:
  std::string ruta_;
  int fd_ = -1;
};

long long tamano_de_cabecera(const std::optional<std::string>& v) {
  if (!v || core::py_strip(*v).empty()) return 0;
  const std::string s = core::py_strip(*v);
  std::size_t usado = 0;
  long long n = 0;
  try {
    n = std::stoll(s, &usado, 10);
  } catch (const std::exception&) {
    usado = 0;
  }
  if (usado != s.size() || s.find_first_not_of("+-0123456789") != std::string::npos)
    throw std::runtime_error("el servidor ha dado un tamaño que no es un número entero: " + *v);
  return n;
}

}  // namespace

std::string descargar(const json& info, const std::string& carpeta, const Progreso& progreso,
                      const core::CancelToken* cancel) {
  const std::string url = texto_de(info.at("url"));
  const std::string dst = core::join(carpeta, core::basename(texto_de(info.at("archivo"))));
  const std::string version = info.contains("version") ? texto_de(info["version"]) : "";
  long long total = 0;
  if (info.contains("bytes") && info["bytes"].is_number()) total = info["bytes"].get<long long>();
  long long hechos = 0;
  Sha256 h;

  auto r = _get(url, 60, 4 * 3600.0, cancel);
  // Only now that the server has answered does the file exist.
  Archivo f(dst);
  try {
    if (total == 0) total = tamano_de_cabecera(r->cabecera("Content-Length"));
    for (;;) {
      if (cancel != nullptr && cancel->cancelled()) throw ErrorActualizar("cancelado");
      const std::string blk = r->leer(kBloque);
      if (blk.empty()) break;
      f.escribir(blk);
      h.sumar(blk);
      hechos += static_cast<long long>(blk.size());
      if (progreso && total != 0) {
        const double frac = std::min(0.9, 0.9 * static_cast<double>(hechos) / static_cast<double>(total));
        const long long pct = static_cast<long long>(static_cast<__int128>(100) * hechos / total);
        progreso(frac, "Descargando la versión " + version + "… " + std::to_string(pct) + " %");
      }
    }
    f.cerrar();
    r->cerrar();
  } catch (...) {
    r->cerrar();
    throw;  // the partial file stays; the caller's folder goes with it
  }
  if (h.hex() != texto_de(info.at("sha256"))) {
    ::unlink(dst.c_str());
    throw ErrorActualizar(HUELLA_DISTINTA);
  }
  return dst;
}

}  // namespace actualizar
