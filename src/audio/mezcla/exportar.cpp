#include "audio/mezcla/exportar.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "audio/audio_tools/limitador.h"
#include "audio/mejoras/bloques.h"
#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/vistas.h"
#include "audio/mejoras/wav_nuevo.h"
#include "audio/mezcla/estado.h"
#include "audio/mezcla/info.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/work_dirs.h"

namespace mezcla {
namespace {

// Stems are read as 3-byte samples; anything else would be read as noise.
void exigir_24_bits(const InfoWav& i, const char* pista) {
  if (i.bits != 24) throw std::invalid_argument(std::string("la pista de ") + pista + " no es un WAV de 24 bits");
}

// v[i] *= g[i] for every channel of frame i (float32, like the samples).
void aplicar(std::vector<float>& v, const std::vector<double>& g, std::size_t ch) {
  for (std::size_t i = 0; i < g.size(); ++i) {
    const auto gi = static_cast<float>(g[i]);
    float* p = v.data() + i * ch;
    for (std::size_t c = 0; c < ch; ++c) p[c] *= gi;
  }
}

void escribir_limitado(mejoras::WavNuevo& w, std::vector<float> x, int ch, double rate) {
  const auto y = audio_tools::limitar(audio_tools::Buffer::interleaved(std::move(x), ch), rate, TECHO_DB);
  w.escribir(std::span<const float>(y.data));
}

}  // namespace

core::json a_json(const MixExportResult& r) {
  core::json j = core::json::object();
  j["archivos"] = r.archivos;
  j["nombres"] = r.nombres;
  j["modo"] = r.modo;
  j["segundos"] = r.segundos;
  return j;
}

std::string _stem(const std::string& voces) {
  std::string nombre = core::basename(voces);
  // What voice separation appends to a recording's name; dropped from outputs.
  const std::string quitar = std::string(" - ") + media::output_suffix::SEPARATED_VOICES;
  for (std::size_t p; (p = nombre.find(quitar)) != std::string::npos;) nombre.erase(p, quitar.size());
  const std::size_t punto = nombre.rfind('.');
  return punto == std::string::npos ? nombre : nombre.substr(0, punto);
}

std::string _nombre(const std::string& carpeta, const std::string& stem, const std::string& suf,
                    const std::set<std::string>& protegidos) {
  auto ocupado = [&](const std::string& d) {
    struct stat st;
    return ::stat(d.c_str(), &st) == 0 || protegidos.count(core::abspath(d)) > 0;
  };
  std::string d = core::join(carpeta, stem + " - " + suf + ".wav");
  for (long long k = 2; ocupado(d); ++k) d = core::join(carpeta, stem + " - " + suf + " " + std::to_string(k) + ".wav");
  return d;
}

MixExportResult exportar(const std::string& voces, const std::string& musica, const core::json& estado,
                         const std::string& modo, const std::string& carpeta,
                         const std::vector<std::string>& originales, const mejoras::Progreso& progreso,
                         const core::CancelToken* cancel) {
  const mejoras::Progreso prog = mejoras::_progreso_o_nada(progreso);
  const MixState st = limpiar_estado(estado);

  const InfoWav iv = _info(voces);
  const InfoWav im = _info(musica);
  if (iv.rate != im.rate || iv.canales != im.canales) throw std::invalid_argument("las dos pistas no son compatibles");
  exigir_24_bits(iv, "voces");
  exigir_24_bits(im, "música");
  const int ch = iv.canales;
  const double rate = static_cast<double>(iv.rate);

  const auto vv = mejoras::_leer_wav24(voces, ch);
  const auto vm = mejoras::_leer_wav24(musica, ch);
  // The views hold what the files really contain (the headers agree for a
  // complete 24-bit file).
  const int64_t n = std::min({iv.tramas, im.tramas, static_cast<int64_t>(vv->frames()),
                              static_cast<int64_t>(vm->frames())});
  const bool solo = st.v.solo || st.m.solo;

  std::set<std::string> protegidos;
  for (const auto& o : originales) protegidos.insert(core::abspath(o));
  protegidos.insert(core::abspath(voces));
  protegidos.insert(core::abspath(musica));
  const std::string stem = _stem(voces);
  const core::ResultFolder hecha(carpeta);

  // Every name is chosen before any file is created.
  const bool mezcla = modo == MODO_MEZCLA;
  std::vector<std::string> rutas;
  if (mezcla) {
    rutas.push_back(_nombre(carpeta, stem, SUFIJO_MEZCLA, protegidos));
  } else {
    rutas.push_back(_nombre(carpeta, stem, SUFIJO_VOCES, protegidos));
    rutas.push_back(_nombre(carpeta, stem, SUFIJO_MUSICA, protegidos));
  }

  std::vector<std::unique_ptr<mejoras::WavNuevo>> w;
  auto abortar_todo = [&] {
    for (auto& x : w) x->abortar();
  };
  try {
    for (const auto& r : rutas) w.push_back(std::make_unique<mejoras::WavNuevo>(r, rate, ch));

    const auto plan = mejoras::_bloques(n, rate, 30.0, 0.0).lista();
    const std::size_t cuenta = plan.size();
    const std::size_t C = static_cast<std::size_t>(ch);
    std::vector<double> t;
    for (std::size_t i = 0; i < cuenta; ++i) {
      mejoras::_chk(cancel);
      const auto& b = plan[i];
      const std::size_t len = static_cast<std::size_t>(b.e - b.s);
      // Absolute instants: the curves run on across blocks.
      t.resize(len);
      for (std::size_t k = 0; k < len; ++k) t[k] = static_cast<double>(b.s + static_cast<int64_t>(k)) / rate;
      const auto gv = _ganancia(st.v, t, solo);
      const auto gm = _ganancia(st.m, t, solo);

      std::vector<float> v(len * C), m(len * C);
      vv->read(static_cast<std::size_t>(b.s), len, v.data());
      vm->read(static_cast<std::size_t>(b.s), len, m.data());
      aplicar(v, gv, C);
      aplicar(m, gm, C);
      // The limiter starts afresh on every block.
      if (mezcla) {
        for (std::size_t k = 0; k < v.size(); ++k) v[k] += m[k];
        escribir_limitado(*w[0], std::move(v), ch, rate);
      } else {
        escribir_limitado(*w[0], std::move(v), ch, rate);
        escribir_limitado(*w[1], std::move(m), ch, rate);
      }
      const auto pct = core::py_int(100.0 * static_cast<double>(i + 1) / static_cast<double>(cuenta));
      prog(static_cast<double>(i + 1) / static_cast<double>(cuenta),
           "Guardando la mezcla… " + std::to_string(pct) + " %");
    }
    for (auto& x : w) x->terminar();
  } catch (...) {
    abortar_todo();
    throw;
  }

  MixExportResult res;
  res.archivos = rutas;
  for (const auto& r : rutas) res.nombres.push_back(core::basename(r));
  res.modo = modo;
  res.segundos = static_cast<double>(n) / rate;
  return res;
}

}  // namespace mezcla
