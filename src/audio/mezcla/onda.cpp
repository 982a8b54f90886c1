#include "audio/mezcla/onda.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "audio/mejoras/vistas.h"
#include "audio/mezcla/errores.h"
#include "audio/mezcla/info.h"
#include "core/numeric.h"
#include "core/paths.h"

namespace mezcla {
namespace {

// A file's version: (size, modification second). A rewritten file that
// changed size or second gets new peaks.
using Version = std::pair<int64_t, int64_t>;
struct Entrada {
  Version version;
  std::shared_ptr<const FilePeaks> picos;
};

// One entry per absolute path, the version last computed: one version of an
// hour of sound costs 1.4 MB, and a stem rewritten again and again must not
// keep every older one.
std::map<std::string, Entrada> cache_picos;
std::mutex cache_lock;

constexpr int64_t kBloquesPorLectura = 6000;

}  // namespace

core::json a_json(const WaveformPeaks& w) {
  core::json r = core::json::object();
  r["dur"] = w.dur;
  r["picos"] = w.picos;
  return r;
}

std::shared_ptr<const FilePeaks> _picos(const std::string& ruta) {
  struct stat st;
  if (::stat(ruta.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "no se pudo abrir " + ruta);
  // Whole seconds toward zero, as the float modification time truncates.
  int64_t seg = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (seg < 0 && st.st_mtim.tv_nsec > 0) ++seg;
  const std::string clave = core::abspath(ruta);
  const Version version{static_cast<int64_t>(st.st_size), seg};
  {
    std::lock_guard<std::mutex> g(cache_lock);
    auto it = cache_picos.find(clave);
    if (it != cache_picos.end() && it->second.version == version) return it->second.picos;
  }

  // The file is read without the lock: two first requests for one file both
  // compute, and each uses its own (equal) record.
  const InfoWav info = _info(ruta);
  if (info.rate <= 0) throw std::runtime_error("el WAV tiene una frecuencia de muestreo de 0: " + ruta);
  const auto vista = mejoras::_leer_wav24(ruta, info.canales);
  const int64_t tramas = std::min<int64_t>(info.tramas, static_cast<int64_t>(vista->frames()));
  const int64_t bloque = std::max<int64_t>(1, info.rate / RES);
  const int64_t cuenta = (tramas + bloque - 1) / bloque;
  auto rec = std::make_shared<FilePeaks>();
  rec->picos.assign(static_cast<std::size_t>(cuenta), 0.0f);
  const std::size_t ch = static_cast<std::size_t>(info.canales);
  const int64_t paso = bloque * kBloquesPorLectura;
  std::vector<float> buf;
  for (int64_t s = 0; s < tramas; s += paso) {
    const int64_t n = std::min(tramas, s + paso) - s;
    buf.resize(static_cast<std::size_t>(n) * ch);
    vista->read(static_cast<std::size_t>(s), static_cast<std::size_t>(n), buf.data());
    // Every sample of a block, all channels alike: the largest magnitude.
    for (int64_t b0 = 0; b0 < n; b0 += bloque) {
      const std::size_t a = static_cast<std::size_t>(b0) * ch;
      const std::size_t e = static_cast<std::size_t>(std::min(n, b0 + bloque)) * ch;
      float m = 0.0f;
      for (std::size_t i = a; i < e; ++i) m = std::max(m, std::fabs(buf[i]));
      rec->picos[static_cast<std::size_t>((s + b0) / bloque)] = m;
    }
  }
  rec->dur = static_cast<double>(tramas) / static_cast<double>(info.rate);
  rec->sr = info.rate;
  std::shared_ptr<const FilePeaks> hecho = std::move(rec);
  {
    std::lock_guard<std::mutex> g(cache_lock);
    cache_picos[clave] = Entrada{version, hecho};
  }
  return hecho;
}

CachePicos _cache_picos() {
  std::lock_guard<std::mutex> g(cache_lock);
  CachePicos c;
  c.entradas = cache_picos.size();
  for (const auto& [ruta, e] : cache_picos) c.bytes += e.picos->picos.capacity() * sizeof(float);
  return c;
}

std::size_t _versiones_en_cache(const std::string& ruta) {
  std::lock_guard<std::mutex> g(cache_lock);
  return cache_picos.count(core::abspath(ruta));
}

WaveformPeaks onda(const std::string& ruta, double desde, double hasta, double n) {
  if (!std::isfinite(desde) || !std::isfinite(hasta))
    throw NoFinito("los límites de la ventana tienen que ser números finitos");
  if (!std::isfinite(n)) throw NoFinito("el número de puntos tiene que ser un número finito");
  const auto p = _picos(ruta);
  const std::vector<float>& P = p->picos;
  WaveformPeaks r;
  r.dur = p->dur;

  const auto cuantos = static_cast<std::size_t>(core::py_int(std::max<double>(N_MIN, std::min<double>(N_MAX, n))));
  const double a = std::max(0.0, desde);
  const double b = std::min(p->dur, std::max(a + 0.01, hasta));
  // a >= 0, so truncation is the floor; a start past the peaks is settled
  // before it becomes an index (a huge finite start would not fit one).
  const double i0d = std::floor(a * RES);
  if (!(i0d < static_cast<double>(P.size()))) return r;
  const auto i0 = static_cast<int64_t>(i0d);
  const double i1d = std::ceil(b * RES);
  int64_t i1 = std::max<int64_t>(i0 + 1, i1d > 0 ? static_cast<int64_t>(i1d) : 0);
  i1 = std::min<int64_t>(i1, static_cast<int64_t>(P.size()));
  const float* seg = P.data() + i0;
  const auto m = static_cast<std::size_t>(i1 - i0);

  r.picos.resize(cuantos);
  if (m >= cuantos) {
    // Groups of k peaks; the last m - k*n peaks of the window are left out.
    const std::size_t k = m / cuantos;
    for (std::size_t j = 0; j < cuantos; ++j)
      r.picos[j] = static_cast<double>(*std::max_element(seg + j * k, seg + j * k + k));
  } else {
    // n evenly spaced positions from 0 to m - 1, both ends included.
    const double paso = static_cast<double>(m - 1) / static_cast<double>(cuantos - 1);
    for (std::size_t j = 0; j < cuantos; ++j) {
      const double x = j + 1 == cuantos ? static_cast<double>(m - 1) : static_cast<double>(j) * paso;
      const auto i = static_cast<std::size_t>(x);
      if (i + 1 >= m) {
        r.picos[j] = static_cast<double>(seg[m - 1]);
      } else {
        const double f0 = seg[i], f1 = seg[i + 1];
        r.picos[j] = (f1 - f0) * (x - static_cast<double>(i)) + f0;
      }
    }
  }
  for (double& v : r.picos) v = core::round_to(v, 4);
  return r;
}

}  // namespace mezcla
