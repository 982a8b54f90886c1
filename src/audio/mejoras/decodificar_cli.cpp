// Program back end of decodificar: the ffmpeg program streams the first audio
// stream into the raw file; its error output is drained while it runs (a
// chatty program never stalls on a full pipe) and its tail explains a failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/decodificar.h"
#include "core/subprocess.h"
#include "media/av_input.h"
#include "media/media_info.h"
#include "media/no_numeros.h"
#include "media/tools.h"

namespace mejoras {
namespace {

// Bytes as UTF-8 with every undecodable sequence replaced by U+FFFD.
std::string utf8_reemplazar(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  const auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    bool ok = len > 0;
    std::size_t k = 1;
    for (; ok && k < len; ++k) {
      if (!cont(i + k)) { ok = false; break; }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(1, k);  // skip the bad lead and the valid continuation bytes read
    }
  }
  return out;
}

int64_t tamano_o_cero(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

Decodificado _decodificar_cli(const std::string& path, const std::string& raw_path, int rate,
                              int canales, const core::CancelToken* cancel, int64_t max_muestras) {
  const auto ffprobe = media::find_tool("ffprobe");
  if (!ffprobe) throw std::runtime_error("no se encuentra el programa ffprobe");
  const auto info = media::probe(ffprobe, path);
  if (!info || !info->audio) throw std::invalid_argument("el archivo no tiene audio");

  const int out_rate = rate > 0 ? rate : (info->audio->rate > 0 ? static_cast<int>(info->audio->rate) : RATE_DEFECTO);
  const int src_ch = info->audio->channels > 0 ? static_cast<int>(info->audio->channels) : CANALES_DEFECTO;
  const int out_ch = canales > 0 ? canales : std::min(src_ch, MAX_CANALES);
  _comprobar_espacio(raw_path, info->duration, out_rate, out_ch);

  const auto ffmpeg = media::find_tool("ffmpeg");
  if (!ffmpeg) throw std::runtime_error("no se encuentra el programa ffmpeg");
  std::vector<std::string> argv{*ffmpeg, "-nostdin", "-v", "error", "-y"};
  for (const auto& o : media::program_input_options()) argv.push_back(o);
  argv.push_back("-i");
  argv.push_back(media::program_path_arg(path));
  for (const char* a : {"-map", "0:a:0", "-vn"}) argv.push_back(a);
  // Without "-ac" the program keeps the source's channels one to one; naming
  // the same count would let it swap the layout for the default one of that
  // count and remix a multitrack recorder's independent tracks.
  if (out_ch != src_ch && src_ch > MAX_CANALES) {
    // More tracks than any named layout: the first ones are kept as they are
    // (their average for one channel), as the library back end does.
    std::string pan = std::string("pan=") + _layout(out_ch);
    if (out_ch == 1) {
      pan += "|c0<";
      for (int i = 0; i < src_ch; ++i) pan += (i ? "+c" : "c") + std::to_string(i);
    } else {
      for (int o = 0; o < out_ch; ++o) pan += "|c" + std::to_string(o) + "=c" + std::to_string(o);
    }
    argv.push_back("-af");
    argv.push_back(pan);
  } else if (out_ch != src_ch) {
    argv.push_back("-ac");
    argv.push_back(std::to_string(out_ch));
  }
  argv.push_back("-ar");
  argv.push_back(std::to_string(out_rate));
  if (max_muestras > 0) {
    // The program stops writing once the file is past the limit.
    argv.push_back("-fs");
    argv.push_back(std::to_string((max_muestras / out_ch + 1) * out_ch * 4));
  }
  argv.push_back("-f");
  argv.push_back("f32le");
  argv.push_back(media::program_path_arg(raw_path));
  // ffmpeg would write through a link planted at the work file's name; the
  // file is made here first, never through a link, and ffmpeg fills it.
  {
    int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se pudo crear " + raw_path);
    ::close(fd);
  }

  core::ProcOptions opt;
  opt.cancel = cancel;
  const core::ProcResult r = core::run_process(argv, opt);
  if (r.start_failed) throw std::runtime_error("no se pudo iniciar ffmpeg: " + r.err);
  if (r.cancelled) throw Cancelado();

  const std::string cola = r.err.size() > 200 ? r.err.substr(r.err.size() - 200) : r.err;
  // A full disk is not damaged input: partial output written before it must
  // not pass for the whole recording.
  if (r.exit_code != 0 && (r.err.find("No space left on device") != std::string::npos ||
                           r.err.find("Disk quota exceeded") != std::string::npos))
    throw std::runtime_error("no se pudo escribir " + raw_path + " (" + utf8_reemplazar(cola) + ")");

  const int64_t n = tamano_o_cero(raw_path) / (4 * static_cast<int64_t>(out_ch));
  if (n == 0) throw std::invalid_argument("no se pudo leer el audio (" + utf8_reemplazar(cola) + ")");
  if (max_muestras > 0 && n > max_muestras / out_ch) throw std::invalid_argument(WAV_GRANDE);
  // The program passes samples that are not numbers on, and its resampler
  // spreads them to their neighbours.
  return {out_rate, out_ch, n, media::limpiar_archivo(raw_path, out_ch, out_rate)};
}

}  // namespace mejoras
