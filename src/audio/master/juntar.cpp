#include "audio/master/juntar.h"

#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "audio/master/salida.h"
#include "audio/mejoras/cancelado.h"
#include "core/atomic_file.h"
#include "core/pytext.h"
#include "core/subprocess.h"
#include "media/av_input.h"
#include "media/media_info.h"
#include "media/tools.h"

namespace master {
namespace {

std::optional<double> segundos(const core::json& j, const char* clave) {
  const auto it = j.find(clave);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const std::string& t = it->get_ref<const std::string&>();
  double v = 0.0;
  const auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || fin != t.data() + t.size()) return std::nullopt;
  return v;
}

// How long after the film's first timestamp its first sound starts, as
// ffprobe reads them: the program starts the copy at that timestamp and the
// WAV at 0, so the WAV is held back this long. 0 when unknown.
double retraso_sonido(const std::string& src, const core::CancelToken* cancel) {
  const auto ffprobe = media::find_tool("ffprobe");
  if (!ffprobe) return 0.0;
  std::vector<std::string> argv{*ffprobe, "-v", "error"};
  for (const auto& o : media::program_input_options()) argv.push_back(o);
  for (const char* a : {"-show_entries", "format=start_time:stream=codec_type,start_time", "-of", "json"})
    argv.emplace_back(a);
  argv.push_back(media::program_path_arg(src));
  core::ProcOptions o;
  o.cancel = cancel;
  o.timeout_s = media::PROBE_TIMEOUT_S;
  const core::ProcResult r = core::run_process(argv, o);
  if (r.cancelled) throw mejoras::Cancelado();
  if (r.exit_code != 0 || r.timed_out || r.start_failed) return 0.0;
  try {
    const core::json j = core::json::parse(media::utf8_drop_invalid(r.out));
    const std::optional<double> t0 = segundos(j.value("format", core::json::object()), "start_time");
    if (!t0) return 0.0;
    for (const auto& s : j.value("streams", core::json::array())) {
      if (!s.is_object() || s.value("codec_type", "") != "audio") continue;
      const std::optional<double> a = segundos(s, "start_time");
      return a && *a > *t0 ? *a - *t0 : 0.0;
    }
  } catch (const std::exception&) {
  }
  return 0.0;
}

}  // namespace

void juntar(const std::string& src, const std::string& wav, const std::string& dst, const core::CancelToken* cancel,
            const ProgresoMux& progreso) {
  // A fresh name of our own, created exclusively: nothing found at any name
  // is ever opened or followed; only the final rename replaces dst.
  core::AtomicFile tmp(dst, ".parcial");
  try {
    if (media::HAVE_AV())
      _mux_av(src, wav, tmp.path(), cancel, progreso);
    else
      _mux_cli(src, wav, tmp.path(), cancel);
    tmp.commit();
  } catch (...) {
    tmp.discard();
    throw;
  }
}

void _mux_cli(const std::string& src, const std::string& wav, const std::string& dst,
              const core::CancelToken* cancel) {
  const auto ffmpeg = media::find_tool("ffmpeg");
  if (!ffmpeg) throw std::runtime_error("no encuentro el lector de vídeo");
  const auto [ext, fmt] = _contenedor(src);
  const double retraso = retraso_sonido(src, cancel);
  std::vector<std::string> argv{*ffmpeg, "-nostdin", "-v", "error", "-y"};
  // Inputs and output as absolute "file:" paths, local files only.
  for (const std::string* entrada : {&src, &wav}) {
    for (const auto& o : media::program_input_options()) argv.push_back(o);
    if (entrada == &wav && retraso > 0.0) {
      argv.emplace_back("-itsoffset");
      char t[32];
      const auto fin = std::to_chars(t, t + sizeof t, retraso, std::chars_format::fixed, 6).ptr;
      argv.emplace_back(t, fin);
    }
    argv.push_back("-i");
    argv.push_back(media::program_path_arg(*entrada));
  }
  for (const char* a : {"-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy"}) argv.emplace_back(a);
  if (fmt == "mov") {
    for (const char* a : {"-c:a", "pcm_s24le"}) argv.emplace_back(a);
  } else {
    for (const char* a : {"-c:a", "aac", "-b:a", "320k"}) argv.emplace_back(a);
  }
  for (const char* a : {"-movflags", "+faststart", "-f"}) argv.emplace_back(a);
  argv.push_back(fmt);
  argv.push_back(media::program_path_arg(dst));

  core::ProcOptions o;
  o.cancel = cancel;  // killed (with its process group) once the job is cancelled
  const core::ProcResult r = core::run_process(argv, o);
  if (r.cancelled) throw mejoras::Cancelado();
  if (r.start_failed) throw std::runtime_error("no encuentro el lector de vídeo");
  if (r.exit_code != 0) {
    const std::string err = core::py_strip(r.err);
    const std::size_t nl = err.rfind('\n');
    const std::string ultima = core::py_strip(nl == std::string::npos ? err : err.substr(nl + 1));
    throw std::runtime_error("no se ha podido crear el vídeo: " + ultima);
  }
}

}  // namespace master
