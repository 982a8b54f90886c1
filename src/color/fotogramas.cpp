#include "color/fotogramas.h"

#include <cmath>
#include <vector>

#include "color/av_util.h"
#include "color/cancelado.h"
#include "color/constantes.h"
#include "color/distintos.h"
#include "color/imagen.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "media/av_input.h"

namespace color {

std::optional<Frame> _quitar_bandas(const Frame& f) {
  if (f.h <= 0 || f.w <= 0) return std::nullopt;
  std::vector<double> fila(static_cast<std::size_t>(f.h), 0.0);
  std::vector<double> col(static_cast<std::size_t>(f.w), 0.0);
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      const Rgb32& p = f.at(y, x);
      const double v = static_cast<double>((p[0] + p[1] + p[2]) / 3.0f);
      fila[static_cast<std::size_t>(y)] += v;
      col[static_cast<std::size_t>(x)] += v;
    }
  const float umbral = 0.035f;
  int y0 = -1, y1 = -1, nf = 0;
  for (int y = 0; y < f.h; ++y)
    if (static_cast<float>(fila[static_cast<std::size_t>(y)] / f.w) > umbral) {
      if (y0 < 0) y0 = y;
      y1 = y;
      ++nf;
    }
  int x0 = -1, x1 = -1, nc = 0;
  for (int x = 0; x < f.w; ++x)
    if (static_cast<float>(col[static_cast<std::size_t>(x)] / f.h) > umbral) {
      if (x0 < 0) x0 = x;
      x1 = x;
      ++nc;
    }
  if (nf < 0.2 * f.h || nc < 0.2 * f.w) return std::nullopt;
  Frame out(y1 - y0 + 1, x1 - x0 + 1);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) out.at(y - y0, x - x0) = f.at(y, x);
  return out;
}

namespace {

FrameList imagen_fija(const std::string& path, int ancho, const core::CancelToken* cancel) {
  std::optional<Frame> im = _leer_imagen(path, 2.0 * ancho, cancel);
  // A read given up for a cancellation is the cancellation, not a bad file.
  if (!im) _chk(cancel);
  if (!im) return {};
  std::optional<Frame> c = _quitar_bandas(*im);
  if (!c) return {};
  FrameList out;
  out.push_back(std::move(*c));
  return out;
}

}  // namespace

FrameList fotogramas(const std::string& path, int n, int ancho, const core::CancelToken* cancel,
                     const std::function<void(double)>& progreso) {
  if (es_imagen(path)) return imagen_fija(path, ancho, cancel);

  media::AvInput in;
  try {
    in = media::open_input(core::abspath(path), cancel);
  } catch (...) {
    _chk(cancel);
    throw;
  }
  AVFormatContext* ctx = in.get();
  const int si = av::primer_video(ctx, path);
  AVStream* st = ctx->streams[si];

  double dur = 0.0;
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration != 0)
    dur = static_cast<double>(ctx->duration) / 1e6;
  else if (st->duration != AV_NOPTS_VALUE && st->duration != 0)
    dur = static_cast<double>(st->duration) * av_q2d(st->time_base);

  av::CodecPtr dec = av::abrir_decodificador(st);
  const int W = dec->width;
  const int H = dec->height;
  if (W <= 0 || H <= 0) av::comprobar(AVERROR_INVALIDDATA, path + ": tamaño de imagen desconocido");
  const double alto = static_cast<double>(ancho) * H / std::max(1, W) / 2.0;
  const int h = static_cast<int>(2.0 * core::round_half_even(alto));

  std::vector<double> tiempos;
  if (dur > 2.0) {
    for (int i = 0; i < n; ++i) tiempos.push_back(dur * (0.03 + 0.94 * (i + 0.5) / n));
  } else {
    tiempos.push_back(0.0);
  }

  const double tb = static_cast<double>(st->time_base.num) / st->time_base.den;
  av::FramePtr fr(av_frame_alloc());
  if (!fr) av::comprobar(AVERROR(ENOMEM), "av_frame_alloc");
  FrameList out;
  for (std::size_t i = 0; i < tiempos.size(); ++i) {
    _chk(cancel);
    Frame muestra;
    try {
      const auto objetivo = static_cast<int64_t>(std::trunc(tiempos[i] / tb));
      av::comprobar(av_seek_frame(ctx, si, objetivo, AVSEEK_FLAG_BACKWARD), "av_seek_frame");
      // Pictures the decoder held from before the seek must not come out.
      avcodec_flush_buffers(dec.get());
      av_frame_unref(fr.get());
      if (!av::primer_frame(ctx, si, dec.get(), fr.get())) continue;
      muestra = av::a_imagen(fr.get(), ancho, h);
    } catch (const Cancelado&) {
      throw;
    } catch (...) {
      // A read cut short by the cancel token is the cancellation itself.
      _chk(cancel);
      continue;
    }
    if (std::optional<Frame> c = _quitar_bandas(muestra); c && media(*c) > 0.04f)
      out.push_back(std::move(*c));
    if (progreso) progreso(static_cast<double>(i + 1) / static_cast<double>(tiempos.size()));
  }
  return out;
}

}  // namespace color
