/*
 * Replaces NaN and infinite samples with silence and counts the seconds of sound they touched.
 * Both limpiar overloads follow the same order: fijar sets the rate, the bad samples are zeroed
 * and their rows reported through marcar, and avanzar then moves the clock past the block. That
 * clock and the counters live in the object, so one object serves one sound, fed in order from its
 * start. limpiar_archivo runs such an object over a raw file in place; the last two functions give
 * the equivalent ffmpeg filter and the user's notice.
 */
#include "media/no_numeros.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

namespace media {
namespace {

// An exponent of all ones is an infinity or NaN; tested on the bits, which
// the compiler turns into a vector loop where isfinite would not be.
inline bool malo(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  // The mask drops the sign and the mantissa: 0x7f800000, 0xff800000 and 0x7fc00000 all match,
  // while the largest finite float, 0x7f7fffff, leaves 0x7f000000.
  return (b & 0x7f800000u) == 0x7f800000u;
}
inline bool malo(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b & 0x7ff0000000000000ull) == 0x7ff0000000000000ull;
}

template <class T>
bool alguno(const T* x, std::size_t n) {
  bool m = false;
  // There is no early exit, since a branch out of the loop would hinder vectorising it.
  for (std::size_t i = 0; i < n; ++i) m |= malo(x[i]);
  return m;
}

}  // namespace

// Closes the stretch at the old rate: after 96000 frames at 48000, a change to 44100 adds 2.0 to
// base_ and restarts frames_ at 0. On the first call rate_ is 0 and there is nothing to add.
void NoNumeros::fijar(int rate) {
  if (rate == rate_) return;
  if (rate_ > 0) base_ += static_cast<double>(frames_) / rate_;
  rate_ = rate;
  frames_ = 0;
}

void NoNumeros::marcar(std::size_t i) {
  const int64_t f = frames_ + static_cast<int64_t>(i);
  // Until the rate changes, integer division places the edge exactly: at 48000, frame 47999 is in
  // second 0 and frame 48000 in second 1.
  const int64_t s = base_ == 0.0 ? f / rate_
                                 : static_cast<int64_t>(std::floor(base_ + static_cast<double>(f) / rate_));
  // Frames come in rising order, so comparing with the last counted second is enough to count each
  // second once.
  if (s != ultimo_) {
    ultimo_ = s;
    ++segundos_;
  }
}

void NoNumeros::avanzar(std::size_t frames) { frames_ += static_cast<int64_t>(frames); }

void NoNumeros::limpiar(float* x, std::size_t frames, int canales, int rate) {
  fijar(rate > 0 ? rate : 48000);
  const std::size_t ch = canales > 0 ? static_cast<std::size_t>(canales) : 1;
  // A block without bad samples is scanned but not written to.
  if (alguno(x, frames * ch)) {
    for (std::size_t i = 0; i < frames; ++i) {
      bool hubo = false;
      for (std::size_t c = 0; c < ch; ++c) {
        float& v = x[i * ch + c];
        if (malo(v)) {
          v = 0.0f;
          hubo = true;
          ++muestras_;
        }
      }
      // One mark per row, however many channels were bad: a stereo row of two NaNs adds 2 to
      // muestras_ and at most 1 to segundos_.
      if (hubo) marcar(i);
    }
  }
  avanzar(frames);
}

namespace {

// The samples of frame i in every channel, packed or planar; true when one
// of them was not a number.
template <class T>
bool limpiar_fila(uint8_t* const* planes, std::size_t i, int canales, bool planar, int64_t& muestras) {
  bool hubo = false;
  for (int c = 0; c < canales; ++c) {
    // Planar data has one buffer per channel, packed data one for all: in packed stereo, channel 1
    // of row 10 is element 21.
    T* p = planar ? reinterpret_cast<T*>(planes[c]) + i
                  : reinterpret_cast<T*>(planes[0]) + i * static_cast<std::size_t>(canales) + c;
    if (malo(*p)) {
      *p = T(0);
      hubo = true;
      ++muestras;
    }
  }
  return hubo;
}

template <class T>
bool alguno_en(const AVFrame* f, int canales, bool planar) {
  const std::size_t n = static_cast<std::size_t>(f->nb_samples);
  if (!planar) return alguno(reinterpret_cast<const T*>(f->extended_data[0]), n * static_cast<std::size_t>(canales));
  for (int c = 0; c < canales; ++c)
    if (alguno(reinterpret_cast<const T*>(f->extended_data[c]), n)) return true;
  return false;
}

}  // namespace

void NoNumeros::limpiar(AVFrame* f) {
  fijar(f->sample_rate > 0 ? f->sample_rate : 48000);
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const int canales = f->ch_layout.nb_channels;
  const std::size_t n = f->nb_samples > 0 ? static_cast<std::size_t>(f->nb_samples) : 0;
  // Maps planar formats to their packed twin, so one comparison covers both layouts.
  const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const bool es_float = packed == AV_SAMPLE_FMT_FLT, es_double = packed == AV_SAMPLE_FMT_DBL;
  if (n > 0 && canales > 0 && f->extended_data && (es_float || es_double) &&
      (es_float ? alguno_en<float>(f, canales, planar) : alguno_en<double>(f, canales, planar))) {
    // A decoder's frame is normally its own; one shared with another holder
    // is copied rather than changed under it.
    if (av_frame_make_writable(f) < 0) throw std::bad_alloc();
    // The plane pointers are read from the frame again here, because making it writable may have
    // moved the samples to new buffers.
    for (std::size_t i = 0; i < n; ++i) {
      const bool hubo = es_float ? limpiar_fila<float>(f->extended_data, i, canales, planar, muestras_)
                                 : limpiar_fila<double>(f->extended_data, i, canales, planar, muestras_);
      if (hubo) marcar(i);
    }
  }
  // Clean frames and frames of integer formats also move the clock, or later marks would land in
  // too early a second.
  avanzar(n);
}

int64_t limpiar_archivo(const std::string& raw_path, int canales, int rate) {
  // Reading and rewriting share this descriptor; with O_NOFOLLOW a path that is itself a symbolic
  // link fails to open and throws.
  const int fd = ::open(raw_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se pudo leer " + raw_path);
  struct Cerrar {
    int fd;
    ~Cerrar() { ::close(fd); }
  } cerrar{fd};
  media::NoNumeros nn;
  // canales must be positive, as this row size is a divisor below.
  const std::size_t fila = static_cast<std::size_t>(canales) * sizeof(float);
  std::vector<float> buf(static_cast<std::size_t>(canales) * 65536);
  for (off_t pos = 0;;) {
    const ssize_t r = ::pread(fd, buf.data(), buf.size() * sizeof(float), pos);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::system_error(errno, std::generic_category(), "no se pudo leer " + raw_path);
    // Whole rows are handled and a cut one is read again from its start: in stereo, 20 bytes give
    // 2 rows and pos moves 16. If the next read finds just the 4 left over, the loop ends and they
    // stay untouched.
    const std::size_t filas = static_cast<std::size_t>(r) / fila;
    if (filas == 0) break;
    const int64_t antes = nn.muestras();
    nn.limpiar(buf.data(), filas, canales, rate);
    if (nn.muestras() != antes) {
      const std::size_t bytes = filas * fila;
      // pwrite may write less than asked, so the rest is sent until the piece is complete.
      for (std::size_t hecho = 0; hecho < bytes;) {
        const ssize_t w = ::pwrite(fd, reinterpret_cast<const char*>(buf.data()) + hecho, bytes - hecho,
                                   pos + static_cast<off_t>(hecho));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw std::system_error(errno, std::generic_category(), "no se pudo escribir " + raw_path);
        hecho += static_cast<std::size_t>(w);
      }
    }
    pos += static_cast<off_t>(filas * fila);
  }
  return nn.segundos();
}

// The sum acts as an "or" of the two tests. The commas are escaped because a bare one would end
// the filter in a filter chain.
std::string filtro_no_numeros() {
  // Evaluated in double precision, which holds every float and 32-bit
  // integer sample exactly: a number passes unchanged. "c=same" keeps the
  // channels and their layout (or its absence) as they came.
  return "aeval=exprs=if(isnan(val(ch))+isinf(val(ch))\\,0\\,val(ch)):c=same";
}

// The number is of seconds touched, not of time lost: a single bad sample already reads as "1
// segundo".
std::string aviso_no_numeros(int64_t segundos) {
  if (segundos <= 0) return "";
  const std::string cuanto = segundos == 1 ? "1 segundo" : std::to_string(segundos) + " segundos";
  return "En " + cuanto +
         " del sonido había muestras que no son números (un fallo del archivo): se han tomado como silencio.";
}

}  // namespace media
