/*
 * Scores how surely each second of a film's sound is speech, and pays for a voice separation only
 * when a first pass over the mix finds enough of it. Both signals reach the same per-second scorer
 * through a callback that returns mono samples for a range; the mix comes from a temporary decoded
 * file, the voice stem from its WAV. The mix scores stay in memory and are merged with the stem's
 * at the end, so the mix is heard once. When the runtime is not local but the helper is available,
 * the whole job goes there instead.
 */
#include "audio/separacion/pelicula.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "audio/mejoras/carpetas.h"
#include "audio/mejoras/decodificar.h"
#include "audio/mejoras/vistas.h"
#include "audio/separacion/ayudante.h"
#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/probs_segundo.h"
#include "audio/separacion/separar_voces.h"
#include "core/paths.h"
#include "core/reasons.h"

namespace separacion {

namespace {

constexpr const char* BUSCANDO = "Buscando dónde hablan…";
// Share of the singing taken off the speech, and the voice stem's leeway.
constexpr double PESO_CANTO = 0.5;
constexpr double HOLGURA_VOZ = 0.2;

double recortar(double v) { return std::clamp(v, 0.0, 1.0); }

// A sub-task's fraction f shown as inicio + tramo x f, its message unchanged.
mejoras::Progreso tramo(const mejoras::Progreso& p, double inicio, double largo) {
  // p is captured by value, so the result can outlive the caller's argument. With inicio 0.08 and
  // largo 0.84, f = 0.5 is reported as 0.5.
  return [p, inicio, largo](double f, const std::string& m) { p(inicio + largo * f, m); };
}

PerSecondClassScores por_segundo(const Clasificador& red, const LectorMono& leer, int64_t n, int sr,
                                 const core::CancelToken* cancel, const mejoras::Progreso& progreso) {
  if (red) return _probs_por_segundo(red, leer, n, sr, cancel, progreso);
  return _probs_por_segundo(leer, n, sr, cancel, progreso);
}

// Starting from json::array() makes an empty series come out as [] rather than null.
json lista(const std::vector<double>& v) {
  json a = json::array();
  for (double x : v) a.push_back(x);
  return a;
}

// Reads exactly n bytes at off; false at the end of the file.
bool leer_en(int fd, off_t off, unsigned char* b, std::size_t n) {
  // pread may return fewer bytes than asked, so the loop continues from what has arrived and
  // retries after a signal. Any other read error gives false too, just like the end of the file.
  std::size_t hecho = 0;
  while (hecho < n) {
    const ssize_t r = ::pread(fd, b + hecho, n - hecho, off + static_cast<off_t>(hecho));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    hecho += static_cast<std::size_t>(r);
  }
  return true;
}

// Assembling the value byte by byte works for any host byte order and alignment: 44 AC 00 00 gives
// 0xAC44 = 44100. The casts come before the shifts so that the top byte is never shifted into the
// sign bit of an int.
uint32_t le32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

int _tasa_wav(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The system's own words for the cause are for the log.
    const int e = errno;
    throw core::FalloConMotivo("no se pudo abrir " + path + ": " + std::strerror(e),
                               core::motivo_de_archivo(path, core::motivo_errno(e)));
  }
  // Closes the descriptor on the normal return and on each throw below.
  struct Cerrar {
    int fd;
    ~Cerrar() { ::close(fd); }
  } cerrar{fd};
  unsigned char cab[12];
  if (!leer_en(fd, 0, cab, 12) || std::memcmp(cab, "RIFF", 4) != 0 || std::memcmp(cab + 8, "WAVE", 4) != 0)
    throw std::runtime_error("no es un archivo WAV: " + path);
  off_t pos = 12;
  // Walks the chunks until "fmt " turns up, whatever comes before it. Each turn advances at least
  // 8 bytes, so a file without that chunk runs into its end and throws instead of looping forever.
  for (;;) {
    unsigned char c[8];
    if (!leer_en(fd, pos, c, 8)) throw std::runtime_error("falta el bloque \"fmt \": " + path);
    const uint32_t tam = le32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      unsigned char f[8];
      if (tam < 8 || !leer_en(fd, pos + 8, f, 8)) throw std::runtime_error("bloque \"fmt \" incompleto: " + path);
      const uint32_t rate = le32(f + 4);
      // The upper bound also keeps the conversion to int below within range.
      if (rate == 0 || rate > 1000000) throw std::runtime_error("frecuencia de muestreo no válida: " + path);
      return static_cast<int>(rate);
    }
    // Chunks are padded to an even size.
    pos += 8 + static_cast<off_t>(tam) + static_cast<off_t>(tam & 1);
  }
}

HablaCanto _habla_mezcla(const std::string& src, const std::string& tmp_dir, const core::CancelToken* cancel,
                         const mejoras::Progreso& progreso, const Clasificador& clasificador) {
  // The name is unique per process, not per call: two calls in one process must not share tmp_dir
  // at the same time.
  const std::string raw = core::join(tmp_dir, std::to_string(static_cast<long long>(::getpid())) + "_hab.f32");
  // Set up before decoding, so a partly written file is removed when decoding throws or is
  // cancelled. It refers to raw, which is declared earlier and therefore outlives it.
  struct Borrar {
    const std::string& p;
    ~Borrar() { ::unlink(p.c_str()); }
  } borrar{raw};
  const mejoras::Decodificado d = mejoras::decodificar(src, raw, HABLA_SR, 1, cancel);
  const mejoras::_Raw vista(raw, 1);
  const LectorMono leer = [&vista](int64_t a, int64_t b) { return vista.leer(mejoras::Corte{a, b}, 0); };
  PerSecondClassScores s = por_segundo(clasificador, leer, vista.size(), d.rate, cancel, progreso);
  return {std::move(s.habla), std::move(s.canto)};
}

HablaCanto _habla_voz(const std::string& wav_voces, int ch, const core::CancelToken* cancel,
                      const mejoras::Progreso& progreso, const Clasificador& clasificador) {
  const std::unique_ptr<mejoras::VistaWav24> vista = mejoras::_leer_wav24(wav_voces, ch);
  const int sr = _tasa_wav(wav_voces);
  const mejoras::VistaWav24& V = *vista;
  // Positions are frames, not single samples: the range a..b reads (b - a) * ch interleaved
  // floats. A stereo frame of 0.2 and 0.6 becomes 0.4. An empty range returns an empty vector
  // without touching the stem.
  const LectorMono leer = [&V, ch](int64_t a, int64_t b) {
    const auto n = static_cast<std::size_t>(b - a);
    std::vector<float> x(n * static_cast<std::size_t>(ch));
    if (n > 0) V.read(static_cast<std::size_t>(a), n, x.data());
    std::vector<float> m(n);
    for (std::size_t i = 0; i < n; ++i) {
      float s = 0.0f;
      for (int c = 0; c < ch; ++c) s += x[i * static_cast<std::size_t>(ch) + static_cast<std::size_t>(c)];
      m[i] = s / static_cast<float>(ch);
    }
    return m;
  };
  PerSecondClassScores s = por_segundo(clasificador, leer, V.size(), sr, cancel, progreso);
  return {std::move(s.habla), std::move(s.canto)};
}

std::vector<double> _combinar_habla(const std::vector<double>& Hm, const std::vector<double>& Cm,
                                    const std::vector<double>& Hv, const std::vector<double>& Cv) {
  // The two signals may differ in length by some seconds, and the shorter one decides: 10 and 9
  // values give 9. The singing series may be longer than that, but not shorter, since they are
  // indexed up to k.
  const std::size_t k = std::min(Hm.size(), Hv.size());
  if (Cm.size() < k || Cv.size() < k) throw std::invalid_argument("_combinar_habla: series de largos distintos");
  std::vector<double> out(k);
  // With Hm 0.9, Hv 0.3, Cm 0.2 and Cv 0.4, the stem caps the speech at 0.5 and the singing takes
  // off 0.2, leaving 0.3.
  for (std::size_t i = 0; i < k; ++i)
    out[i] = recortar(std::min(Hm[i], Hv[i] + HOLGURA_VOZ) - PESO_CANTO * std::max(Cm[i], Cv[i]));
  return out;
}

std::vector<double> habla_por_segundo(const std::string& src, const std::string& wav_voces, int ch,
                                      const std::string& tmp_dir, const core::CancelToken* cancel,
                                      const mejoras::Progreso& progreso, const Clasificador& clasificador) {
  const mejoras::Progreso p = mejoras::_progreso_o_nada(progreso);
  const HablaCanto m = _habla_mezcla(src, tmp_dir, cancel, tramo(p, 0.0, 0.5), clasificador);
  const HablaCanto v = _habla_voz(wav_voces, ch, cancel, tramo(p, 0.5, 0.5), clasificador);
  return _combinar_habla(m.habla, m.canto, v.habla, v.canto);
}

json analizar_pelicula_ia(const std::string& src, const std::string& carpeta, const mejoras::Progreso& progreso,
                          const core::CancelToken* cancel, double umbral, double min_s,
                          const Clasificador& clasificador) {
  if (!_torch_local() && _ia_externa())
    return _separar_externo(src, carpeta, std::vector<std::string>{}, progreso, cancel, json(0), json(0), "pelicula");

  const mejoras::Progreso p = mejoras::_progreso_o_nada(progreso);
  const core::ResultFolder hecha = mejoras::crear_carpetas(carpeta);
  p(0.0, BUSCANDO);
  const HablaCanto mezcla = _habla_mezcla(src, carpeta, cancel, tramo(p, 0.0, 0.08), clasificador);

  // The cheap pass decides whether anything needs separating.
  std::vector<double> pre(mezcla.habla.size());
  std::size_t cuenta = 0;
  for (std::size_t i = 0; i < pre.size(); ++i) {
    // Speech 0.8 with singing 0.4 gives 0.6, which counts at the default threshold of 0.55; a
    // value equal to the threshold does not.
    pre[i] = recortar(mezcla.habla[i] - PESO_CANTO * mezcla.canto[i]);
    if (pre[i] > umbral) ++cuenta;
  }
  // Each counted value stands for one second, and they need not be consecutive. With the default
  // min_s, 3 seconds stop here and 4 go on to the separation.
  if (static_cast<double>(cuenta) < min_s) {
    json r = json::object();
    r["voces"] = nullptr;
    r["musica"] = nullptr;
    r["habla"] = lista(pre);
    r["sin_dialogos"] = true;
    return r;
  }

  json r = separar_voces(src, carpeta, std::set<std::string>{src}, tramo(p, 0.08, 0.84), cancel, 60.0, 2.0, true,
                         clasificador);
  // at() and get() throw if the separation's result lacks the stem path or channel count, or holds
  // them with another type.
  const HablaCanto voz = _habla_voz(r.at("voces").get<std::string>(), r.at("canales").get<int>(), cancel,
                                    tramo(p, 0.92, 0.08), clasificador);
  r["habla"] = lista(_combinar_habla(mezcla.habla, mezcla.canto, voz.habla, voz.canto));
  return r;
}

}  // namespace separacion
