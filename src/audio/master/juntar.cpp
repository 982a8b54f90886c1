#include "audio/master/juntar.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/master/salida.h"
#include "audio/mejoras/cancelado.h"
#include "core/atomic_file.h"
#include "core/pytext.h"
#include "core/subprocess.h"
#include "media/av_input.h"
#include "media/tools.h"

namespace master {

void juntar(const std::string& src, const std::string& wav, const std::string& dst, const core::CancelToken* cancel,
            const ProgresoMux& progreso) {
  // A fresh name of our own, created exclusively: nothing found at any name
  // is ever opened or followed; only the final rename replaces dst.
  core::AtomicFile tmp(dst, ".parcial");
  try {
    if (engine::HAVE_AV())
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
  const auto ffmpeg = engine::find_tool("ffmpeg");
  if (!ffmpeg) throw std::runtime_error("no encuentro el lector de vídeo");
  const auto [ext, fmt] = _contenedor(src);
  std::vector<std::string> argv{*ffmpeg, "-nostdin", "-v", "error", "-y"};
  // Inputs and output as absolute "file:" paths, local files only.
  for (const std::string* entrada : {&src, &wav}) {
    for (const auto& o : engine::program_input_options()) argv.push_back(o);
    argv.push_back("-i");
    argv.push_back(engine::program_path_arg(*entrada));
  }
  for (const char* a : {"-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy"}) argv.emplace_back(a);
  if (fmt == "mov") {
    for (const char* a : {"-c:a", "pcm_s24le"}) argv.emplace_back(a);
  } else {
    for (const char* a : {"-c:a", "aac", "-b:a", "320k"}) argv.emplace_back(a);
  }
  for (const char* a : {"-movflags", "+faststart", "-f"}) argv.emplace_back(a);
  argv.push_back(fmt);
  argv.push_back(engine::program_path_arg(dst));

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
