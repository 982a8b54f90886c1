#include "audio/tempo/leer_mono.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/decodificar.h"
#include "core/paths.h"

namespace tempo {
namespace {

// The whole raw file as floats (little-endian, as this machine stores them);
// CANCION_LARGA when it holds more than MAX_CANCION_S at sr. Read in pieces
// of 16 MiB, the cancel looked at between them.
std::vector<float> leer_todo(const std::string& ruta, int sr, const core::CancelToken* cancel) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se pudo leer " + ruta);
  struct Cerrar {
    int fd;
    ~Cerrar() { ::close(fd); }
  } cerrar{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "no se pudo leer " + ruta);
  const auto muestras = static_cast<std::size_t>(st.st_size) / sizeof(float);
  // A file of unknown length is only known to be too long once decoded.
  if (static_cast<double>(muestras) > MAX_CANCION_S * std::max(sr, 1)) throw std::invalid_argument(CANCION_LARGA);
  std::vector<float> x(muestras);
  auto* p = reinterpret_cast<char*>(x.data());
  std::size_t falta = x.size() * sizeof(float);
  while (falta > 0) {
    mejoras::_chk(cancel);
    const ssize_t r = ::read(fd, p, std::min<std::size_t>(falta, std::size_t{16} << 20));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::system_error(errno, std::generic_category(), "no se pudo leer " + ruta);
    if (r == 0) throw std::runtime_error("no se pudo leer " + ruta + " (el archivo ha menguado)");
    p += r;
    falta -= static_cast<std::size_t>(r);
  }
  return x;
}

}  // namespace

void _decodificar(const std::string& ruta, const std::string& raw, int rate, int canales,
                  const core::CancelToken* cancel, int64_t* frames, int* rate_out,
                  int64_t* segundos_no_numeros) {
  mejoras::Decodificado d;
  try {
    d = mejoras::decodificar(ruta, raw, rate, canales, cancel);
  } catch (...) {
    mejoras::_chk(cancel);
    throw;
  }
  // The decoder looks at the token every 500 packets: a short song may end
  // before the next look.
  mejoras::_chk(cancel);
  if (frames) *frames = d.frames;
  if (rate_out) *rate_out = d.rate;
  if (segundos_no_numeros) *segundos_no_numeros = d.segundos_no_numeros;
}

MonoLeido _leer_mono(const std::string& ruta, int sr, const std::string& tmp, const core::CancelToken* cancel) {
  const std::string raw = core::join(tmp, std::to_string(::getpid()) + "_tempo.f32");
  struct Borrar {
    const std::string& f;
    ~Borrar() { ::unlink(f.c_str()); }
  } borrar{raw};
  MonoLeido r;
  _decodificar(ruta, raw, sr, 1, cancel, nullptr, &r.sr, &r.segundos_no_numeros);
  r.x = leer_todo(raw, r.sr, cancel);
  return r;
}

}  // namespace tempo
