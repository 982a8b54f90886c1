#include "music/canciones/escucha.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "audio/audio_tools/frames.h"
#include "audio/audio_tools/mono22.h"
#include "audio/audio_tools/onsets.h"
#include "music/canciones/constantes.h"
#include "music/canciones/errores.h"
#include "music/canciones/plan.h"

namespace canciones {
namespace {

// Share of the search's progress that the local listening fills.
constexpr double PARTE_ESCUCHA = 0.25;

// The samples of the pieces of one source as the sound goes by: each piece is
// rated as soon as its stretch has arrived, and what no piece still needs is
// dropped, so only about one piece's worth is held at a time.
class Oyente {
 public:
  Oyente(const std::vector<ListeningPiece>& todos, const std::vector<std::size_t>& grupo, int rate)
      : todos_(todos), rate_(rate), notas_(grupo.size(), 0.0) {
    for (std::size_t j = 0; j < grupo.size(); ++j) {
      const ListeningPiece& c = todos[grupo[j]];
      tramos_.push_back({j, static_cast<int64_t>(c.ss * rate), static_cast<int64_t>((c.ss + c.dur) * rate)});
    }
    std::stable_sort(tramos_.begin(), tramos_.end(), [](const Tramo& a, const Tramo& b) { return a.desde < b.desde; });
  }

  void recibir(const float* p, std::size_t n) {
    if (siguiente_ == tramos_.size()) return;
    win_.insert(win_.end(), p, p + n);
    while (siguiente_ < tramos_.size() && fin() >= tramos_[siguiente_].hasta) puntuar(tramos_[siguiente_++]);
    soltar();
  }

  // The sound has ended: the pieces still waiting get what there is (a piece
  // that runs past the end is shorter, one past it empty).
  const std::vector<double>& terminar() {
    while (siguiente_ < tramos_.size()) puntuar(tramos_[siguiente_++]);
    return notas_;
  }

 private:
  struct Tramo {
    std::size_t j;
    int64_t desde, hasta;  // sample indexes, [desde, hasta)
  };

  int64_t fin() const { return base_ + static_cast<int64_t>(win_.size()); }

  void puntuar(const Tramo& t) {
    const int64_t a = std::clamp(t.desde, base_, fin()), b = std::clamp(t.hasta, a, fin());
    const std::span<const float> seg(win_.data() + (a - base_), static_cast<std::size_t>(b - a));
    double m = _estabilidad(seg, rate_);
    if (seg.size() >= static_cast<std::size_t>(4 * rate_) && _nivel_db(seg) < SILENCIO_DB) m = 0.0;
    notas_[t.j] = m;
  }

  // Drops the samples before the earliest start still waiting; the buffer is
  // compacted only when that frees a good part of it.
  void soltar() {
    const int64_t guardar = siguiente_ < tramos_.size() ? tramos_[siguiente_].desde : fin();
    const int64_t sobra = std::min(guardar, fin()) - base_;
    if (sobra <= 0) return;
    if (sobra == static_cast<int64_t>(win_.size())) {
      win_.clear();
    } else if (sobra >= static_cast<int64_t>(win_.size() / 2)) {
      win_.erase(win_.begin(), win_.begin() + sobra);
    } else {
      return;
    }
    base_ += sobra;
  }

  const std::vector<ListeningPiece>& todos_;
  int rate_;
  std::vector<double> notas_;
  std::vector<Tramo> tramos_;
  std::size_t siguiente_ = 0;
  std::vector<float> win_;
  int64_t base_ = 0;  // sample index of win_[0]
};

}  // namespace

double _estabilidad(std::span<const float> x, int sr) {
  if (x.size() < static_cast<std::size_t>(3) * static_cast<std::size_t>(sr)) return 0.0;
  const audio_tools::SenalMono s =
      audio_tools::_mono22(audio_tools::Buffer::interleaved(std::vector<float>(x.begin(), x.end()), 1), sr);
  const audio_tools::Onsets o = audio_tools::_onsets(s.m, s.sr2);

  std::vector<std::size_t> banda;
  for (std::size_t k = 0; k < o.f.size(); ++k)
    if (o.f[k] > 80.0 && o.f[k] < 4000.0) banda.push_back(k);

  double suma = 0.0;
  std::size_t pares = 0;
  for (std::size_t t = 0; t + 1 < o.M.frames; ++t, ++pares) suma += audio_tools::_similitud_contigua(o.M, t, banda);
  if (pares == 0) return 0.0;
  const double media = suma / static_cast<double>(pares);
  return std::isnan(media) ? 0.0 : media;
}

double _nivel_db(std::span<const float> x) {
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  const double media = x.empty() ? std::nan("") : s / static_cast<double>(x.size());
  return 20.0 * std::log10(std::sqrt(media) + 1e-12);
}

std::vector<ListeningPiece> plan_normal(const std::vector<SongSource>& fuentes, const Progreso& progreso,
                                        const core::CancelToken* cancel, const Escuchar& escuchar) {
  const Progreso p = progreso ? progreso : [](double, const std::string&) {};
  const Escuchar oir = escuchar ? escuchar
                                : [](const std::string& path, double ss, double dur, int sr, const media::Trozos& put,
                                     const core::CancelToken* c) { return media::_escuchar(path, ss, dur, sr, put, c); };
  std::vector<ListeningPiece> todos = planificar(fuentes);

  // Pieces by source, the sources in the order they first appear.
  std::vector<std::vector<std::size_t>> grupos;
  std::vector<std::ptrdiff_t> grupo_de(fuentes.size(), -1);
  for (std::size_t i = 0; i < todos.size(); ++i) {
    std::ptrdiff_t& g = grupo_de.at(todos[i].fuente);
    if (g < 0) {
      g = static_cast<std::ptrdiff_t>(grupos.size());
      grupos.emplace_back();
    }
    grupos[static_cast<std::size_t>(g)].push_back(i);
  }

  const int rate = media::SR_ESCUCHA;
  for (std::size_t n = 0; n < grupos.size(); ++n) {
    if (cancel && cancel->cancelled()) throw media::Cancelado();
    const std::vector<std::size_t>& grupo = grupos[n];
    const SongSource& f = fuentes[todos[grupo.front()].fuente];
    std::vector<double> notas(grupo.size(), 0.0);
    try {
      Oyente o(todos, grupo, rate);
      oir(f.path, 0.0, f.duracion + 1, rate, [&](const float* x, std::size_t k) { o.recibir(x, k); }, cancel);
      notas = o.terminar();
    } catch (const media::Cancelado&) {
      throw;
    } catch (...) {
      // A file that cannot be heard keeps its pieces at the end of their group.
      std::fill(notas.begin(), notas.end(), 0.0);
    }
    for (std::size_t j = 0; j < grupo.size(); ++j) todos[grupo[j]].musica = notas[j];
    char msg[128];
    std::snprintf(msg, sizeof msg, "Escuchando la boda en tu ordenador… %zu de %zu archivos", n + 1, grupos.size());
    p(PARTE_ESCUCHA * static_cast<double>(n + 1) / static_cast<double>(grupos.size()), msg);
  }

  std::vector<ListeningPiece> orden(todos);
  std::stable_sort(orden.begin(), orden.end(), [&](const ListeningPiece& a, const ListeningPiece& b) {
    const bool la = fuentes[a.fuente].duracion > LARGO_S, lb = fuentes[b.fuente].duracion > LARGO_S;
    if (la != lb) return !la;
    return a.musica.value_or(0.0) > b.musica.value_or(0.0);
  });
  return orden;
}

}  // namespace canciones
