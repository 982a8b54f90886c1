/*
 * Runs the program's self-test end to end: it synthesises a small wedding shoot with known clip
 * positions and a known recorder clock error, puts it through reading, synchronisation, drift
 * correction, XML export and film mastering, and compares what comes out with what was put in.
 * main starts the clock, creates the Informe and calls pasos, which runs the steps in a fixed
 * order because later ones use the clips, sync result and files of earlier ones. Each step adds
 * its verdict to the shared datos object and prints a line. A failed check lets the run go on; an
 * exception that a step does not handle ends the steps, and main still writes the JSON report with
 * the error in it.
 */
#include "diagnostics/autoprueba.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include <pugixml.hpp>

#include "audio/master/masterizar_pelicula.h"
#include "core/atomic_file.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "core/work_dirs.h"
#include "diagnostics/escena.h"
#include "diagnostics/medios_prueba.h"
#include "diagnostics/pruebas.h"
#include "diagnostics/texto.h"
#include "media/media_info.h"
#include "media/tools.h"
#include "sync/engine/export_view.h"
#include "sync/engine/syncjob.h"
#include "sync/exporter/xmeml.h"

namespace autoprueba {

namespace {

using core::json;

const char* const kLib = "FFmpeg";

// Formats through a 160-byte buffer, so longer text is cut rather than overrun. The format is not
// checked against the arguments: this one and its two-value overload need double conversions such
// as %.0f, fmt_int needs %lld.
std::string fmt(const char* f, double v) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}
std::string fmt(const char* f, double a, double b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}
std::string fmt_int(const char* f, long long a, long long b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// The message of the exception being handled (inside a catch).
std::string mensaje() {
  // Rethrowing gives access to the current exception from a catch (...) block. With no exception
  // in flight, the bare throw would end the process through std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "error desconocido";
  }
}

// Room settings of a device: (delay ms, direct-to-echo dB, frame rate).
struct Sala {
  double delay_ms;
  double drr_db;
  int fps;
};
// Every device other than "Cam A" gets the second room: a longer delay and an echo 4 dB stronger
// than the direct sound, so the synchroniser is tried on two acoustics and two frame rates.
Sala sala_de(const std::string& device) {
  if (device == "Cam A") return {15.0, 0.0, 25};
  return {30.0, -4.0, 50};
}

// The parts of the media library the program needs beyond plain reading; each
// throws with the kind of error when it cannot be had.
using Pieza = std::pair<const char*, void (*)()>;

// The text given here becomes the exception's message, which _paso_lector shows in brackets after
// the name of the piece that failed.
void exige(bool ok, const char* que) {
  if (!ok) throw std::runtime_error(que);
}

// Opens the decoder for real, since one that is listed may still refuse to open. The context is
// freed before the result is checked, because exige may throw and nothing else would release it.
void abre_decodificador(AVCodecID id) {
  const AVCodec* c = avcodec_find_decoder(id);
  exige(c != nullptr, "no disponible");
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  exige(ctx != nullptr, "sin memoria");
  const int r = avcodec_open2(ctx, c, nullptr);
  avcodec_free_context(&ctx);
  exige(r >= 0, "no se abre");
}

// Tried in this order by _paso_lector, which also lists the missing ones in it. The lambdas
// capture nothing, which is what lets them convert to the plain function pointer in Pieza.
const Pieza kPiezas[] = {
    {"flujo de audio",
     [] {
       exige(avcodec_find_decoder(AV_CODEC_ID_AAC) && avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE) &&
                 avcodec_find_encoder_by_name("aac"),
             "no disponible");
     }},
    {"flujo de vídeo",
     [] {
       exige(avcodec_find_decoder(AV_CODEC_ID_H264) && avcodec_find_decoder(AV_CODEC_ID_MPEG4) &&
                 avcodec_find_encoder_by_name("mpeg4"),
             "no disponible");
     }},
    {"flujo de subtítulos",
     [] { exige(av_find_input_format("srt") && av_guess_format("srt", nullptr, nullptr), "no disponible"); }},
    {"subtítulos",
     [] {
       // A zeroed subtitle owns no rectangles, so freeing it releases nothing; the call just
       // exercises the function.
       AVSubtitle s{};
       avsubtitle_free(&s);
       exige(avcodec_find_decoder(AV_CODEC_ID_SUBRIP) && avcodec_find_decoder(AV_CODEC_ID_MOV_TEXT),
             "no disponible");
     }},
    {"contexto de códec de subtítulos", [] { abre_decodificador(AV_CODEC_ID_SUBRIP); }},
    {"remuestreador de audio",
     [] {
       SwrContext* swr = nullptr;
       AVChannelLayout st = AV_CHANNEL_LAYOUT_STEREO;
       int r = swr_alloc_set_opts2(&swr, &st, AV_SAMPLE_FMT_S16, 48000, &st, AV_SAMPLE_FMT_FLTP, 44100, 0,
                                   nullptr);
       // Initialisation is tried only on a context that was set up. swr_free accepts a null
       // pointer, so it can run on both paths, and it comes before exige so that a throw leaks
       // nothing.
       if (r >= 0) r = swr_init(swr);
       swr_free(&swr);
       exige(r >= 0, "no se abre");
     }},
    {"cola de audio",
     [] {
       AVAudioFifo* f = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 1024);
       exige(f != nullptr, "sin memoria");
       av_audio_fifo_free(f);
     }},
};

// Sorted because directory_iterator gives no fixed order, and pasos compares two of these lists
// for equality. A folder that does not exist throws.
std::vector<std::string> nombres_en(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// Counts `clipitem` elements at any depth of an xmeml file.
std::size_t contar_clipitems(const std::string& path) {
  // A file that does not parse throws instead of counting as zero, so in pasos it ends the run
  // with the parser's description rather than as a failed count.
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path.c_str());
  if (!r) throw std::runtime_error(path + ": " + r.description());
  return doc.select_nodes("//clipitem").size();
}

// The test value of the keychain step: twelve characters, one a non-ASCII
// capital, so that the round trip proves the text's encoding too.
const char* const kValorLlavero = "Prueba·Ñandú";

// The assembly and the fifteen steps, in order; any error that no step
// handles ends them.
void pasos(Informe& inf, const std::string& out, const Servicios& sv) {
  _paso_lector(inf);

  // Everything after this is judged against boda: its paths feed the sync jobs, rec_n gives the
  // expected recording length and truth the real clip starts.
  const Boda boda = _crear_boda(out);
  std::size_t n_archivos = 0;
  for (const auto& g : boda.paths) n_archivos += g.paths.size();
  inf.paso("Crear boda de prueba", true, std::to_string(n_archivos) + " archivos");
  // Hashes are taken before any step reads or processes the files. The last step compares against
  // them, so work on the originals has to stay between the two points to be covered.
  std::vector<std::pair<std::string, std::string>> antes;
  for (const auto& g : boda.paths)
    for (const auto& p : g.paths) antes.emplace_back(p, _sha(p));

  _paso_leer(inf, boda.grabadora, boda.rec_n);

  const std::string deriva = core::join(out, "audio corregido");
  engine::SyncResult job;
  {
    // The result is copied out so that the first SyncJob is destroyed at the end of this block,
    // before the second one below works in the same folder.
    engine::SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, boda.paths);
    j.run(deriva);
    job = j.result();
  }
  for (const auto& w : job.warnings) inf.linea("   aviso: " + w);

  _paso_sincronizar(inf, job);
  _paso_deriva(inf, job);

  // A reference into job.clips: job must stay alive and its clip list unchanged for as long as rec
  // is used, down to the precision step.
  const engine::ClipRecord& rec = _grabadora(job);
  const bool corregida = rec.corrected && std::filesystem::exists(rec.path);
  inf.paso("Crear copia corregida", corregida, core::basename(rec.path));
  if (corregida) {
    const auto info = media::probe(media::find_tool("ffprobe"), rec.path);
    const double dur = info ? info->duration : -1.0;
    // The recorder's file was stretched by its clock error, so a right correction brings it back
    // to TOTAL, within 0.06 s. A failed probe gives -1 as the duration and fails the step.
    inf.paso("Duración de la copia corregida", info && std::fabs(dur - TOTAL) < 0.06,
             core::fixed_es(dur, 3) + " s (esperado " + core::fixed_es(TOTAL, 3) + ")");

    // The second job repeats the first over the same folder and needs the copy made there. Two
    // signs are required: a warning containing "reutilizado", and the same file names before and
    // after. The warning alone would not show that no extra copy was written, nor would equal
    // names show that the copy was reused instead of overwritten. Rewording that warning breaks
    // this step.
    const std::vector<std::string> antes_n = nombres_en(deriva);
    engine::SyncJob j2(std::nullopt, "auto", std::nullopt, nullptr, boda.paths);
    j2.reutilizar_copias = true;
    j2.run(deriva);
    bool reutilizada = false;
    for (const auto& w : j2.warnings) reutilizada = reutilizada || w.find("reutilizado") != std::string::npos;
    const std::vector<std::string> despues_n = nombres_en(deriva);
    inf.paso("Reutilizar la copia corregida al repetir", reutilizada && antes_n == despues_n,
             fmt_int("%lld archivos antes, %lld después", static_cast<long long>(antes_n.size()),
                     static_cast<long long>(despues_n.size())));
  }

  const double peor = _peor_error_ms(job, rec, boda.truth);
  inf.paso("Precisión de la sincronización", peor < 40.0, "peor clip " + core::fixed_es(peor, 1) + " ms");

  _paso_llavero(inf, sv);

  const auto [cert_ok, cert_detalle] = sv.certificados_comprobar();
  inf.paso("Conexiones seguras (certificados)", cert_ok, cert_detalle);

  const std::string xml = core::join(out, "prueba.xml");
  exporter::write_premiere_xml(engine::view_of(job), xml);
  // Compared with "at least", not "equal": a clip may appear as more than one clipitem element in
  // the XML.
  const std::size_t items = contar_clipitems(xml);
  inf.paso("Crear XML para Premiere", items >= job.clips.size(), std::to_string(items) + " elementos");

  // Takes the first path ending in ".MP4" in group order; the match is case-sensitive. The inner
  // break leaves one group, the check after it leaves the outer loop.
  std::string film;
  for (const auto& g : boda.paths) {
    for (const auto& p : g.paths)
      if (p.size() >= 4 && p.compare(p.size() - 4, 4, ".MP4") == 0) {
        film = p;
        break;
      }
    if (!film.empty()) break;
  }
  _paso_master(inf, film, core::join(out, "master"));

  bool iguales = true;
  // The hash stands left of &&, so each file is still read after a mismatch has been found.
  for (const auto& [p, h] : antes) iguales = _sha(p) == h && iguales;
  inf.paso("Originales sin tocar", iguales, std::to_string(antes.size()) + " archivos comprobados");
}

}  // namespace

// "ok" starts false and main sets it only after the steps have finished, so a run cut short by an
// exception is reported as failed without further handling.
Informe::Informe(Linea linea) : linea_(std::move(linea)) {
  datos = json::object();
  datos["ok"] = false;
  datos["pasos"] = json::array();
}

// A callback, when given, replaces standard output. Otherwise each line is flushed at once, so
// progress is visible during long steps and the last line shows how far a stopped run got.
void Informe::linea(const std::string& s) const {
  if (linea_) {
    linea_(s);
    return;
  }
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Stores the verdict for main's final tally and prints it. The result is returned unchanged, and a
// false one stops nothing by itself.
bool Informe::paso(const std::string& nombre, bool ok, const std::string& detalle) {
  json r = json::object();
  r["paso"] = nombre;
  r["ok"] = ok;
  r["detalle"] = detalle;
  datos["pasos"].push_back(std::move(r));
  linea(std::string(ok ? "OK    " : "FALLO ") + nombre + (detalle.empty() ? "" : "  " + detalle));
  return ok;
}

Boda _crear_boda(const std::string& out) {
  const std::string dir = core::join(out, "boda_prueba");
  std::filesystem::create_directories(dir);
  // The fixed seed keeps the test material repeatable. The same generator then serves the scene,
  // the recorder and each camera's room in turn, so adding or moving one of these calls can change
  // the signals that follow.
  Rng rng(3);
  const std::vector<float> scene = _scene(rng);
  Boda b;

  // The recorder: the scene stretched by its clock error (linear
  // interpolation at i / k), heard close to the speaker.
  const double k = 1.0 + DRIFT_PPM * 1e-6;
  const std::size_t n = scene.size();
  b.rec_n = static_cast<int64_t>(static_cast<double>(n) * k);
  {
    std::vector<float> rec(static_cast<std::size_t>(b.rec_n));
    for (std::size_t i = 0; i < rec.size(); ++i) {
      // Output sample i is read from the scene at i / k, between two neighbours. Taking k = 1.25
      // and 1000 scene samples for illustration, the recording has 1250; sample 1249 falls at
      // 999.2, where j + 1 = 1000 is past the end, so the last scene sample is repeated instead of
      // reading outside the vector.
      const double pos = static_cast<double>(i) / k;
      const std::size_t j = static_cast<std::size_t>(pos);
      if (j + 1 >= n) {
        rec[i] = scene[n - 1];
        continue;
      }
      const double f = pos - static_cast<double>(j);
      rec[i] = static_cast<float>(static_cast<double>(scene[j]) * (1.0 - f) + static_cast<double>(scene[j + 1]) * f);
    }
    rec = _room(rec, rng, 4.0, 0.003, 10.0);
    b.grabadora = core::join(dir, "GRABADORA.WAV");
    _write_wav(b.grabadora, rec);
  }
  b.paths.push_back({std::string("Grabadora"), {b.grabadora}});

  // The cameras run on the scene's own clock; all clips of one device are cut
  // from the same room signal.
  std::vector<std::string> devices;
  // Collects each device once, in order of first appearance in CLIPS. That order decides both the
  // order of the groups and the order in which the rooms draw on the generator.
  for (const auto& c : CLIPS)
    if (std::find(devices.begin(), devices.end(), c.device) == devices.end()) devices.push_back(c.device);
  for (const auto& dev : devices) {
    const Sala s = sala_de(dev);
    const std::vector<float> sound = _room(scene, rng, s.delay_ms, 0.01, s.drr_db);
    media::SourceGroup g;
    g.device = dev;
    for (const auto& c : CLIPS) {
      if (dev != c.device) continue;
      const std::size_t i0 = static_cast<std::size_t>(c.start * FS);
      // The end is clamped to the signal so that a clip reaching past it is shortened. The start
      // is not clamped: a clip in CLIPS must begin inside the scene.
      const std::size_t i1 = std::min(sound.size(), static_cast<std::size_t>((c.start + c.length) * FS));
      std::vector<float> x(sound.begin() + static_cast<std::ptrdiff_t>(i0),
                           sound.begin() + static_cast<std::ptrdiff_t>(i1));
      for (auto& v : x) v *= 0.8f;
      const std::string file = c.file;
      const bool mp4 = file.size() >= 4 && file.compare(file.size() - 4, 4, ".MP4") == 0;
      const std::string p = core::join(dir, file);
      _write_video(p, x, s.fps, mp4 ? "aac" : "pcm_s16le");
      g.paths.push_back(p);
      // The true start is in seconds on the scene's clock, keyed by file name; _peor_error_ms
      // looks clips up by that name.
      b.truth.emplace_back(file, c.start);
    }
    b.paths.push_back(std::move(g));
  }
  return b;
}

void _paso_lector(Informe& inf) {
  const std::string nombre = std::string("Lector de vídeo interno (") + kLib + ")";
  if (media::HAVE_AV()) {
    const unsigned v = avcodec_version();
    // A (major, minor, micro) triple, printed in parentheses.
    inf.datos["libavcodec"] = "(" + std::to_string(AV_VERSION_MAJOR(v)) + ", " + std::to_string(AV_VERSION_MINOR(v)) +
                              ", " + std::to_string(AV_VERSION_MICRO(v)) + ")";
    const char* ver = av_version_info();
    inf.paso(nombre, true, std::string("versión ") + (ver && *ver ? ver : "?"));
    std::vector<std::string> faltan;
    for (const auto& [pieza, cargar] : kPiezas) {
      // Caught one by one so that a missing piece does not hide the others: the report names all
      // that failed, each with its reason.
      try {
        cargar();
      } catch (...) {
        faltan.push_back(std::string(pieza) + " (" + mensaje() + ")");
      }
    }
    std::string lista;
    for (std::size_t i = 0; i < faltan.size(); ++i) lista += (i ? ", " : "") + faltan[i];
    inf.paso("Lector de vídeo completo", faltan.empty(), faltan.empty() ? "todas las piezas" : "faltan: " + lista);
    return;
  }
  // The load error's last three lines, blank space trimmed at both ends.
  std::string err = media::AV_ERROR();
  // Trimming first means that blank lines at the end of the error do not use up the three lines
  // that are kept. An error made only of blanks becomes empty and leaves no lines.
  const auto a = err.find_first_not_of(" \t\r\n\f\v");
  err = a == std::string::npos ? "" : err.substr(a, err.find_last_not_of(" \t\r\n\f\v") - a + 1);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (!err.empty() && at <= err.size()) {
    std::size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    std::string l = err.substr(at, nl - at);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
    at = nl + 1;
  }
  std::string detalle = "NO CARGA: ";
  const std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = from; i < lines.size(); ++i) detalle += (i > from ? " | " : "") + lines[i];
  inf.paso(nombre, false, detalle);
  // In a compiled build the missing library ends the whole self-test, after the failed step has
  // been recorded. Otherwise the remaining steps are still tried.
  if (media::COMPILADO()) throw std::runtime_error(std::string("La app compilada debe usar su propio ") + kLib);
}

void _paso_leer(Informe& inf, const std::string& grabadora, int64_t rec_n) {
  const auto info = media::probe(media::find_tool("ffprobe"), grabadora);
  const double dur = info ? info->duration : -1.0;
  // rec_n / FS is the length in seconds of the samples written by _crear_boda, stretch included,
  // so the file is compared with its own length and not with TOTAL.
  const bool ok = info && info->audio &&
                  std::fabs(dur - static_cast<double>(rec_n) / FS) < 0.1;
  inf.paso("Leer archivos", ok, "duración " + core::fixed_es(dur, 2) + " s");
}

// What the synchronisation measured of the recorders' clocks, as a person
// reads it: "GRABADORA.WAV se adelanta 395,8 ppm · copia corregida".
std::string _texto_reloj(const std::vector<json>& deriva) {
  if (deriva.empty()) return "ninguna grabadora con desfase";
  std::string t;
  for (const json& d : deriva) {
    if (!t.empty()) t += "; ";
    t += d.value("name", std::string("?"));
    // An absent "ppm" and a null one are treated alike: the clock phrase is left out and the name
    // is followed directly by the correction note. With a number, the sign picks the verb and the
    // absolute value is shown, so -12.34 reads "se retrasa 12,3 ppm".
    const json ppm = d.value("ppm", json(nullptr));
    if (ppm.is_number())
      t += std::string(ppm.get<double>() < 0 ? " se retrasa " : " se adelanta ") +
           core::fixed_es(std::fabs(ppm.get<double>()), 1) + " ppm";
    t += d.value("corrected", false) ? " · copia corregida" : " · sin copia corregida";
  }
  return t;
}

void _paso_sincronizar(Informe& inf, const engine::SyncResult& job) {
  // A clip counts only if it was synchronised and is not among the approximate ones, so one placed
  // by estimate makes the step fail even though it has a position.
  long long por_sonido = 0;
  for (const auto& c : job.clips)
    if (job.synced.count(c.id) && !job.approx.count(c.id)) ++por_sonido;
  const long long total = static_cast<long long>(job.clips.size());
  inf.paso("Sincronizar todos los clips por audio", por_sonido == total,
           fmt_int("%lld de %lld", por_sonido, total));
  inf.linea("   reloj: " + _texto_reloj(job.drift_info));
}

void _paso_deriva(Informe& inf, const engine::SyncResult& job) {
  // With no drift reported the measure stays 0 and is compared like any other. Otherwise the first
  // entry is used, and one without a numeric ppm throws, which ends the run instead of passing for
  // a measured 0.
  double medido = 0.0;
  if (!job.drift_info.empty()) {
    const json& p = job.drift_info.front().at("ppm");
    if (!p.is_number()) throw std::runtime_error("el informe de deriva no tiene ppm");
    medido = p.get<double>();
  }
  inf.paso("Medir el desfase de reloj", std::fabs(medido - DRIFT_PPM) < 25.0,
           fmt("medido %.0f ppm (real %.0f)", medido, DRIFT_PPM));
}

// Returns the first clip that was corrected or whose name starts with "GRABADORA", so the recorder
// is found whether or not a corrected copy was made. The reference points into job.clips and lives
// only as long as job does.
const engine::ClipRecord& _grabadora(const engine::SyncResult& job) {
  for (const auto& c : job.clips)
    if (c.corrected || c.name.rfind("GRABADORA", 0) == 0) return c;
  throw std::runtime_error("el trabajo no tiene la grabadora");
}

// Largest distance, in milliseconds, between where a camera clip was placed and where it was cut.
// Positions are taken relative to the recorder, so the job's own time origin cancels out: recorder
// at 2.0 s, clip at 12.03 s and true start 10 s give 0.03 s, or 30 ms, inside the 40 ms limit in
// pasos.
double _peor_error_ms(const engine::SyncResult& job, const engine::ClipRecord& grabadora,
                      const std::vector<std::pair<std::string, double>>& truth) {
  std::map<std::string, const engine::ClipRecord*> por_nombre;
  for (const auto& c : job.clips) por_nombre[c.name] = &c;
  double peor = -1.0;
  for (const auto& [nombre, start] : truth) {
    auto it = por_nombre.find(nombre);
    if (it == por_nombre.end()) continue;
    const double e = std::fabs(job.positions.at(it->second->id) - job.positions.at(grabadora.id) - start);
    peor = std::max(peor, e);
  }
  // peor is still negative when no name in truth matched a clip. The huge value then fails the
  // limit, where 0 would have looked like perfect precision.
  return peor < 0 ? 1e9 : peor * 1000.0;
}

void _paso_llavero(Informe& inf, const Servicios& sv) {
  // Without a keychain no step is recorded at all, so a system lacking one does not fail the
  // self-test.
  if (!sv.llavero_disponible || !sv.llavero_disponible()) return;
  const std::string cuenta = "autoprueba";
  const bool guardado = sv.llavero_guardar(cuenta, kValorLlavero);
  const bool leido = sv.llavero_leer(cuenta) == std::optional<std::string>(kValorLlavero);
  // Deletes even when saving or reading failed, so that the test entry is not left behind. The
  // read that follows must find nothing for the step to pass.
  sv.llavero_borrar(cuenta);
  const bool borrado = !sv.llavero_leer(cuenta);
  // A secret the keychain refuses is never kept anywhere else.
  inf.paso("Llavero del sistema (claves)", guardado && leido && borrado,
           guardado && leido ? "guardar, leer y borrar" : "no se ha podido usar: las claves no se pueden guardar");
}

void _paso_master(Informe& inf, const std::string& film, const std::string& carpeta) {
  const char* const nombre = "Masterizar película (imagen intacta)";
  try {
    // The outputs of an earlier run in this folder were this step's own (named
    // after the film, marked): they are replaced, not numbered beside.
    const std::string prefijo = core::splitext(core::basename(film)).first + " - ";
    // Removal needs the name and the mark together: a file that merely has a matching name stays.
    // The marks come from the loop below in an earlier run, so the two parts depend on each other.
    core::remove_stale_work_files(carpeta, [&](const std::string& n) {
      return n.rfind(prefijo, 0) == 0 && n.find(" Velmorante") != std::string::npos;
    });
    const master::MasterReport rep =
        master::masterizar_pelicula(film, carpeta, "redes", false, "", {}, {}, nullptr, false);
    for (const std::optional<std::string>& p : {std::optional<std::string>(rep.audio), rep.video}) {
      if (!p || p->empty()) continue;
      // O_NOFOLLOW keeps the mark off whatever a link points to. A file that cannot be opened is
      // skipped and just stays unmarked, which does not affect the verdict.
      const int fd = ::open(p->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      // Closing drops the lock but the mark stays on the file, which is what lets the next run
      // recognise and remove it. No path is passed, so nothing goes into the work record.
      core::hold_work_file(fd);  // marked; let go when closed
      ::close(fd);
    }
    const std::optional<std::string> h_film = _vhash(film);
    const std::optional<std::string> h_copia = rep.video ? _vhash(*rep.video) : std::nullopt;
    const bool misma = h_film == h_copia;
    // The step needs an output video, an image hash equal to the film's and a loudness within 1 of
    // -14 LUFS: -14.6 is 0.6 away and passes, -12.9 is 1.1 away and does not.
    const bool ok = rep.video && !rep.video->empty() && misma && std::fabs(rep.despues_lufs + 14.0) < 1.0;
    inf.paso(nombre, ok,
             std::string("imagen ") + (misma ? "idéntica" : "DISTINTA") + " · " + core::fixed_es(rep.despues_lufs, 1) +
                 " LUFS");
  } catch (...) {
    // Any error in mastering becomes a failed step here instead of ending the run, so the check
    // that the originals are untouched still takes place.
    inf.paso(nombre, false, mensaje());
  }
}

int main(const std::string& out, const Servicios& servicios) {
  const auto t0 = std::chrono::steady_clock::now();
  Informe inf;
  // An alias, not a copy: the steps that paso adds through inf appear in r, and what is set here
  // goes into the same report.
  json& r = inf.datos;
  r["plataforma"] = pruebas::_plataforma();
  r["compilador"] = std::string("C++ ") + __VERSION__;
  r["ffmpeg"] = media::HAVE_AV();
  r["congelado"] = media::COMPILADO();

  try {
    std::filesystem::create_directories(out);
    pasos(inf, out, servicios);
    bool todos = true;
    for (const auto& p : r["pasos"]) todos = todos && p["ok"].get<bool>();
    r["ok"] = todos;
  } catch (...) {
    // Keeps the steps recorded so far and adds the error beside them; "ok" is still false from the
    // constructor.
    const std::string informe = pruebas::_traza();
    r["error"] = informe;
    inf.linea(informe);
  }
  // Rounded to one decimal for the report, and the closing line rounds that value again: 83.46 s
  // is stored as 83.5 and printed as 84.
  const double segundos =
      core::round_to(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1);
  r["segundos"] = segundos;

  core::DumpOptions opt;
  opt.ensure_ascii = false;
  opt.indent = 1;
  core::write_file_atomic(core::join(out, "autoprueba.json"), core::py_json_dumps(r, opt));

  const bool ok = r["ok"].get<bool>();
  inf.linea(std::string("RESULTADO: ") + (ok ? "TODO BIEN" : "HAY FALLOS") + fmt(" (%.0f s)", segundos));
  // The exit status repeats the verdict, so a calling script can tell success (0) from failure (1)
  // without reading the report.
  return ok ? 0 : 1;
}

}  // namespace autoprueba
