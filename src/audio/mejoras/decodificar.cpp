/*
 * Picks the decoding back end and holds the checks around it: free disk space, how far a stated
 * length can be believed, and a probe that puts cancellation ahead of read errors.
 */
#include "audio/mejoras/decodificar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "audio/mejoras/cancelado.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "media/av_input.h"
#include "media/tools.h"

namespace mejoras {

const char* _layout(int n) {
  switch (n) {
    case 1: return "mono";
    case 2: return "stereo";
    case 3: return "2.1";
    case 4: return "quad";
    case 5: return "5.0";
    case 6: return "5.1";
    case 7: return "6.1";
    case 8: return "7.1";
    default: return "stereo";
  }
}

void _comprobar_espacio(const std::string& raw_path, double segundos, int rate, int canales) {
  // Written as a negation so that NaN also skips the check.
  if (!(segundos > 0) || !std::isfinite(segundos)) return;
  // Four bytes per float32 sample: an hour of stereo at 48000 Hz needs 3600 * 48000 * 2 * 4 =
  // 1382400000 bytes, worded as 1,4 GB.
  const double need = segundos * rate * canales * 4.0;
  const long long libres = core::free_bytes(core::dirname(core::abspath(raw_path)));
  if (libres < 0 || static_cast<double>(libres) >= need) return;
  throw std::invalid_argument("no hay espacio en el disco (hacen falta " + core::fixed_es(need / 1e9, 1) + " GB libres)");
}

double _segundos_ciertos(const std::string& path, const media::MediaInfo& info) {
  if (!info.audio || !(info.duration > 0)) return 0.0;
  const auto cabe = media::seconds_the_bytes_hold(path, *info.audio);
  // A stated 600 s over bytes that hold 20 s gives 20.
  return cabe ? std::min(info.duration, *cabe) : 0.0;
}

media::MediaInfo probar(const std::string& path, const core::CancelToken* cancel) {
  std::optional<media::MediaInfo> info;
  try {
    const media::AvStopScope alto([cancel] { return cancel && cancel->cancelled(); });
    info = media::probe_or_throw(media::find_tool("ffprobe"), path, cancel);
  } catch (...) {
    // A read stopped by the token can surface as another error, so the token is tested first;
    // otherwise the original exception continues unchanged.
    _chk(cancel);
    throw;
  }
  // A token set while the probe was succeeding still discards its result.
  _chk(cancel);
  return *info;
}

Decodificado decodificar(const std::string& path, const std::string& raw_path, int rate,
                         int canales, const core::CancelToken* cancel, int64_t max_muestras) {
  if (media::HAVE_AV()) return _decodificar_av(path, raw_path, rate, canales, cancel, max_muestras);
  return _decodificar_cli(path, raw_path, rate, canales, cancel, max_muestras);
}

}  // namespace mejoras
