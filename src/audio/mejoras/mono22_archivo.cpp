#include "audio/mejoras/mono22_archivo.h"

#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/decodificar.h"
#include "core/numeric.h"

namespace mejoras {

Mono22EnDisco::Mono22EnDisco(const std::string& path, const std::string& tmp, const core::CancelToken* cancel) {
  const std::string raw = tmp + ".m22";
  try {
    rate_ = decodificar(path, raw, RATE_ANALISIS, 1, cancel).rate;
    // A read given up on cancellation, or a decode cut short by it, is the
    // cancellation, not a damaged file.
    _chk(cancel);
    vista_ = std::make_unique<_Raw>(raw, 1);
  } catch (...) {
    ::unlink(raw.c_str());
    _chk(cancel);
    throw;
  }
}

Mono22EnDisco::~Mono22EnDisco() {
  if (vista_) ::unlink(vista_->path().c_str());
}

Mono22EnDisco& Mono22EnDisco::operator=(Mono22EnDisco&& o) noexcept {
  if (this != &o) {
    if (vista_) ::unlink(vista_->path().c_str());
    rate_ = o.rate_;
    vista_ = std::move(o.vista_);
  }
  return *this;
}

std::pair<std::vector<float>, int> _mono22_archivo(const std::string& path, const std::string& tmp,
                                                   const core::CancelToken* cancel) {
  const Mono22EnDisco d(path, tmp, cancel);
  return {d.leer(0, d.size()), d.rate()};
}

audio_tools::MusicAnalysis _analizar_tramo(const audio_tools::FrameSource& x, int64_t a, int64_t b, double sr) {
  if (x.channels() != 1) throw std::invalid_argument("_analizar_tramo: se esperaba un canal");
  if (!(sr > 0.0) || sr > 30000.0) throw std::invalid_argument("_analizar_tramo: frecuencia no admitida");
  constexpr double MAX_S = 240.0;
  const core::SliceBounds t = core::py_slice(static_cast<int64_t>(x.frames()), a, b);
  const int64_t L = t.size();

  // The cut of analizar_musica: c = len / 2, h = int(max_s * sr / 2), and
  // the excerpt [c - h, c + h) starting t0 = (c - h) / sr into the stretch.
  int64_t desde = t.begin, largo = L;
  double t0 = 0.0;
  const bool cortado = static_cast<double>(L) > MAX_S * sr;
  if (cortado) {
    const int64_t c = L / 2;
    const int64_t h = core::py_int(MAX_S * sr / 2.0);
    desde = t.begin + c - h;
    largo = 2 * h;
    t0 = static_cast<double>(c - h) / sr;
  }
  std::vector<float> m(static_cast<std::size_t>(largo));
  if (largo > 0) x.read(static_cast<std::size_t>(desde), m.size(), m.data());
  // The excerpt's beats count from t0, added before they are rounded as the
  // whole stretch's analysis adds it.
  return audio_tools::analizar_musica(audio_tools::Buffer::mono(std::move(m)), sr, MAX_S, t0);
}

}  // namespace mejoras
