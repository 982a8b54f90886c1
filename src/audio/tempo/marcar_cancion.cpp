#include "audio/tempo/marcar_cancion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/carpetas.h"
#include "audio/mejoras/decodificar.h"
#include "audio/mejoras/nombre_nuevo.h"
#include "audio/tempo/basico.h"
#include "audio/tempo/claqueta.h"
#include "audio/tempo/leer_mono.h"
#include "audio/tempo/marcadores.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/work_dirs.h"
#include "media/no_numeros.h"
#include "media/tools.h"
#include "sync/exporter/fcpxml.h"
#include "sync/exporter/xmeml.h"

namespace tempo {
namespace {

double una_decimal(double v) { return core::round_to(v, 1) + 0.0; }

core::json texto_o_nulo(const std::optional<std::string>& s) { return s ? core::json(*s) : core::json(nullptr); }

}  // namespace

core::json TempoReport::to_json() const {
  core::json j = core::json::object();
  j["origen"] = origen;
  j["nombre"] = nombre;
  j["xml"] = xml;
  j["nombre_xml"] = nombre_xml;
  j["fcpxml"] = fcpxml;
  j["nombre_fcpxml"] = nombre_fcpxml;
  j["claqueta"] = texto_o_nulo(claqueta);
  j["nombre_claqueta"] = texto_o_nulo(nombre_claqueta);
  j["bpm"] = bpm;
  j["tempo_variable"] = tempo_variable;
  j["variacion_bpm"] = variacion_bpm;
  j["tiempos"] = tiempos;
  j["compases"] = compases;
  j["marcadores"] = marcadores;
  j["metodo"] = metodo;
  j["segundos"] = segundos;
  j["tiempo_s"] = tiempo_s;
  if (!avisos.empty()) j["avisos"] = avisos;
  return j;
}

exporter::SyncResultView _job_cancion(const std::string& ruta, const media::MediaInfo& info) {
  exporter::ExportClip c;
  c.id = 0;
  c.name = core::basename(ruta);
  c.rel = c.name;
  c.path = ruta;
  c.group = GRUPO_CANCION;
  c.duration = info.duration > 0.0 ? info.duration : 0.0;
  // The song has no picture on the timeline, even with a cover or a video.
  exporter::ExportAudio a;
  a.channels = info.audio && info.audio->channels > 0 ? static_cast<int>(info.audio->channels) : 2;
  a.rate = info.audio && info.audio->rate > 0 ? static_cast<int>(info.audio->rate) : 48000;
  c.audio = a;

  exporter::SyncResultView v;
  v.clips.push_back(std::move(c));
  v.positions = {{0, 0.0}};
  v.synced = {0};
  v.folder = core::dirname(ruta);
  return v;
}

std::string _nombre(const std::string& carpeta, const std::string& stem, const std::string& suf,
                    const std::string& ext, const std::set<std::string>& originales) {
  return mejoras::nombre_libre(carpeta, stem, suf, ext, originales);
}

CifrasTempo _cifras_tempo(std::span<const double> beats) {
  // Successive beats in time: an AI answer need not come sorted, and the
  // differences of an unsorted list are no intervals at all.
  std::vector<double> t;
  for (const double b : beats)
    if (std::isfinite(b)) t.push_back(b);
  std::sort(t.begin(), t.end());
  std::vector<double> iv;
  for (std::size_t i = 1; i < t.size(); ++i) iv.push_back(t[i] - t[i - 1]);

  const double med = core::median(iv);
  // Half the beats or more on another beat's time: no tempo to speak of
  // (60 / 0 would be an infinite one).
  if (!(med > 0.0)) throw std::invalid_argument(SIN_RITMO);
  CifrasTempo c;
  // A repeated beat has no tempo of its own.
  std::vector<double> u = t;
  u.erase(std::unique(u.begin(), u.end()), u.end());
  std::vector<double> bpms;
  if (u.size() >= 5) {
    // Beats sit on analysis frames, so a single interval takes one of two
    // frame counts and its tempo jumps between them; over a bar of four beats
    // the rounding is spread four times thinner.
    for (std::size_t i = 0; i + 4 < u.size(); ++i) bpms.push_back(240.0 / (u[i + 4] - u[i]));
    c.bpm = core::median(bpms);
  } else {
    c.bpm = 60.0 / med;
    for (const double d : iv)
      if (d > 0.0) bpms.push_back(60.0 / d);
  }
  if (iv.size() > 10) c.variacion = core::percentile(bpms, 90.0) - core::percentile(bpms, 10.0);
  c.variable = c.variacion > 6.0;
  return c;
}

TempoReport marcar_cancion(const std::string& ruta, const std::string& carpeta, const std::string& cada,
                           const std::string& fps, bool con_claqueta, const mejoras::Progreso& progreso,
                           const core::CancelToken* cancel, std::optional<bool> usar_ia, const IATempo& ia) {
  using reloj = std::chrono::steady_clock;
  const auto t0 = reloj::now();
  const mejoras::Progreso p = mejoras::_progreso_o_nada(progreso);

  const media::MediaInfo info = mejoras::probar(ruta, cancel);
  if (!info.audio) throw std::invalid_argument("ese archivo no tiene sonido");
  // Refused before hours of sound are decoded only to be refused.
  if (info.duration > MAX_CANCION_S) throw std::invalid_argument(CANCION_LARGA);

  const core::ResultFolder hecha = mejoras::crear_carpetas(carpeta);
  const std::string oculta = core::join(carpeta, CARPETA_TRABAJO);
  const core::ResultFolder oculta_hecha = mejoras::crear_carpetas(oculta);
  // The work files go in a folder of this job's own there, held while it
  // runs: what a killed job left goes now, a running one's is never touched.
  const std::string tmp = core::make_work_dir("korrelhaven_", oculta);
  const std::set<std::string> originales{core::abspath(ruta)};

  // The steps remove their own work files; the hidden folder goes when that
  // leaves it empty (another job's files may still be in it).
  struct Limpieza {
    const std::string &tmp, &oculta;
    ~Limpieza() {
      core::remove_tree(tmp);
      ::rmdir(oculta.c_str());
    }
  } limpieza{tmp, oculta};

  if (!usar_ia.has_value()) usar_ia = ia_tempo_disponible(ia);
  p(0.05, "Escuchando el ritmo de la canción…");

  std::vector<double> beats, downbeats;
  int64_t no_numeros = 0;
  std::string metodo = "ia";
  bool basico = !*usar_ia;
  if (*usar_ia) {
    try {
      RitmoIA r = detectar_ia(ruta, tmp, cancel, ia);
      beats = std::move(r.beats);
      downbeats = std::move(r.downbeats);
      no_numeros = r.segundos_no_numeros;
    } catch (const mejoras::Cancelado&) {
      throw;
    } catch (const std::exception&) {
      // Whatever went wrong with the AI, the classic tracker still hears the
      // song; the failure is not shown.
      basico = true;
    }
  }
  if (basico) {
    metodo = "basico";
    const MonoLeido m = _leer_mono(ruta, SR_IA, tmp, cancel);
    no_numeros = m.segundos_no_numeros;
    p(0.35, "Buscando los tiempos de la canción…");
    // The analysis of a long song takes seconds: it looks at the cancel
    // all along, so a cancel or a quit ends the job at once.
    RitmoBasico r = detectar_basico(m.x, m.sr, [cancel] { mejoras::_chk(cancel); });
    beats = std::move(r.beats);
    downbeats = std::move(r.downbeats);
  }
  mejoras::_chk(cancel);

  if (beats.size() < 4) throw std::invalid_argument(SIN_RITMO);
  const CifrasTempo cifras = _cifras_tempo(beats);

  const exporter::Markers marcas = marcadores(beats, downbeats, cada);
  const std::string nombre = core::basename(ruta);
  const std::string stem = core::splitext(nombre).first;
  const exporter::SyncResultView job = _job_cancion(ruta, info);
  const std::string secuencia = stem + " (tempo)";

  p(0.7, "Creando los marcadores…");
  const std::string xml = _nombre(carpeta, stem, SUFIJO_TEMPO, ".xml", originales);
  exporter::write_premiere_xml(job, xml, fps, secuencia, marcas, {{0, marcas}});
  const std::string fcpxml = _nombre(carpeta, stem, SUFIJO_TEMPO, ".fcpxml", originales);
  exporter::write_fcpxml(job, fcpxml, fps, secuencia, {}, {{0, marcas}});

  std::optional<std::string> wav;
  if (con_claqueta) {
    p(0.8, "Preparando la claqueta para escucharlo…");
    const std::string dst = _nombre(carpeta, stem, SUFIJO_CLAQUETA, ".wav", originales);
    wav = claqueta(ruta, beats, downbeats, dst, tmp, cancel);
  }

  p(1.0, "Hecho");
  TempoReport r;
  r.origen = ruta;
  r.nombre = nombre;
  r.xml = xml;
  r.nombre_xml = core::basename(xml);
  r.fcpxml = fcpxml;
  r.nombre_fcpxml = core::basename(fcpxml);
  r.claqueta = wav;
  if (wav) r.nombre_claqueta = core::basename(*wav);
  r.bpm = una_decimal(cifras.bpm);
  r.tempo_variable = cifras.variable;
  r.variacion_bpm = una_decimal(cifras.variacion);
  r.tiempos = static_cast<int64_t>(beats.size());
  r.compases = static_cast<int64_t>(downbeats.size());
  r.marcadores = static_cast<int64_t>(marcas.size());
  r.metodo = metodo;
  r.segundos = info.duration;
  r.tiempo_s = una_decimal(std::chrono::duration<double>(reloj::now() - t0).count());
  if (no_numeros > 0) r.avisos.push_back(media::aviso_no_numeros(no_numeros));
  return r;
}

}  // namespace tempo
