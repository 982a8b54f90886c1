#include "color/imagen.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "color/av_util.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "media/av_input.h"

namespace color {

int64_t _par(double x) {
  if (std::isnan(x)) return 2;
  const double t = std::trunc(x);
  if (t > 1e15) return static_cast<int64_t>(1e15);
  if (t < 2) return 2;
  return std::max<int64_t>(2, core::floordiv(static_cast<int64_t>(t), 2) * 2);
}

Frame _redimensionar(const Frame& a, double w, double h) {
  const int64_t W = _par(w);
  const int64_t H = _par(h);
  // Beyond what any picture of ours can be (and what the scaler takes).
  if (W > 65536 || H > 65536) throw std::invalid_argument("tamaño de imagen imposible");
  av::FramePtr rgb = av::a_rgb24(a);
  return av::a_imagen(rgb.get(), static_cast<int>(W), static_cast<int>(H));
}

std::optional<Frame> _leer_imagen(const std::string& path, double lado, const core::CancelToken* cancel) {
  try {
    media::AvInput in = media::open_input(core::abspath(path), cancel);
    const int si = av::primer_video(in.get(), path);
    av::CodecPtr dec = av::abrir_decodificador(in->streams[si]);
    av::FramePtr fr(av_frame_alloc());
    if (!fr) return std::nullopt;
    if (!av::primer_frame(in.get(), si, dec.get(), fr.get())) return std::nullopt;
    const double W = fr->width;
    const double H = fr->height;
    const double k = std::min(1.0, lado / std::max(W, H));
    return av::a_imagen(fr.get(), static_cast<int>(_par(W * k)), static_cast<int>(_par(H * k)));
  } catch (...) {
    // An unreadable picture is no error here: the callers word the message.
    return std::nullopt;
  }
}

}  // namespace color
