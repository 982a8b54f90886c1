#include "audio/master/masterizar_pelicula.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "audio/audio_tools/limitador.h"
#include "audio/audio_tools/masterizar.h"
#include "audio/audio_tools/sonoridad.h"
#include "audio/master/constantes.h"
#include "audio/master/dialogos.h"
#include "audio/master/juntar.h"
#include "audio/master/mezclar.h"
#include "audio/master/salida.h"
#include "audio/mejoras/bloques.h"
#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/carpetas.h"
#include "audio/mejoras/decodificar.h"
#include "audio/mejoras/mejorar.h"
#include "audio/mejoras/vistas.h"
#include "audio/mejoras/wav_nuevo.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/work_dirs.h"
#include "media/media_info.h"
#include "media/no_numeros.h"
#include "media/tools.h"

namespace master {
namespace {

core::FreeSpace espacio_libre;

double una_decimal(double v) { return core::round_to(v, 1) + 0.0; }

// Decodes, taking a read given up on cancellation (or cut short by it) for
// the cancellation itself.
mejoras::Decodificado decodificar(const std::string& path, const std::string& raw, int rate,
                                  const core::CancelToken* cancel) {
  mejoras::Decodificado d;
  try {
    // Stopped as soon as the sound is too long for the 24-bit WAV: hours of
    // work would end in the writer's refusal.
    d = mejoras::decodificar(path, raw, rate, 2, cancel, mejoras::MAX_MUESTRAS_WAV24);
  } catch (...) {
    mejoras::_chk(cancel);
    throw;
  }
  mejoras::_chk(cancel);
  return d;
}

// The voice file made exactly n stereo frames long: silence appended at its
// end, or its end cut; voice and film are aligned at their first frames.
void alinear(const std::string& rawV, int64_t n) {
  if (::truncate(rawV.c_str(), static_cast<off_t>(n) * 8) != 0)
    throw std::system_error(errno, std::generic_category(), "no se pudo preparar la voz " + rawV);
}

}  // namespace

void set_espacio_libre_for_tests(std::function<long long(const std::string&)> fn) {
  espacio_libre.replace_for_tests(std::move(fn));
}

void _comprobar_espacio(const std::string& carpeta, int64_t n) {
  espacio_libre.require(carpeta,
                        static_cast<double>(n) * 2 * 4 * 3 + static_cast<double>(n) * 2 * 3 * 2 + 300000000.0);
}

MasterReport masterizar_pelicula(const std::string& src, const std::string& carpeta, const std::string& objetivo,
                                 bool dialogos, const std::string& referencia,
                                 const std::set<std::string>& originales, const mejoras::Progreso& progreso,
                                 const core::CancelToken* cancel, std::optional<bool> ia,
                                 const AnalizadorIA& analizador) {
  using reloj = std::chrono::steady_clock;
  const auto t0 = reloj::now();
  const mejoras::Progreso p = mejoras::_progreso_o_nada(progreso);

  std::set<std::string> protegidos;
  for (const auto& o : originales) protegidos.insert(core::abspath(o));
  protegidos.insert(core::abspath(src));
  if (!referencia.empty()) protegidos.insert(core::abspath(referencia));
  const double tgt = objetivo_lufs(objetivo);

  const std::optional<media::MediaInfo> info = mejoras::probar(src, cancel);
  if (!info->audio) throw std::invalid_argument("ese archivo no tiene sonido");
  const bool con_video = info->video.has_value();
  // The writer's limit, before hours of sound are decoded only to be
  // refused, where the file's bytes vouch for the stated length (else the
  // decoder stops once the sound really passes it).
  if (mejoras::_segundos_ciertos(src, *info) * static_cast<double>(info->audio->rate) * 2.0 >
      static_cast<double>(mejoras::MAX_MUESTRAS_WAV24))
    throw std::invalid_argument(mejoras::WAV_GRANDE);

  const core::ResultFolder hecha = mejoras::crear_carpetas(carpeta);
  const std::string tmp_dir = core::join(carpeta, CARPETA_TRABAJO);
  const core::ResultFolder trabajo_hecho = mejoras::crear_carpetas(tmp_dir);
  // This job's files live in a folder of its own there, held while it runs:
  // what a killed job left goes now, and a running one's is never touched.
  const std::string mio = core::make_work_dir("korrelhaven_", tmp_dir);
  const std::string stamp = mejoras::sello_trabajo();
  const std::string rawX = core::join(mio, stamp + "_x.f32");
  const std::string rawV = core::join(mio, stamp + "_v.f32");
  const std::string rawY = core::join(mio, stamp + "_y.f32");
  const std::string rawR = core::join(mio, stamp + "_r.f32");
  const std::string sep_dir = core::join(mio, stamp + "_sep");
  std::unique_ptr<mejoras::WavNuevo> wav_out;
  std::vector<Notice> avisos;
  core::json informe = core::json::object();

  // Clean-up on every way out: an unfinished WAV goes, the work files and
  // the analysis folder go, the hidden folder only when nothing else is in it
  // (another job's files may be).
  struct Limpieza {
    const std::string &rawX, &rawV, &rawY, &rawR, &sep_dir, &mio, &tmp_dir;
    std::unique_ptr<mejoras::WavNuevo>& wav_out;
    ~Limpieza() {
      if (wav_out) wav_out->abortar();
      for (const std::string* f : {&rawX, &rawV, &rawY, &rawR}) ::unlink(f->c_str());
      core::remove_tree(sep_dir);
      core::remove_tree(mio);
      ::rmdir(tmp_dir.c_str());
    }
  } limpieza{rawX, rawV, rawY, rawR, sep_dir, mio, tmp_dir, wav_out};

  bool puede_ia = ia.has_value() ? *ia : (analizador.disponible ? analizador.disponible() : false);
  if (!analizador.puede_analizar()) puede_ia = false;

  // Reading the film's sound, the checks, the loudness before.
  p(0.0, "Leyendo el sonido de la película…");
  const mejoras::Decodificado dec = decodificar(src, rawX, 0, cancel);
  const int sr = dec.rate;
  if (dec.frames < 2LL * sr) throw std::invalid_argument("el sonido dura menos de dos segundos");
  if (dec.segundos_no_numeros > 0)
    avisos.push_back({std::nullopt, media::aviso_no_numeros(dec.segundos_no_numeros)});
  // Hours of work would end in the 24-bit writer's refusal: refuse now.
  mejoras::_comprobar_tamano_wav(dec.frames, 2);
  _comprobar_espacio(carpeta, dec.frames);
  auto X = std::make_unique<mejoras::_Raw>(rawX, 2);
  const int64_t n = X->size();
  const audio_tools::LoudnessResult antes = audio_tools::sonoridad(*X, sr);
  const double pico_src = antes.pico_db;
  const int64_t H = _muestras_trama(sr);
  const int64_t nf = core::floordiv(n, H) + 1;

  // The dialogue, with the AI analysis.
  bool hay_voz = false;
  std::unique_ptr<mejoras::_Raw> V;
  CurvasDialogo curvas;
  if (dialogos && puede_ia) {
    const FilmSpeechAnalysis r = analizador.analizar(
        src, sep_dir, [&](double f, const std::string& m) { p(0.03 + 0.55 * f, m); }, cancel);
    mejoras::_chk(cancel);
    if (!r.voces || r.voces->empty()) {
      avisos.push_back({std::nullopt, AVISO_SIN_DIALOGOS});
    } else {
      p(0.6, "Preparando la voz…");
      decodificar(*r.voces, rawV, sr, cancel);
      ::unlink(r.voces->c_str());
      if (r.musica && !r.musica->empty()) ::unlink(r.musica->c_str());
      alinear(rawV, n);
      V = std::make_unique<mejoras::_Raw>(rawV, 2);
      const std::vector<double> ph = _habla_por_trama(r.habla, nf);
      curvas = _dialogos(*X, *V, sr, n, ph, avisos, informe, cancel);
      hay_voz = true;
    }
  } else if (dialogos) {
    avisos.push_back({std::nullopt, AVISO_SIN_IA});
  }

  // Mixing, then the reference EQ.
  Mezcla mz = _mezclar(*X, V.get(), hay_voz ? &curvas : nullptr, sr, n, rawY, p, cancel);
  X.reset();
  if (!referencia.empty()) _eq_referencia(*mz.Y, mz.bl, referencia, rawR, sr, n, informe, p, cancel);
  const mejoras::_Raw& Y = *mz.Y;

  // One limiter runs through the whole mix block after block, its look-ahead
  // carried over each join; its output trails the blocks a little.
  auto pasada = [&](double g, mejoras::WavNuevo* escribir, const mejoras::_Raw* a_raw) {
    const float gf = static_cast<float>(g);
    audio_tools::Limitador lim(2, sr, TECHO_DB - 0.3);
    std::vector<float> y;
    int64_t hecho = 0;
    auto guardar = [&] {
      const auto m = static_cast<int64_t>(y.size() / 2);
      if (escribir != nullptr)
        escribir->escribir(y);
      else if (a_raw != nullptr && m > 0)
        a_raw->escribir(mejoras::Corte{hecho, hecho + m}, y);
      hecho += m;
      y.clear();
    };
    for (const mejoras::BlockSpan& sp : mz.bl) {
      mejoras::_chk(cancel);
      audio_tools::Buffer x = Y.leer(mejoras::Corte{sp.s, sp.e});
      for (float& v : x.data) v *= gf;
      lim.procesar(x.data, y);
      guardar();
    }
    lim.terminar(y);
    guardar();
  };

  // The final loudness: a trial pass into the film's decoded file (no longer
  // needed), at most one correction and only upwards, then the WAV.
  p(0.8, "Ajustando el volumen final…");
  const double L1 = audio_tools::sonoridad(Y, sr).lufs;
  constexpr double MAX_DB = audio_tools::MAX_GANANCIA_DB;
  const bool ganancia_al_limite = std::fabs(tgt - L1) > MAX_DB;
  double gain = std::pow(10.0, std::clamp(tgt - L1, -MAX_DB, MAX_DB) / 20.0);
  V.reset();
  ::unlink(rawV.c_str());
  {
    const mejoras::_Raw Z(rawX, 2, n);
    pasada(gain, nullptr, &Z);
    const double d = tgt - audio_tools::sonoridad(Z, sr).lufs;
    if (d > 0.2) gain *= std::pow(10.0, std::min(d, 6.0) / 20.0);
  }
  const std::string dst_wav = nombre_salida(carpeta, src, SUFIJO_AUDIO, ".wav", protegidos);
  wav_out = std::make_unique<mejoras::WavNuevo>(dst_wav, sr, 2);
  p(0.86, "Guardando el audio masterizado…");
  pasada(gain, wav_out.get(), nullptr);
  // Measured while still partial (its header is valid after every block): a
  // file that cannot be read back whole never takes the good name.
  const audio_tools::LoudnessResult fin = audio_tools::sonoridad(*mejoras::_leer_wav24(wav_out->tmp(), 2), sr);
  wav_out->terminar();
  wav_out.reset();

  // The film copy.
  std::optional<std::string> dst_vid;
  if (con_video) {
    const auto [ext, fmt] = _contenedor(src);
    dst_vid = nombre_salida(carpeta, src, SUFIJO_VIDEO, ext, protegidos);
    p(0.9, "Creando la película masterizada…");
    juntar(src, dst_wav, *dst_vid, cancel, [&](double f) {
      p(0.9 + 0.1 * f, "Creando la película masterizada… " + std::to_string(static_cast<int>(100.0 * f)) + " %");
    });
  }

  if (pico_src > -0.1) avisos.push_back({std::nullopt, AVISO_SATURADA});
  if (std::string a = audio_tools::aviso_objetivo(fin.lufs, tgt, ganancia_al_limite, TECHO_DB); !a.empty())
    avisos.push_back({std::nullopt, std::move(a)});
  p(1.0, "Hecho");

  MasterReport rep;
  rep.origen = src;
  rep.video = dst_vid;
  if (dst_vid) rep.nombre_video = core::basename(*dst_vid);
  rep.audio = dst_wav;
  rep.nombre_audio = core::basename(dst_wav);
  rep.segundos = static_cast<double>(n) / static_cast<double>(sr);
  rep.antes_lufs = una_decimal(antes.lufs);
  rep.despues_lufs = una_decimal(fin.lufs);
  rep.antes_pico_db = una_decimal(pico_src);
  rep.despues_pico_db = una_decimal(fin.pico_db);
  rep.objetivo = objetivo;
  rep.objetivo_lufs = tgt;
  rep.dialogos = dialogos && hay_voz;
  if (!referencia.empty()) rep.referencia = core::basename(referencia);
  rep.avisos = std::move(avisos);
  rep.tiempo_s = una_decimal(std::chrono::duration<double>(reloj::now() - t0).count());
  rep.informe = std::move(informe);
  return rep;
}

}  // namespace master
