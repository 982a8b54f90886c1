#include "audio/separacion/separar_voces.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/carpetas.h"
#include "audio/mejoras/decodificar.h"
#include "audio/mejoras/mejorar.h"
#include "audio/mejoras/nombre_nuevo.h"
#include "audio/mejoras/vistas.h"
#include "audio/mejoras/wav_nuevo.h"
#include "audio/separacion/ayudante.h"
#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/habla.h"
#include "audio/separacion/modelo.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "media/media_info.h"
#include "media/tools.h"

namespace separacion {

namespace {

core::FreeSpace espacio_libre;

// Room for the decoded source and the voice estimate (4-byte floats) and the
// two 24-bit stems, with a margin; unknown space passes.
void comprobar_espacio(const std::string& carpeta, int64_t n, int ch) {
  espacio_libre.require(carpeta, static_cast<double>(n) * static_cast<double>(ch) * 10.0 + 200000000.0);
}

// O evenly spaced values from 0 to 1 inclusive; a single 0 when O is 0 or 1.
std::vector<float> rampa(int64_t O) {
  const int64_t m = std::max<int64_t>(O, 1);
  std::vector<float> r(static_cast<std::size_t>(m), 0.0f);
  for (int64_t i = 0; i < m && m > 1; ++i)
    r[static_cast<std::size_t>(i)] = static_cast<float>(static_cast<double>(i) / static_cast<double>(m - 1));
  return r;
}

std::string mensaje_separando(int64_t e, int64_t n) {
  const auto pct = static_cast<int64_t>(100.0 * static_cast<double>(e) / static_cast<double>(n));
  return "Separando voces y música… " + std::to_string(pct) + " %";
}

// The work files and the stems' writers of one call: whatever way the call
// leaves, an unfinished stem is discarded, both work files go, and the work
// folder goes when nothing else is left in it.
struct Limpieza {
  std::string raw;
  std::string raw_v;
  std::string trabajo;
  std::unique_ptr<mejoras::WavNuevo> voces;
  std::unique_ptr<mejoras::WavNuevo> musica;
  ~Limpieza() {
    if (voces) voces->abortar();
    if (musica) musica->abortar();
    ::unlink(raw.c_str());
    ::unlink(raw_v.c_str());
    ::rmdir(trabajo.c_str());
  }
};

}  // namespace

void set_espacio_libre_for_tests(std::function<long long(const std::string&)> fn) {
  espacio_libre.replace_for_tests(std::move(fn));
}

json separar_voces(const std::string& src, const std::string& carpeta, const std::set<std::string>& originales,
                   const mejoras::Progreso& progreso, const core::CancelToken* cancel, double trozo_s,
                   double solape_s, bool solo_habla, const Clasificador& clasificador) {
  using reloj = std::chrono::steady_clock;
  const auto t0 = reloj::now();
  const mejoras::Progreso p = mejoras::_progreso_o_nada(progreso);
  // A chunk of no frames would never advance.
  if (!(trozo_s * SEP_SR >= 1.0) || !(solape_s >= 0.0) || trozo_s * SEP_SR > 1e15 || solape_s * SEP_SR > 1e15)
    throw std::invalid_argument("trozo o solape de separación no válidos");

  std::set<std::string> protegidos;
  for (const auto& o : originales) protegidos.insert(core::abspath(o));
  protegidos.insert(core::abspath(src));

  if (!_torch_local() && _ia_externa()) {
    json extra = json::object();
    extra["solo_habla"] = solo_habla;
    return _separar_externo(src, carpeta, std::vector<std::string>(protegidos.begin(), protegidos.end()), progreso,
                            cancel, json(trozo_s), json(solape_s), "separar", extra);
  }

  const core::ResultFolder hecha = mejoras::crear_carpetas(carpeta);
  const core::ResultFolder trabajo_hecho = mejoras::crear_carpetas(core::join(carpeta, CARPETA_TRABAJO));
  Limpieza w;
  w.trabajo = core::join(carpeta, CARPETA_TRABAJO);
  w.raw = core::join(w.trabajo, mejoras::sello_trabajo() + "_sep.f32");
  w.raw_v = w.raw.substr(0, w.raw.size() - 4) + "v.f32";

  p(0.0, "Leyendo el audio…");
  const auto info = media::probe(media::find_tool("ffprobe"), src);
  const int ch = info && info->audio && info->audio->channels == 1 ? 1 : 2;
  mejoras::Decodificado dec;
  try {
    dec = mejoras::decodificar(src, w.raw, SEP_SR, ch, cancel);
  } catch (...) {
    mejoras::_chk(cancel);  // a read given up on cancellation is the cancellation
    throw;
  }
  mejoras::_chk(cancel);
  const int rate = dec.rate;
  const mejoras::_Raw X(w.raw, ch);
  const int64_t n = X.size();

  comprobar_espacio(carpeta, n, ch);
  // Hours of separation would end in the writer's size refusal: refuse now.
  mejoras::_comprobar_tamano_wav(n, ch);

  p(0.05, "Cargando el modelo de separación…");
  _modelo();

  const std::string voces = mejoras::nombre_nuevo(carpeta, src, SUFIJO_VOCES, protegidos);
  std::set<std::string> protegidos_m = protegidos;
  protegidos_m.insert(core::abspath(voces));
  const std::string musica = mejoras::nombre_nuevo(carpeta, src, SUFIJO_MUSICA, protegidos_m);

  const mejoras::_Raw V(w.raw_v, ch, n);
  const auto B = static_cast<int64_t>(trozo_s * rate);
  const auto O = static_cast<int64_t>(solape_s * rate);
  const std::vector<float> r = rampa(O);
  const double f_sep = solo_habla ? 0.85 : 0.9;
  const auto uch = static_cast<std::size_t>(ch);

  std::vector<float> cola;  // frames x ch
  bool hay_cola = false;
  for (int64_t s = 0; s < n;) {
    mejoras::_chk(cancel);
    const int64_t a = std::max<int64_t>(0, s - O);
    const int64_t b = std::min(n, s + B + O);
    const int64_t e = std::min(n, s + B);
    const audio_tools::Buffer x = X.leer(mejoras::Corte{a, b});
    const int64_t m = b - a;

    std::vector<float> v;
    if (ch == 1) {
      std::vector<float> x2(static_cast<std::size_t>(2 * m));
      for (int64_t i = 0; i < m; ++i) x2[2 * i] = x2[2 * i + 1] = x.data[static_cast<std::size_t>(i)];
      const std::vector<float> v2 = _sep_trozo(x2);
      v.resize(static_cast<std::size_t>(m));
      for (int64_t i = 0; i < m; ++i) v[static_cast<std::size_t>(i)] = (v2[2 * i] + v2[2 * i + 1]) / 2.0f;
    } else {
      v = _sep_trozo(x.data);
    }

    const auto desde = [&](int64_t frame) { return v.begin() + static_cast<std::ptrdiff_t>((frame - a) * ch); };
    std::vector<float> nucleo(desde(s), desde(e));
    if (hay_cola) {
      const int64_t largo_cola = static_cast<int64_t>(cola.size() / uch);
      const int64_t k = std::min({O, e - s, largo_cola});
      for (int64_t i = 0; i < k; ++i) {
        const float w1 = r[static_cast<std::size_t>(i)];
        for (std::size_t c = 0; c < uch; ++c) {
          const std::size_t j = static_cast<std::size_t>(i) * uch + c;
          nucleo[j] = cola[j] * (1.0f - w1) + nucleo[j] * w1;
        }
      }
    }
    hay_cola = e < n;
    if (hay_cola) cola.assign(desde(e), desde(std::min(e + O, b)));
    V.escribir(mejoras::Corte{s, e}, nucleo);
    p(0.08 + f_sep * static_cast<double>(e) / static_cast<double>(n), mensaje_separando(e, n));
    s = e;
  }

  std::vector<float> g;
  if (solo_habla) {
    const mejoras::Progreso sub = [&](double f, const std::string& msg) {
      p(0.08 + f_sep + (0.89 - f_sep) * f, msg);
    };
    g = clasificador ? mascara_habla(clasificador, V, n, rate, cancel, sub) : mascara_habla(V, n, rate, cancel, sub);
  }

  p(0.97, "Guardando las pistas…");
  w.voces = std::make_unique<mejoras::WavNuevo>(voces, rate, ch);
  w.musica = std::make_unique<mejoras::WavNuevo>(musica, rate, ch);
  for (int64_t s = 0; s < n;) {
    mejoras::_chk(cancel);
    const int64_t e = std::min(n, s + B);
    audio_tools::Buffer voz = V.leer(mejoras::Corte{s, e});
    if (solo_habla) {
      const std::vector<float> gm = _ganancia_muestras(g, s, e, rate);
      for (std::size_t i = 0; i < gm.size(); ++i)
        for (std::size_t c = 0; c < uch; ++c) voz.data[i * uch + c] *= gm[i];
    }
    audio_tools::Buffer mus = X.leer(mejoras::Corte{s, e});
    for (std::size_t i = 0; i < mus.data.size(); ++i) mus.data[i] -= voz.data[i];
    w.voces->escribir(std::span<const float>(voz.data));
    w.musica->escribir(std::span<const float>(mus.data));
    s = e;
  }
  w.voces->terminar();
  w.voces.reset();
  w.musica->terminar();
  w.musica.reset();
  p(1.0, "Hecho");

  json res = json::object();
  res["origen"] = src;
  res["voces"] = voces;
  res["musica"] = musica;
  res["nombre_voces"] = core::basename(voces);
  res["nombre_musica"] = core::basename(musica);
  res["segundos"] = static_cast<double>(n) / static_cast<double>(rate);
  res["tiempo_s"] = core::round_to(std::chrono::duration<double>(reloj::now() - t0).count(), 1);
  res["rate"] = rate;
  res["canales"] = ch;
  res["dispositivo"] = _MODELO().obtener<std::string>("disp").value_or("cpu");
  return res;
}

}  // namespace separacion
