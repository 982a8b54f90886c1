#include "audio/separacion/valorar.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "audio/mejoras/cancelado.h"
#include "audio/separacion/ayudante.h"
#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/modelo.h"
#include "core/fft.h"
#include "core/numeric.h"
#include "media/fragmento.h"
#include "media/media_info.h"
#include "media/tools.h"

namespace separacion {

namespace {

constexpr const char* AVISO_SILENCIO = "Casi todo es silencio: no hay nada que separar.";
constexpr const char* AVISO_SIN_MUSICA = "Casi no hay música en esta grabación: separar apenas cambiará nada.";
constexpr const char* AVISO_SIN_VOCES = "Casi no hay voces en esta grabación: la pista de voces saldrá casi vacía.";
constexpr const char* AVISO_MEZCLA = "Hay voces con música de fondo: aquí es donde más ayuda separar.";
constexpr const char* AVISO_APAGADA =
    "La voz suena apagada (micro tapado por la ropa o lejos): la IA quitará la música, pero no puede devolver "
    "la nitidez.";
constexpr const char* AVISO_GOLPES =
    "Hay muchos golpes o viento (graves fuertes): la IA no los quita y se quedarán en las voces.";
constexpr const char* AVISO_BAJA = "Está grabada muy baja de volumen: las voces separadas tendrán más ruido.";

// A reading is accepted from 2 s of sound above -55 dB; a rejected one moves
// 20 s on, three readings in all.
constexpr int INTENTOS = 3;
constexpr double MIN_DB = -55.0;
constexpr double SALTO_S = 20.0;

double numero(const json& m, const char* clave) {
  const auto it = m.find(clave);
  if (it == m.end() || !it->is_number()) return std::numeric_limits<double>::quiet_NaN();
  return it->get<double>();
}

// The element at position len / 2 of the values sorted ascending (the upper
// median); NaN sorts last instead of breaking the order.
double mediana_alta(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  return v[v.size() / 2];
}

int64_t porcentaje(std::size_t k, std::size_t n) {
  return static_cast<int64_t>(core::round_half_even(100.0 * static_cast<double>(k) / static_cast<double>(n)));
}

std::string escuchando(int i) {
  char b[96];
  std::snprintf(b, sizeof b, "Escuchando la grabación… %d de %d", i, VAL_MUESTRAS);
  return b;
}

}  // namespace

double _db(const float* x, std::size_t n) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return 10.0 * std::log10(s / static_cast<double>(n) + 1e-12);
}

Bandas _bandas(const std::vector<float>& x, int sr) {
  const std::size_t N = x.size();
  std::vector<double> w(N);
  for (std::size_t k = 0; k < N; ++k) {
    // The symmetric Hann window; a single point is 1.
    const double h =
        N == 1 ? 1.0
               : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(N - 1));
    w[k] = static_cast<double>(x[k]) * h;
  }
  const std::vector<std::complex<double>> X = N > 0 ? core::fft::rfft(std::span<const double>(w)) : std::vector<std::complex<double>>{};
  double total = 0.0, mid = 0.0, bajo = 0.0, alto = 0.0;
  // Bin k lies at k * sr / N Hz; the edges are compared exactly, in integers.
  const auto n = static_cast<int64_t>(N);
  const auto r = static_cast<int64_t>(sr);
  for (std::size_t k = 0; k < X.size(); ++k) {
    const double p = std::norm(X[k]);
    const int64_t f = static_cast<int64_t>(k) * r;  // frequency x N
    total += p;
    if (f < 120 * n) bajo += p;
    if (f > 300 * n && f < 3000 * n) mid += p;
    if (f > 4000 * n && f < 10000 * n) alto += p;
  }
  total += 1e-12;
  mid += 1e-12;
  return {bajo / total, alto / mid};
}

json juzgar_separacion(const json& trozos) {
  json avisos = json::array();
  if (!trozos.is_array() || trozos.empty()) {
    json r = json::object();
    r["nota"] = "mala";
    r["avisos"] = json::array({AVISO_SILENCIO});
    r["trozos"] = json::array();
    return r;
  }
  const std::size_t n = trozos.size();
  std::size_t con_musica = 0, con_voz = 0, mezcla = 0, golpes_n = 0;
  std::vector<double> hf_voz, tot;
  for (const json& m : trozos) {
    const bool mus = numero(m, "mus") > -10.0;
    const double voz_db = numero(m, "voz");
    const bool voz = voz_db > -10.0;
    con_musica += mus ? 1 : 0;
    con_voz += voz ? 1 : 0;
    mezcla += mus && voz ? 1 : 0;
    if (voz_db > -6.0) hf_voz.push_back(numero(m, "hf"));
    if (numero(m, "lf") > 0.6) ++golpes_n;
    tot.push_back(numero(m, "tot"));
  }
  if (hf_voz.empty()) hf_voz.push_back(1.0);
  const bool apagada = mediana_alta(hf_voz) < 0.001;
  const double golpes = static_cast<double>(golpes_n) / static_cast<double>(n);
  const bool baja = mediana_alta(tot) < -48.0;

  std::string nota = "buena";
  if (con_musica == 0) {
    nota = "regular";
    avisos.push_back(AVISO_SIN_MUSICA);
  } else if (con_voz == 0) {
    nota = "regular";
    avisos.push_back(AVISO_SIN_VOCES);
  } else if (mezcla > 0) {
    avisos.push_back(AVISO_MEZCLA);
  }
  if (apagada) {
    nota = nota == "buena" ? "regular" : "mala";
    avisos.push_back(AVISO_APAGADA);
  }
  if (golpes >= 0.3) {
    if (nota == "buena") nota = "regular";
    avisos.push_back(AVISO_GOLPES);
  }
  if (baja) {
    if (nota == "buena") nota = "regular";
    avisos.push_back(AVISO_BAJA);
  }
  json r = json::object();
  r["nota"] = nota;
  r["avisos"] = std::move(avisos);
  r["trozos"] = trozos;
  r["musica_pct"] = porcentaje(con_musica, n);
  r["voz_pct"] = porcentaje(con_voz, n);
  return r;
}

LectorValorar lector_valorar_por_defecto() {
  LectorValorar l;
  l.duracion = [](const std::string& src) {
    const std::optional<media::MediaInfo> info = media::probe(media::find_tool("ffprobe"), src);
    const double d = info ? info->duration : 0.0;
    return std::isfinite(d) && d > 0.0 ? d : 0.0;
  };
  l.fragmento = [](const std::string& src, double ss, double dur, int sr) {
    return media::fragmento(src, ss, dur, sr).x;
  };
  return l;
}

json valorar_separacion(const std::string& src, const mejoras::Progreso& progreso, const core::CancelToken* cancel) {
  return valorar_separacion(lector_valorar_por_defecto(), src, progreso, cancel);
}

json valorar_separacion(const LectorValorar& lector, const std::string& src, const mejoras::Progreso& progreso,
                        const core::CancelToken* cancel) {
  if (!_torch_local() && _ia_externa())
    return _separar_externo(src, "", std::nullopt, progreso, cancel, json(0), json(0), "valorar");

  const mejoras::Progreso p = mejoras::_progreso_o_nada(progreso);
  const double dur = lector.duracion(src);
  p(0.0, "Cargando el modelo de separación…");
  _modelo();

  json trozos = json::array();
  for (int i = 0; i < VAL_MUESTRAS; ++i) {
    mejoras::_chk(cancel);
    double ss = dur > 2.0 * VAL_DUR
                    ? dur * (0.06 + 0.88 * static_cast<double>(i) / static_cast<double>(std::max(1, VAL_MUESTRAS - 1)))
                    : 0.0;
    ss = std::max(0.0, std::min(ss, dur - VAL_DUR));
    std::optional<std::vector<float>> y;
    for (int intento = 0; intento < INTENTOS; ++intento) {
      std::vector<float> x;
      try {
        x = lector.fragmento(src, ss, VAL_DUR, SEP_SR);
      } catch (...) {
        x.clear();
      }
      if (x.size() >= 2 * static_cast<std::size_t>(SEP_SR) && _db(x) > MIN_DB) {
        y = std::move(x);
        break;
      }
      ss = std::min(ss + SALTO_S, std::max(0.0, dur - VAL_DUR));
    }
    if (!y) continue;

    // The model takes stereo: the excerpt twice.
    const std::size_t m = y->size();
    std::vector<float> estereo(2 * m);
    for (std::size_t k = 0; k < m; ++k) estereo[2 * k] = estereo[2 * k + 1] = (*y)[k];
    const std::vector<float> sep = _sep_trozo(estereo);
    if (sep.size() != estereo.size()) throw std::runtime_error("el modelo de separación dio un tamaño inesperado");
    std::vector<float> v(m), resto(m);
    for (std::size_t k = 0; k < m; ++k) {
      v[k] = (sep[2 * k] + sep[2 * k + 1]) / 2.0f;
      resto[k] = (*y)[k] - v[k];
    }
    const double tot = _db(*y);
    const Bandas b = _bandas(*y, SEP_SR);
    json medida = json::object();
    medida["ss"] = core::round_to(ss, 1);
    medida["tot"] = tot;
    medida["voz"] = _db(v) - tot;
    medida["mus"] = _db(resto) - tot;
    medida["lf"] = b.lf;
    medida["hf"] = b.hf;
    trozos.push_back(std::move(medida));
    if (dur > 0.0 && trozos.size() == static_cast<std::size_t>(VAL_MUESTRAS)) break;
    p(static_cast<double>(i + 1) / VAL_MUESTRAS, escuchando(i + 1));
  }
  return juzgar_separacion(trozos);
}

}  // namespace separacion
