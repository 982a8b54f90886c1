#include "update/modulo_extraer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "core/paths.h"

namespace ia_modulo {

namespace {

std::vector<std::string> partes(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string padre(const std::string& p) {
  const auto b = p.rfind('/');
  return b == 0 || b == std::string::npos ? "/" : p.substr(0, b);
}

std::string unir(const std::string& a, const std::string& b) { return a == "/" ? "/" + b : a + "/" + b; }

// posixpath._joinrealpath: `hecho` is an absolute resolved path, `resto` is
// walked onto it. False on a loop of links.
bool unir_real(std::string& hecho, const std::string& resto, std::map<std::string, std::optional<std::string>>& vistos,
               int profundidad) {
  if (profundidad > 64) return false;
  if (!resto.empty() && resto[0] == '/') hecho = "/";
  for (const auto& c : partes(resto)) {
    if (c == ".") continue;
    if (c == "..") {
      hecho = padre(hecho);
      continue;
    }
    const std::string nuevo = unir(hecho, c);
    struct stat st{};
    if (::lstat(nuevo.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      hecho = nuevo;
      continue;
    }
    auto it = vistos.find(nuevo);
    if (it != vistos.end()) {
      if (!it->second) return false;  // a link that leads back to itself
      hecho = *it->second;
      continue;
    }
    vistos[nuevo] = std::nullopt;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(nuevo.c_str(), buf, sizeof buf);
    if (n < 0) {
      hecho = nuevo;
      vistos[nuevo] = nuevo;
      continue;
    }
    if (!unir_real(hecho, std::string(buf, static_cast<std::size_t>(n)), vistos, profundidad + 1)) return false;
    vistos[nuevo] = hecho;
  }
  return true;
}

bool dentro(const std::string& p, const std::string& raiz) {
  return p.size() > raiz.size() && p.compare(0, raiz.size(), raiz) == 0 && p[raiz.size()] == '/';
}

bool dentro_o_igual(const std::string& p, const std::string& raiz) { return p == raiz || dentro(p, raiz); }

struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};

[[noreturn]] void fallo_archivo(archive* a) {
  const char* m = archive_error_string(a);
  throw std::runtime_error(std::string("el paquete está dañado: ") + (m != nullptr ? m : "error desconocido"));
}

[[noreturn]] void fallo_disco(const std::string& que, const std::string& p) {
  throw std::system_error(errno, std::generic_category(), que + " " + p);
}

// Whatever stands at `p` gives way to a new entry (a link there is removed,
// never followed). A folder stays.
void despejar(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(p.c_str()) != 0)
    fallo_disco("no se puede reemplazar", p);
}

void escribir_datos(archive* a, const std::string& p, mode_t modo) {
  despejar(p);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fallo_disco("no se puede crear", p);
  const void* buf = nullptr;
  size_t n = 0;
  la_int64_t off = 0;
  la_int64_t escrito = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &buf, &n, &off);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      ::close(fd);
      fallo_archivo(a);
    }
    if (off != escrito && ::lseek(fd, off, SEEK_SET) < 0) {
      ::close(fd);
      fallo_disco("no se puede escribir", p);
    }
    const char* d = static_cast<const char*>(buf);
    for (size_t k = 0; k < n;) {
      const ssize_t w = ::write(fd, d + k, n - k);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        fallo_disco("no se puede escribir", p);
      }
      k += static_cast<size_t>(w);
    }
    escrito = off + static_cast<la_int64_t>(n);
  }
  if (::ftruncate(fd, escrito) != 0 || ::fchmod(fd, modo) != 0 || ::close(fd) != 0)
    fallo_disco("no se puede escribir", p);
}

}  // namespace

std::optional<std::string> _real(const std::string& path) {
  std::string hecho = "/";
  std::map<std::string, std::optional<std::string>> vistos;
  if (!unir_real(hecho, path, vistos, 0)) return std::nullopt;
  return hecho;
}

void _extraer(const std::string& paquete, const std::string& destino, const std::function<void(double)>& progreso,
              const core::CancelToken* cancel) {
  char rbuf[PATH_MAX];
  if (::realpath(destino.c_str(), rbuf) == nullptr) fallo_disco("no se puede abrir", destino);
  const std::string raiz = rbuf;
  const int fd = ::open(paquete.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fallo_disco("no se puede abrir", paquete);
  struct stat st{};
  ::fstat(fd, &st);
  const double total = static_cast<double>(st.st_size);

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK) {
    ::close(fd);
    fallo_archivo(a.get());
  }
  struct Cerrar {
    int fd;
    ~Cerrar() { ::close(fd); }
  } cerrar{fd};

  // Folder permissions are set at the end, so a folder stored without write
  // permission for its owner can still take its entries.
  std::vector<std::pair<std::string, mode_t>> carpetas;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) fallo_archivo(a.get());
    // Only gzip-compressed tar archives are packages.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
      throw std::runtime_error("el paquete está dañado: no es un archivo tar comprimido con gzip");
    if (cancel != nullptr && cancel->cancelled()) throw ErrorModulo("cancelado");

    const char* nombre_c = archive_entry_pathname(e);
    const std::string nombre = nombre_c != nullptr ? nombre_c : "";
    const std::string unido = !nombre.empty() && nombre[0] == '/' ? nombre : unir(raiz, nombre);
    const auto destino_real = _real(unido);
    if (!destino_real || !dentro_o_igual(*destino_real, raiz)) throw ErrorModulo(NO_VALIDO);

    const char* duro = archive_entry_hardlink(e);
    const mode_t tipo = archive_entry_filetype(e);
    const char* simbolico = tipo == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
    std::optional<std::string> enlace;
    if (duro != nullptr || tipo == AE_IFLNK) {
      const std::string texto = duro != nullptr ? duro : (simbolico != nullptr ? simbolico : "");
      const std::string base = duro != nullptr ? raiz : padre(*destino_real);
      enlace = _real(!texto.empty() && texto[0] == '/' ? texto : unir(base, texto));
      if (!enlace || !dentro(*enlace, raiz)) throw ErrorModulo(NO_VALIDO);
    } else if (tipo != AE_IFREG && tipo != AE_IFDIR) {
      continue;  // devices, FIFOs and the like are not part of a module
    }

    // Where the entry itself goes: its folder resolved, its own name as
    // written. Something standing there is replaced, never followed.
    std::string limpio = nombre;
    while (limpio.size() > 1 && limpio.back() == '/') limpio.pop_back();
    const std::string propio = core::basename(limpio);
    const mode_t modo = archive_entry_perm(e) & 0755;
    if (tipo == AE_IFDIR && duro == nullptr) {
      if (*destino_real != raiz) {
        std::error_code ec;
        std::filesystem::create_directories(*destino_real, ec);
        if (ec) throw std::system_error(ec, "no se puede crear " + *destino_real);
        carpetas.emplace_back(*destino_real, modo);
      }
    } else {
      if (propio.empty() || propio == "." || propio == ".." || *destino_real == raiz) throw ErrorModulo(NO_VALIDO);
      const auto carpeta = _real(padre(unido));
      if (!carpeta || !dentro_o_igual(*carpeta, raiz)) throw ErrorModulo(NO_VALIDO);
      // Archives need not list every folder; missing ones are made.
      std::error_code ec;
      std::filesystem::create_directories(*carpeta, ec);
      if (ec) throw std::system_error(ec, "no se puede crear " + *carpeta);
      const std::string lugar = unir(*carpeta, propio);
      if (duro != nullptr) {
        despejar(lugar);
        if (::link(enlace->c_str(), lugar.c_str()) != 0) fallo_disco("no se puede enlazar", lugar);
      } else if (tipo == AE_IFLNK) {
        despejar(lugar);
        if (::symlink(simbolico != nullptr ? simbolico : "", lugar.c_str()) != 0)
          fallo_disco("no se puede crear", lugar);
      } else {
        escribir_datos(a.get(), lugar, modo);
      }
    }
    if (progreso && total > 0)
      progreso(std::min(1.0, static_cast<double>(archive_filter_bytes(a.get(), -1)) / total));
  }
  // Each link was checked against the disk as it stood when it was written;
  // a later entry can still turn a name its text passes through into a link
  // one level up. Only the finished tree says where every link leads.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(raiz, ec), fin; !ec && it != fin; it.increment(ec)) {
    if (!it->is_symlink(ec) || ec) continue;
    const auto lleva = _real(it->path().string());
    if (!lleva || !dentro(*lleva, raiz)) throw ErrorModulo(NO_VALIDO);
  }
  if (ec) throw std::system_error(ec, "no se puede recorrer " + raiz);
  // Innermost folders first.
  std::sort(carpetas.begin(), carpetas.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (const auto& [p, m] : carpetas) ::chmod(p.c_str(), m);
}

}  // namespace ia_modulo
