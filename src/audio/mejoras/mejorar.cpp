#include "audio/mejoras/mejorar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "audio/audio_tools/limitador.h"
#include "audio/audio_tools/masterizar.h"
#include "audio/audio_tools/ruido.h"
#include "audio/audio_tools/sonoridad.h"
#include "audio/audio_tools/voz.h"
#include "audio/mejoras/bloques.h"
#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/carpetas.h"
#include "audio/mejoras/decodificar.h"
#include "audio/mejoras/nombre_nuevo.h"
#include "audio/mejoras/perfil.h"
#include "audio/mejoras/vistas.h"
#include "audio/mejoras/wav_nuevo.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/work_dirs.h"
#include "media/no_numeros.h"

namespace mejoras {
namespace {

constexpr double TECHO_DB = -1.0;
// The limiter is given the ceiling less this: meters that read a file's true
// peak (an encoder's, a platform's) find more than there is in high content,
// a glass's clink say, and the mastering of films keeps the same room.
constexpr double HOLGURA_TP_DB = 0.3;
constexpr double MAX_CORRECCION_DB = 6.0;

core::FreeSpace espacio_libre;

std::string mensaje_limpieza(std::size_t hechos, std::size_t total) {
  // "…" is U+2026; the percentage is cut toward zero.
  return "Limpiando el audio… " + std::to_string(100 * hechos / total) + " %";
}

double una_decimal(double v) { return core::round_to(v, 1); }

// Rows [s - a, e - a) of an interleaved block read from frame a.
std::span<const float> sin_margenes(const audio_tools::Buffer& y, const BlockSpan& sp) {
  const std::size_t ch = static_cast<std::size_t>(y.channels);
  return std::span<const float>(y.data).subspan(static_cast<std::size_t>(sp.s - sp.a) * ch,
                                                 static_cast<std::size_t>(sp.e - sp.s) * ch);
}

}  // namespace

double limpieza_db(std::string_view limpieza) {
  if (limpieza == "suave") return 8.0;
  if (limpieza == "media") return 12.0;
  if (limpieza == "fuerte") return 18.0;
  return 0.0;
}

void set_espacio_libre_for_tests(std::function<long long(const std::string&)> fn) {
  espacio_libre.replace_for_tests(std::move(fn));
}

void _comprobar_espacio_mejora(const std::string& carpeta, int64_t n, int ch) {
  espacio_libre.require(carpeta, static_cast<double>(n) * static_cast<double>(ch) * 7.0 + 200000000.0);
}

void _comprobar_tamano_wav(int64_t n, int ch) {
  int64_t muestras = 0;
  if (n < 0 || ch < 0 || __builtin_mul_overflow(n, static_cast<int64_t>(ch), &muestras) ||
      muestras > MAX_MUESTRAS_WAV24)
    throw std::invalid_argument(WAV_GRANDE);
}

core::json ImproveReport::to_json() const {
  core::json j = core::json::object();
  j["origen"] = origen;
  j["archivo"] = archivo;
  j["nombre"] = nombre;
  j["segundos"] = segundos;
  j["rate"] = rate;
  j["canales"] = canales;
  j["antes_lufs"] = antes_lufs;
  j["despues_lufs"] = despues_lufs ? core::json(*despues_lufs) : core::json(nullptr);
  j["pico_db"] = pico_db ? core::json(*pico_db) : core::json(nullptr);
  j["limpieza"] = limpieza;
  j["realzar"] = realzar;
  j["master"] = master;
  j["tiempo_s"] = tiempo_s;
  if (!avisos.empty()) j["avisos"] = avisos;
  return j;
}

ImproveReport mejorar_archivo(const std::string& src, const std::string& carpeta, const std::string& limpieza,
                              bool realzar, const std::string& master, const std::set<std::string>& originales,
                              const Progreso& progreso, const core::CancelToken* cancel,
                              const std::string& tmp_dir) {
  using reloj = std::chrono::steady_clock;
  const auto t0 = reloj::now();

  std::set<std::string> protegidos;
  for (const auto& o : originales) protegidos.insert(core::abspath(o));
  protegidos.insert(core::abspath(src));
  const Progreso p = _progreso_o_nada(progreso);

  const core::ResultFolder hecha = crear_carpetas(carpeta);
  const std::string trabajo = tmp_dir.empty() ? core::join(carpeta, CARPETA_TRABAJO) : tmp_dir;
  const core::ResultFolder trabajo_hecho = crear_carpetas(trabajo);

  // This job's files live in a folder of its own there, held while it runs:
  // what a killed job left goes now, and a running one's is never touched.
  const std::string mio = core::make_work_dir("korrelhaven_", trabajo);
  const std::string stamp = sello_trabajo();
  const std::string raw0 = core::join(mio, stamp + "_0.f32");
  const std::string raw1 = core::join(mio, stamp + "_1.f32");
  std::unique_ptr<WavNuevo> out;

  // Clean-up on every way out: an unfinished WAV goes, both work files go,
  // and the work folder goes only when nothing else is left in it.
  struct Limpieza {
    const std::string &raw0, &raw1, &mio, &trabajo;
    std::unique_ptr<WavNuevo>& out;
    ~Limpieza() {
      if (out) out->abortar();
      ::unlink(raw0.c_str());
      ::unlink(raw1.c_str());
      core::remove_tree(mio);
      ::rmdir(trabajo.c_str());
    }
  } guardia{raw0, raw1, mio, trabajo, out};

  p(0.0, "Leyendo el audio…");
  Decodificado dec;
  try {
    dec = decodificar(src, raw0, 0, 0, cancel, MAX_MUESTRAS_WAV24);
  } catch (...) {
    _chk(cancel);  // a read given up on cancellation is the cancellation
    throw;
  }
  _chk(cancel);  // and so is a decode cut short by it
  const int sr = dec.rate, ch = dec.canales;
  int64_t n = dec.frames;
  if (n < sr) throw std::invalid_argument("el audio dura menos de un segundo");
  // Hours of work would end in the writer's size refusal: refuse now.
  _comprobar_tamano_wav(n, ch);
  _comprobar_espacio_mejora(carpeta, n, ch);

  auto X = std::make_unique<_Raw>(raw0, ch);
  n = X->size();
  const audio_tools::LoudnessResult antes = audio_tools::sonoridad(*X, sr);
  _chk(cancel);

  const double red_db = limpieza_db(limpieza);
  std::vector<float> perfil;
  if (red_db != 0.0) {
    p(0.2, "Midiendo el ruido de fondo…");
    const std::vector<double> pd = _perfil_por_trozos(*X, sr, cancel);
    perfil.assign(pd.begin(), pd.end());
  }

  const _Raw Y(raw1, ch, n);
  const std::vector<BlockSpan> bl = _bloques(n, sr).lista();
  const std::size_t B = bl.size();

  for (std::size_t i = 0; i < B; ++i) {
    const BlockSpan& sp = bl[i];
    _chk(cancel);
    audio_tools::Buffer y = X->leer(Corte{sp.a, sp.b});
    if (red_db != 0.0) y = audio_tools::limpiar(y, sr, red_db, 80.0, perfil);
    if (realzar) y = audio_tools::realzar_voz(y, sr);
    Y.escribir(Corte{sp.s, sp.e}, sin_margenes(y, sp));
    p(0.2 + 0.45 * static_cast<double>(i + 1) / static_cast<double>(B), mensaje_limpieza(i + 1, B));
  }

  const bool con_master = !master.empty();
  double gain = 1.0;
  double objetivo = 0.0;
  bool ganancia_al_limite = false;
  if (con_master) {
    objetivo = audio_tools::objetivo_lufs(master);
    p(0.68, "Midiendo la sonoridad…");
    const double L1 = audio_tools::sonoridad(Y, sr).lufs;
    constexpr double MAX_DB = audio_tools::MAX_GANANCIA_DB;
    ganancia_al_limite = std::fabs(objetivo - L1) > MAX_DB;
    gain = std::pow(10.0, std::clamp(objetivo - L1, -MAX_DB, MAX_DB) / 20.0);
  }

  const std::string dst = nombre_nuevo(carpeta, src, SUFIJO_MEJORADO, protegidos);
  if (protegidos.count(core::abspath(dst))) throw std::runtime_error("ruta de salida no válida");

  // Gain and, with a preset, the limiter over each block with its margins;
  // the kept part goes to the WAV writer or into a work file.
  // With a preset the bar's last stretch is shared by two passes, one after
  // the other, so that it only ever rises.
  const double fin_master = con_master ? 0.84 : 0.7;
  auto pasada = [&](double g, WavNuevo* writer, const _Raw* dst_mm, const std::string& txt, double desde,
                    double hasta) {
    const float gf = static_cast<float>(g);
    // One limiter through the whole recording, its look-ahead carried over
    // each join; its output trails the blocks a little.
    std::optional<audio_tools::Limitador> lim;
    if (con_master) lim.emplace(ch, sr, TECHO_DB - HOLGURA_TP_DB);
    std::vector<float> y;
    int64_t hecho = 0;
    auto guardar = [&](std::span<const float> v) {
      const auto m = static_cast<int64_t>(v.size() / static_cast<std::size_t>(ch));
      if (writer != nullptr)
        writer->escribir(v);
      else if (dst_mm != nullptr && m > 0)
        dst_mm->escribir(Corte{hecho, hecho + m}, v);
      hecho += m;
    };
    for (std::size_t i = 0; i < B; ++i) {
      const BlockSpan& sp = bl[i];
      _chk(cancel);
      audio_tools::Buffer x = Y.leer(Corte{sp.s, sp.e});
      for (float& v : x.data) v *= gf;
      if (lim) {
        y.clear();
        lim->procesar(x.data, y);
        guardar(y);
      } else {
        guardar(x.data);
      }
      p(desde + (hasta - desde) * static_cast<double>(i + 1) / static_cast<double>(B), txt);
    }
    if (lim) {
      y.clear();
      lim->terminar(y);
      guardar(y);
    }
  };

  if (con_master) {
    X.reset();
    const _Raw Z(raw0, ch, n);  // the decoded sound is not needed any more
    pasada(gain, nullptr, &Z, "Masterizando…", 0.7, fin_master);
    const double d = objetivo - audio_tools::sonoridad(Z, sr).lufs;
    if (d > 0.2) gain *= std::pow(10.0, std::min(d, MAX_CORRECCION_DB) / 20.0);
  }

  out = std::make_unique<WavNuevo>(dst, sr, ch);
  pasada(gain, out.get(), nullptr, "Guardando la copia mejorada…", fin_master, 0.98);
  // Measured while still partial (its header is valid after every block): a
  // copy that cannot be read back whole never takes the good name.
  std::optional<audio_tools::LoudnessResult> fin;
  if (con_master) fin = audio_tools::sonoridad(*_leer_wav24(out->tmp(), ch), sr);
  out->terminar();
  out.reset();
  p(1.0, "Hecho");

  ImproveReport r;
  r.origen = src;
  r.archivo = dst;
  r.nombre = core::basename(dst);
  r.segundos = static_cast<double>(n) / static_cast<double>(sr);
  r.rate = sr;
  r.canales = ch;
  r.antes_lufs = una_decimal(antes.lufs);
  if (fin) {
    r.despues_lufs = una_decimal(fin->lufs);
    r.pico_db = una_decimal(fin->pico_db);
  }
  r.limpieza = limpieza;
  r.realzar = realzar;
  r.master = master;
  r.tiempo_s = una_decimal(std::chrono::duration<double>(reloj::now() - t0).count());
  if (dec.segundos_no_numeros > 0) r.avisos.push_back(media::aviso_no_numeros(dec.segundos_no_numeros));
  if (fin) {
    std::string a = audio_tools::aviso_objetivo(fin->lufs, objetivo, ganancia_al_limite, TECHO_DB);
    if (!a.empty()) r.avisos.push_back(std::move(a));
  }
  return r;
}

}  // namespace mejoras
