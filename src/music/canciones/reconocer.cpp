#include "music/canciones/reconocer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "core/https.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/pool.h"
#include "music/canciones/agrupar.h"
#include "music/canciones/confirmar.h"
#include "music/canciones/consultar.h"
#include "music/canciones/contador.h"
#include "music/canciones/errores.h"
#include "music/canciones/plan.h"
#include "music/canciones/rescate.h"

namespace canciones {
namespace {

// Error texts: a failed read is cut to this many characters in the normal
// search, a failed query in both; the run record keeps the first few.
constexpr std::size_t CORTE_LECTURA = 100;
constexpr std::size_t CORTE_CONSULTA = 120;
constexpr std::size_t ERRORES_INFORMADOS = 5;
// Song length assumed when the answer gives none.
constexpr double DURACION_CANCION_S = 150.0;
// Share of a recognised song during which later pieces are not asked.
constexpr double PARTE_CANCION = 0.8;
// The normal search's query phase runs from 0.25 to 0.95.
constexpr double BASE_PREGUNTAS = 0.25;
constexpr double TRAMO_PREGUNTAS = 0.7;
// A fragment shorter than this is not worth a query (thorough search).
constexpr double MINIMO_CONSULTA_S = 4.0;

Servicios completar(const Servicios& s) {
  Servicios r = s;
  if (!r.fragmento)
    r.fragmento = [](const std::string& path, double ss, double dur) { return media::fragmento(path, ss, dur); };
  if (!r.escuchar)
    r.escuchar = [](const std::string& path, double ss, double dur, int sr, const media::Trozos& put,
                    const core::CancelToken* c) { return media::_escuchar(path, ss, dur, sr, put, c); };
  if (!r.consultar)
    r.consultar = [](std::span<const float> x, int sr, const std::string& clave, const core::CancelToken* c) {
      return consultar(x, sr, clave, 60.0, AUDD_URL, c);
    };
  return r;
}

std::string texto_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "error desconocido";
  }
}

// Error texts appended by the workers and read by the run between passes.
class Avisos {
 public:
  void anadir(std::string t) {
    std::lock_guard<std::mutex> g(m_);
    v_.push_back(std::move(t));
  }
  bool vacio() const {
    std::lock_guard<std::mutex> g(m_);
    return v_.empty();
  }
  std::vector<std::string> todos() const {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }
  std::vector<std::string> primeros(std::size_t n) const {
    std::lock_guard<std::mutex> g(m_);
    return std::vector<std::string>(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(std::min(n, v_.size())));
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> v_;
};

// The outcome of one query worker.
using Respuesta = std::optional<ListeningPiece>;

// Runs una over every piece on the pool and returns the outcomes in the
// pieces' order, once all have returned.
std::vector<Respuesta> en_paralelo(const std::vector<ListeningPiece>& piezas, int hilos,
                                   const std::function<Respuesta(const ListeningPiece&)>& una) {
  std::vector<Respuesta> out(piezas.size());
  core::parallel_for(piezas.size(), static_cast<unsigned>(hilos), [&](std::size_t i) { out[i] = una(piezas[i]); });
  return out;
}

std::string cortar(const std::string& s, std::size_t n) { return core::first_codepoints(s, n); }

// One counted query of a fragment into `m`. A missing or refused key goes to
// `fallo_clave` (it ends the run), any other failure to `errores`, cut
// short, and a service not reached to `sin_servicio` as well. False when the
// query failed; a cancel on the way passes on (Cancelado).
bool preguntar(const Servicios& sv, const media::Fragmento& fr, const std::string& clave, const core::CancelToken* cancel,
               Avisos& fallo_clave, Avisos& errores, Avisos& sin_servicio, _Contador& cnt,
               std::optional<AuddMatch>& m) {
  try {
    m = sv.consultar(fr.x, fr.sr, clave, cancel);
  } catch (const media::Cancelado&) {
    throw;
  } catch (const core::https::Cancelado&) {
    throw media::Cancelado();
  } catch (const SinClave& e) {
    fallo_clave.anadir(e.what());
    cnt.resultado(false, e.what());
    return false;
  } catch (const SinServicio& e) {
    const std::string t = cortar(e.what(), CORTE_CONSULTA);
    errores.anadir(t);
    sin_servicio.anadir(e.what());
    cnt.resultado(false, t);
    return false;
  } catch (...) {
    const std::string t = cortar(texto_error(std::current_exception()), CORTE_CONSULTA);
    errores.anadir(t);
    cnt.resultado(false, t);
    return false;
  }
  cnt.resultado(true);
  return true;
}

// A search whose every query went out and failed has found nothing because
// it could not ask: that is its outcome, not an empty list. A service not
// reached is named by the first such failure; any other (an error status, an
// answer that makes no sense) by the latest failure's text.
void comprobar_servicio(const _Contador& cnt, const Avisos& sin_servicio) {
  if (cnt.enviadas() == 0 || cnt.fallidas() < cnt.enviadas()) return;
  if (!sin_servicio.vacio()) {
    std::string t = sin_servicio.todos().front();
    if (!t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
    throw SinServicio(t + ".");
  }
  std::string motivo = cnt.ultimo_error();
  while (!motivo.empty() && (motivo.back() == '.' || motivo.back() == ' ')) motivo.pop_back();
  throw std::runtime_error(motivo.empty() ? "Ninguna consulta a AudD ha salido bien."
                                          : "Ninguna consulta a AudD ha salido bien: " + motivo + ".");
}

int64_t reconocidos(const std::vector<ListeningPiece>& hechos) {
  return std::count_if(hechos.begin(), hechos.end(), [](const ListeningPiece& h) { return h.reconocida(); });
}

// Splits the songs by confirmation and fills the run record.
Resultado cerrar(std::vector<SongRecord> canciones, RecognitionInfo info) {
  std::vector<SongRecord> seguras;
  for (SongRecord& c : canciones) (c.confirmada ? seguras : info.dudosas).push_back(std::move(c));
  return {std::move(seguras), std::move(info)};
}

void comprobar_hilos(int hilos) {
  if (hilos < 1) throw std::invalid_argument("hace falta al menos un hilo para las consultas");
}

}  // namespace

Resultado _reconocer_normal(const std::vector<SongSource>& fuentes, const std::string& clave,
                            const Progreso& progreso, const core::CancelToken* cancel, int hilos,
                            int64_t presupuesto, const Servicios& servicios) {
  if (clave.empty()) throw SinClave(FALTA_CLAVE);
  comprobar_hilos(hilos);
  const Servicios sv = completar(servicios);
  const Progreso p = progreso ? progreso : [](double, const std::string&) {};

  const std::vector<ListeningPiece> orden = plan_normal(fuentes, p, cancel, sv.escuchar);

  std::vector<ListeningPiece> hechos;
  Avisos errores, fallo, sin_servicio;
  std::vector<double> oidos;
  std::vector<std::pair<double, double>> sonando;
  _Contador cnt(presupuesto);
  std::size_t k = 0;

  // A piece is asked unless its moment was already heard by a piece of an
  // earlier batch or of this one (another device recording the same moment),
  // or lies inside a song an earlier answer identified.
  auto libre = [&](const ListeningPiece& c) {
    if (!c.reloj) return true;
    const double r = *c.reloj;
    for (double o : oidos)
      if (std::fabs(r - o) < HUECO_NORMAL) return false;
    for (const auto& [a, b] : sonando)
      if (a <= r && r <= b) return false;
    return true;
  };

  auto una = [&](const ListeningPiece& c) -> Respuesta {
    const SongSource& f = fuentes.at(c.fuente);
    media::Fragmento fr;
    try {
      fr = sv.fragmento(f.path, c.ss, c.dur);
    } catch (...) {
      errores.anadir(f.nombre + ": " + cortar(texto_error(std::current_exception()), CORTE_LECTURA));
      return std::nullopt;
    }
    if (!fallo.vacio() || !cnt.reservar()) return std::nullopt;
    std::optional<AuddMatch> m;
    if (!preguntar(sv, fr, clave, cancel, fallo, errores, sin_servicio, cnt, m)) return std::nullopt;
    ListeningPiece r = c;
    r.match = std::move(m);
    return r;
  };

  while (k < orden.size() && cnt.quedan() > 0 && fallo.vacio()) {
    if (cancel && cancel->cancelled()) throw media::Cancelado();
    // The batch is formed only now, after the previous one was read, so the
    // songs it found already keep their moments from being asked again.
    std::vector<ListeningPiece> lote;
    const auto cabe = static_cast<std::size_t>(std::min<int64_t>(2 * static_cast<int64_t>(hilos), cnt.quedan()));
    while (k < orden.size() && lote.size() < cabe) {
      const ListeningPiece& c = orden[k++];
      if (!libre(c)) continue;
      lote.push_back(c);
      if (c.reloj) oidos.push_back(*c.reloj);
    }
    for (Respuesta& r : en_paralelo(lote, hilos, una)) {
      if (!r) continue;
      if (r->reconocida() && r->reloj) {
        const double ini = *r->reloj - r->tc().value_or(0.0);
        const std::optional<double> dur = r->match->dur_cancion;
        const double largo = dur && *dur != 0.0 ? *dur : DURACION_CANCION_S;
        sonando.emplace_back(ini, ini + PARTE_CANCION * largo);
      }
      hechos.push_back(std::move(*r));
    }
    char msg[128];
    std::snprintf(msg, sizeof msg, "Preguntando a AudD… %lld de %lld como mucho",
                  static_cast<long long>(cnt.enviadas()), static_cast<long long>(presupuesto));
    p(BASE_PREGUNTAS + TRAMO_PREGUNTAS * static_cast<double>(cnt.enviadas()) /
                           static_cast<double>(std::max<int64_t>(1, presupuesto)),
      msg);
  }

  // Every piece had its turn with budget left: check pieces for the songs
  // heard once. Cancellation is not looked at here; the phase is short.
  if (fallo.vacio() && cnt.quedan() > 0) {
    std::vector<ListeningPiece> extra = confirmar(fuentes, hechos);
    const auto tope = static_cast<std::size_t>(std::max<int64_t>(0, core::floordiv(presupuesto, 10)));
    if (extra.size() > tope) extra.resize(tope);
    for (Respuesta& r : en_paralelo(extra, hilos, una))
      if (r) hechos.push_back(std::move(*r));
  }

  const std::vector<std::string> rechazos = fallo.todos();
  if (!rechazos.empty() && hechos.empty()) throw SinClave(rechazos.front());
  comprobar_servicio(cnt, sin_servicio);

  std::vector<SongRecord> canciones = agrupar(hechos, fuentes);
  p(1.0, "Hecho");

  RecognitionInfo info;
  info.consultas = cnt.enviadas();
  info.fallidas = cnt.fallidas();
  info.limite = presupuesto;
  info.modo = "normal";
  info.reconocidos = reconocidos(hechos);
  info.errores = errores.primeros(ERRORES_INFORMADOS);
  info.aviso_clave = rechazos.empty() ? cnt.aviso() : rechazos.front();
  return cerrar(std::move(canciones), std::move(info));
}

Resultado _reconocer_a_fondo(const std::vector<SongSource>& fuentes, const std::string& clave,
                             const Progreso& progreso, const core::CancelToken* cancel, int hilos,
                             int64_t presupuesto, const Servicios& servicios) {
  if (clave.empty()) throw SinClave(FALTA_CLAVE);
  comprobar_hilos(hilos);
  const Servicios sv = completar(servicios);
  const Progreso avisar = progreso ? progreso : [](double, const std::string&) {};
  // The workers report from several threads, and the later passes size their
  // answers against a plan that has grown: what reaches the bar never falls.
  std::mutex m_barra;
  double barra = 0.0;
  const Progreso p = [&](double f, const std::string& m) {
    std::lock_guard<std::mutex> g(m_barra);
    barra = std::max(barra, f);
    avisar(barra, m);
  };

  std::vector<ListeningPiece> plan = planificar(fuentes);
  char msg[160];
  std::snprintf(msg, sizeof msg, "Preparando %zu consultas…", plan.size());
  p(0.0, msg);

  std::vector<ListeningPiece> hechos;
  Avisos errores, fallo_clave, sin_servicio;
  _Contador cnt(presupuesto);
  // The workers size their progress against the plan, which grows by each
  // pass; it is only replaced between passes.
  std::atomic<std::size_t> n_plan{plan.size()};
  auto cancelado = [&] { return cancel && cancel->cancelled(); };

  auto una = [&](const ListeningPiece& c) -> Respuesta {
    if (cancelado() || !fallo_clave.vacio() || cnt.quedan() <= 0) return std::nullopt;
    const SongSource& f = fuentes.at(c.fuente);
    media::Fragmento fr;
    try {
      fr = sv.fragmento(f.path, c.ss, c.dur);
    } catch (...) {
      errores.anadir(f.nombre + ": " + texto_error(std::current_exception()));
      return std::nullopt;
    }
    // Too short or silent: not worth a query.
    if (fr.x.size() < static_cast<std::size_t>(MINIMO_CONSULTA_S * fr.sr) || _nivel_db(fr.x) < SILENCIO_DB) {
      ListeningPiece s = c;
      s.saltado = true;
      return s;
    }
    if (!cnt.reservar()) return std::nullopt;
    std::optional<AuddMatch> m;
    if (!preguntar(sv, fr, clave, cancel, fallo_clave, errores, sin_servicio, cnt, m)) return std::nullopt;
    const int64_t tope = std::min<int64_t>(static_cast<int64_t>(n_plan.load()), presupuesto);
    const int64_t enviadas = cnt.enviadas();
    char m2[160];
    std::snprintf(m2, sizeof m2, "Escuchando la boda… %lld de %lld como mucho", static_cast<long long>(enviadas),
                  static_cast<long long>(tope));
    p(0.05 + 0.85 * std::min(1.0, static_cast<double>(enviadas) / static_cast<double>(std::max<int64_t>(1, tope))),
      m2);
    ListeningPiece r = c;
    r.match = std::move(m);
    return r;
  };

  // One pass: every piece handed over at once, the answers taken in the
  // pieces' order.
  auto pasada = [&](const std::vector<ListeningPiece>& piezas) {
    for (Respuesta& r : en_paralelo(piezas, hilos, una))
      if (r && !r->saltado) hechos.push_back(std::move(*r));
  };
  auto seguir = [&] { return fallo_clave.vacio() && cnt.quedan() > 0 && !cancelado(); };
  auto ampliar = [&](const std::vector<ListeningPiece>& extra) {
    plan.insert(plan.end(), extra.begin(), extra.end());
    n_plan.store(plan.size());
  };

  pasada(plan);

  if (seguir()) {
    const std::vector<ListeningPiece> extra = rescate(fuentes, hechos);
    if (!extra.empty()) {
      ampliar(extra);
      std::snprintf(msg, sizeof msg, "Repasando los clips donde no se oyó nada… (%zu consultas más)", extra.size());
      p(0.9, msg);
      pasada(extra);
    }
  }
  if (seguir()) {
    const std::vector<ListeningPiece> extra = confirmar(fuentes, hechos);
    if (!extra.empty()) {
      ampliar(extra);
      std::snprintf(msg, sizeof msg, "Comprobando %zu canciones oídas una sola vez…", extra.size());
      p(0.95, msg);
      pasada(extra);
    }
  }

  if (cancelado()) throw media::Cancelado();
  const std::vector<std::string> rechazos = fallo_clave.todos();
  if (!rechazos.empty() && hechos.empty()) throw SinClave(rechazos.front());
  comprobar_servicio(cnt, sin_servicio);

  std::vector<SongRecord> canciones = agrupar(hechos, fuentes);
  p(1.0, "Hecho");

  RecognitionInfo info;
  info.modo = "fondo";
  info.consultas = cnt.enviadas();
  info.fallidas = cnt.fallidas();
  info.limite = presupuesto;
  info.reconocidos = reconocidos(hechos);
  info.errores = errores.primeros(ERRORES_INFORMADOS);
  info.aviso_clave = rechazos.empty() ? cnt.aviso() : rechazos.front();
  return cerrar(std::move(canciones), std::move(info));
}

Resultado reconocer(const std::vector<SongSource>& fuentes, const std::string& clave, const Progreso& progreso,
                    const core::CancelToken* cancel, int hilos, const std::string& modo, int64_t presupuesto,
                    const Servicios& servicios) {
  if (modo == "normal") return _reconocer_normal(fuentes, clave, progreso, cancel, hilos, presupuesto, servicios);
  return _reconocer_a_fondo(fuentes, clave, progreso, cancel, hilos, presupuesto, servicios);
}

}  // namespace canciones
