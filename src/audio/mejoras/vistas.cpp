#include "audio/mejoras/vistas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/numeric.h"

static_assert(std::endian::native == std::endian::little,
              "raw sample files are little-endian float32, read in place");

namespace mejoras {
namespace {

[[noreturn]] void fallo_sistema(const std::string& que, const std::string& ruta) {
  throw std::system_error(errno, std::generic_category(), que + " " + ruta);
}

// Closes a descriptor on every way out of a call.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

int64_t tamano(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fallo_sistema("no se pudo abrir", path);
  return static_cast<int64_t>(st.st_size);
}

// Exactly n bytes at pos, or false: the file ends before them, or the disk
// does not give them.
bool leer_exacto(int fd, off_t pos, unsigned char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, n, pos);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    pos += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Samples the view was promised when it was made: missing, they fail the job.
void leer_muestras(int fd, off_t pos, unsigned char* buf, std::size_t n, const std::string& path) {
  if (!leer_exacto(fd, pos, buf, n)) throw std::runtime_error(std::string(LECTURA_INTERRUMPIDA) + ": " + path);
}

std::mutex entre_bloques_lock;
std::function<void(const std::string&)> entre_bloques_fn;
std::atomic<bool> hay_entre_bloques{false};

void entre_bloques(const std::string& path) {
  if (!hay_entre_bloques.load(std::memory_order_acquire)) return;
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> g(entre_bloques_lock);
    fn = entre_bloques_fn;
  }
  if (fn) fn(path);
}

}  // namespace

void set_entre_bloques_for_tests(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> g(entre_bloques_lock);
  hay_entre_bloques.store(static_cast<bool>(fn), std::memory_order_release);
  entre_bloques_fn = std::move(fn);
}

// ---------------------------------------------------------------- reads

void LazyAudioView::comprobar(std::size_t start, std::size_t n) const {
  if (start > frames() || n > frames() - start) throw std::out_of_range("lectura fuera de las tramas de la vista");
}

audio_tools::Buffer LazyAudioView::leer(Corte filas) const {
  auto b = core::py_slice(size(), filas.inicio, filas.fin);
  std::vector<float> d(static_cast<std::size_t>(b.size()) * static_cast<std::size_t>(channels()));
  if (b.size() > 0) read(static_cast<std::size_t>(b.begin), static_cast<std::size_t>(b.size()), d.data());
  return audio_tools::Buffer::interleaved(std::move(d), channels());
}

audio_tools::Buffer LazyAudioView::leer(Corte filas, Corte canales) const {
  const int ch = channels();
  auto c = core::py_slice(ch, canales.inicio, canales.fin);
  if (c.begin == 0 && c.end == ch) return leer(filas);
  auto b = core::py_slice(size(), filas.inicio, filas.fin);
  audio_tools::Buffer m;
  m.frames = static_cast<std::size_t>(b.size());
  m.channels = static_cast<int>(c.size());
  m.data.resize(m.frames * static_cast<std::size_t>(m.channels));
  if (m.frames == 0 || m.channels == 0) return m;
  std::vector<float> col(m.frames);
  for (int k = 0; k < m.channels; ++k) {
    read_channel(static_cast<std::size_t>(b.begin), m.frames, static_cast<int>(c.begin) + k, col.data());
    m.set_column(k, col);
  }
  return m;
}

std::vector<float> LazyAudioView::leer(Corte filas, int64_t canal) const {
  const int64_t ch = channels();
  if (canal < -ch || canal >= ch)
    throw std::out_of_range("canal " + std::to_string(canal) + " fuera de los " +
                            std::to_string(ch) + " canales");
  if (canal < 0) canal += ch;
  auto b = core::py_slice(size(), filas.inicio, filas.fin);
  std::vector<float> v(static_cast<std::size_t>(b.size()));
  if (!v.empty()) read_channel(static_cast<std::size_t>(b.begin), v.size(), static_cast<int>(canal), v.data());
  return v;
}

// ---------------------------------------------------------------- _Raw

_Raw::_Raw(std::string path, int canales) : path_(std::move(path)), ch_(canales) {
  if (canales < 1) throw std::invalid_argument("número de canales no válido");
  n_ = tamano(path_) / (4 * static_cast<int64_t>(ch_));
}

_Raw::_Raw(std::string path, int canales, int64_t n) : path_(std::move(path)), ch_(canales) {
  if (canales < 1) throw std::invalid_argument("número de canales no válido");
  if (n < 0) throw std::invalid_argument("número de tramas no válido");
  Fd f(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (f.fd < 0) fallo_sistema("no se pudo crear", path_);
  // Silence: a sparse file of zeros, no bytes written.
  if (::ftruncate(f.fd, static_cast<off_t>(n * ch_ * 4)) != 0) fallo_sistema("no se pudo crear", path_);
  n_ = tamano(path_) / (4 * static_cast<int64_t>(ch_));
}

void _Raw::read(std::size_t start, std::size_t n, float* out) const {
  comprobar(start, n);
  if (n == 0) return;
  const int64_t s = static_cast<int64_t>(start), e = s + static_cast<int64_t>(n);
  Fd f(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) fallo_sistema("no se pudo abrir", path_);
  leer_muestras(f.fd, static_cast<off_t>(s * ch_ * 4), reinterpret_cast<unsigned char*>(out),
                static_cast<std::size_t>((e - s) * ch_) * 4, path_);
}

void _Raw::escribir(Corte filas, std::span<const float> y) const {
  auto b = core::py_slice(n_, filas.inicio, filas.fin);
  const std::size_t cuenta = static_cast<std::size_t>(b.size() * ch_);
  if (y.size() != cuenta)
    throw std::invalid_argument("se esperaban " + std::to_string(cuenta) + " valores y llegan " +
                                std::to_string(y.size()));
  Fd f(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  if (f.fd < 0) fallo_sistema("no se pudo abrir", path_);
  if (cuenta == 0) return;
  const char* p = reinterpret_cast<const char*>(y.data());
  std::size_t quedan = cuenta * 4;
  off_t pos = static_cast<off_t>(b.begin * ch_ * 4);
  while (quedan > 0) {
    ssize_t w = ::pwrite(f.fd, p, quedan, pos);
    if (w < 0) {
      if (errno == EINTR) continue;
      fallo_sistema("no se pudo escribir", path_);
    }
    p += w;
    pos += w;
    quedan -= static_cast<std::size_t>(w);
  }
}

// ---------------------------------------------------------------- WAV view

VistaWav24::~VistaWav24() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// 24-bit two's complement, least significant byte first; full scale 8388607.
inline float muestra24(const unsigned char* p) {
  int32_t v = static_cast<int32_t>(p[0]) | (static_cast<int32_t>(p[1]) << 8) |
              (static_cast<int32_t>(static_cast<int8_t>(p[2])) * 65536);
  return static_cast<float>(v) / 8388607.0f;
}

// Bytes read at once: few calls on stems of hours, little memory held.
constexpr std::size_t kBytesBloque = std::size_t{2} << 20;

uint32_t u32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

void VistaWav24::por_bloques(
    std::size_t start, std::size_t n,
    const std::function<void(const unsigned char*, std::size_t, std::size_t)>& decodificar) const {
  const std::size_t paso = static_cast<std::size_t>(ch_) * 3;
  const std::size_t por_bloque = std::max<std::size_t>(1, kBytesBloque / paso);
  std::vector<unsigned char> buf(std::min(n, por_bloque) * paso);
  for (std::size_t hecho = 0; hecho < n;) {
    const std::size_t m = std::min(por_bloque, n - hecho);
    entre_bloques(path_);
    leer_muestras(fd_, static_cast<off_t>(datos_pos_ + static_cast<int64_t>((start + hecho) * paso)), buf.data(),
                  m * paso, path_);
    decodificar(buf.data(), m, hecho);
    hecho += m;
  }
}

void VistaWav24::read(std::size_t start, std::size_t n, float* out) const {
  comprobar(start, n);
  const std::size_t ch = static_cast<std::size_t>(ch_);
  por_bloques(start, n, [&](const unsigned char* p, std::size_t m, std::size_t desde) {
    float* o = out + desde * ch;
    for (std::size_t i = 0; i < m * ch; ++i, p += 3) o[i] = muestra24(p);
  });
}

void VistaWav24::read_channel(std::size_t start, std::size_t n, int channel, float* out) const {
  comprobar(start, n);
  if (channel < 0 || channel >= ch_) throw std::out_of_range("read_channel: channel out of range");
  const std::size_t paso = static_cast<std::size_t>(ch_) * 3;
  por_bloques(start, n, [&](const unsigned char* p, std::size_t m, std::size_t desde) {
    p += static_cast<std::size_t>(channel) * 3;
    for (std::size_t i = 0; i < m; ++i, p += paso) out[desde + i] = muestra24(p);
  });
}

std::unique_ptr<VistaWav24> _leer_wav24(const std::string& path, int ch) {
  if (ch < 1) throw std::invalid_argument("número de canales no válido");
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) fallo_sistema("no se pudo abrir", path);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) fallo_sistema("no se pudo abrir", path);
  const int64_t largo = static_cast<int64_t>(st.st_size);

  unsigned char h[12];
  if (!leer_exacto(f.fd, 0, h, 12) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
    throw std::runtime_error("no es un archivo WAV (RIFF/WAVE): " + path);

  // Walk the chunks up to the first "data"; the samples begin right after its
  // header, wherever that is.
  int64_t pos = 12;
  bool fmt = false;
  int canales_cab = 0, bits = 0;
  int64_t datos_pos = -1, datos_largo = 0;
  while (pos + 8 <= largo) {
    unsigned char c[8];
    if (!leer_exacto(f.fd, pos, c, 8)) break;
    const uint32_t tam = u32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (tam < 16) throw std::runtime_error("bloque \"fmt \" demasiado corto: " + path);
      unsigned char b[40] = {0};
      const std::size_t leer = tam < 40 ? tam : 40;
      if (!leer_exacto(f.fd, pos + 8, b, leer)) throw std::runtime_error("bloque \"fmt \" incompleto: " + path);
      const uint16_t tag = u16(b);
      bool pcm = tag == 1;
      if (tag == 65534 && leer >= 26) {
        // Extensible: the sub-format GUID begins with the plain format tag.
        static const unsigned char guia[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        pcm = leer >= 40 && u16(b + 24) == 1 && std::memcmp(b + 26, guia, 14) == 0;
      }
      if (!pcm) throw std::runtime_error("el WAV no es PCM: " + path);
      canales_cab = u16(b + 2);
      bits = u16(b + 14);
      fmt = true;
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (!fmt) throw std::runtime_error("el bloque \"data\" llega antes que \"fmt \": " + path);
      datos_pos = pos + 8;
      datos_largo = tam;
      break;
    }
    pos += 8 + static_cast<int64_t>(tam) + (tam & 1);
  }
  if (!fmt) throw std::runtime_error("falta el bloque \"fmt \": " + path);
  if (datos_pos < 0) throw std::runtime_error("falta el bloque \"data\": " + path);
  if (canales_cab != ch)
    throw std::runtime_error("el WAV tiene " + std::to_string(canales_cab) + " canales y se esperaban " +
                             std::to_string(ch) + ": " + path);
  if (bits != 24) throw std::runtime_error("el WAV no es de 24 bits: " + path);

  auto v = std::unique_ptr<VistaWav24>(new VistaWav24());
  v->ch_ = ch;
  v->n_ = datos_largo / (static_cast<int64_t>(ch) * 3);
  const int64_t bytes = v->n_ * ch * 3;
  if (datos_pos + bytes > largo)
    throw std::runtime_error("el WAV está incompleto: anuncia " + std::to_string(v->n_) +
                             " tramas que el archivo no contiene: " + path);
  v->path_ = path;
  v->datos_pos_ = datos_pos;
  v->fd_ = f.fd;
  f.fd = -1;  // the view's now
  return v;
}

}  // namespace mejoras
