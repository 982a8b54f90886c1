#include "color/av_util.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdint>

#include "media/av_input.h"
#include "media/av_owners.h"

namespace color::av {

void comprobar(int rc, const std::string& what) {
  if (rc < 0) throw media::AvError(what + ": " + media::av_error_text(rc), rc);
}

FramePtr nuevo_frame(int w, int h, AVPixelFormat fmt) {
  FramePtr f(av_frame_alloc());
  if (!f) comprobar(AVERROR(ENOMEM), "av_frame_alloc");
  f->width = w;
  f->height = h;
  f->format = fmt;
  comprobar(av_frame_get_buffer(f.get(), 0), "av_frame_get_buffer");
  return f;
}

FramePtr convertir(const AVFrame* src, int w, int h, AVPixelFormat fmt) {
  if (w <= 0 || h <= 0 || src->width <= 0 || src->height <= 0)
    comprobar(AVERROR(EINVAL), "sws_getContext");
  media::SwsPtr sws(
      sws_getContext(src->width, src->height, static_cast<AVPixelFormat>(src->format), w, h, fmt,
                     SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) comprobar(AVERROR(EINVAL), "sws_getContext");
  FramePtr out = nuevo_frame(w, h, fmt);
  const int filas = sws_scale(sws.get(), src->data, src->linesize, 0, src->height, out->data, out->linesize);
  if (filas <= 0) comprobar(filas < 0 ? filas : AVERROR(EINVAL), "sws_scale");
  return out;
}

FramePtr a_rgb24(const Frame& f) {
  FramePtr out = nuevo_frame(f.w, f.h, AV_PIX_FMT_RGB24);
  for (int y = 0; y < f.h; ++y) {
    uint8_t* fila = out->data[0] + static_cast<std::ptrdiff_t>(y) * out->linesize[0];
    for (int x = 0; x < f.w; ++x) {
      const Rgb32& p = f.at(y, x);
      for (int c = 0; c < 3; ++c) {
        float v = p[c];
        v = std::isnan(v) ? 0.0f : (v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v));
        fila[3 * x + c] = static_cast<uint8_t>(v * 255.0f + 0.5f);
      }
    }
  }
  return out;
}

Frame de_rgb24(const AVFrame* f) {
  Frame out(f->height, f->width);
  for (int y = 0; y < f->height; ++y) {
    const uint8_t* fila = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    for (int x = 0; x < f->width; ++x) {
      Rgb32& p = out.at(y, x);
      for (int c = 0; c < 3; ++c) p[c] = static_cast<float>(fila[3 * x + c]) / 255.0f;
    }
  }
  return out;
}

Frame a_imagen(const AVFrame* src, int w, int h) {
  FramePtr rgb = convertir(src, w, h, AV_PIX_FMT_RGB24);
  return de_rgb24(rgb.get());
}

}  // namespace color::av

namespace color::av {

int primer_video(const AVFormatContext* ctx, const std::string& path) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  throw media::AvError(path + ": el archivo no tiene imagen", AVERROR_STREAM_NOT_FOUND);
}

CodecPtr abrir_decodificador(const AVStream* st) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) comprobar(AVERROR_DECODER_NOT_FOUND, "avcodec_find_decoder");
  CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec) comprobar(AVERROR(ENOMEM), "avcodec_alloc_context3");
  comprobar(avcodec_parameters_to_context(dec.get(), st->codecpar), "avcodec_parameters_to_context");
  dec->pkt_timebase = st->time_base;
  comprobar(avcodec_open2(dec.get(), codec, nullptr), "avcodec_open2");
  return dec;
}

bool primer_frame(AVFormatContext* ctx, int si, AVCodecContext* dec, AVFrame* out) {
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) comprobar(AVERROR(ENOMEM), "av_packet_alloc");
  for (;;) {
    const int r = av_read_frame(ctx, pkt.get());
    if (r == AVERROR_EOF) {
      // The end of the file: what the decoder still holds.
      const int s = avcodec_send_packet(dec, nullptr);
      if (s < 0 && s != AVERROR_EOF) comprobar(s, "avcodec_send_packet");
      const int g = avcodec_receive_frame(dec, out);
      if (g == 0) return true;
      if (g == AVERROR_EOF || g == AVERROR(EAGAIN)) return false;
      comprobar(g, "avcodec_receive_frame");
    }
    comprobar(r, "av_read_frame");
    if (pkt->stream_index != si) {
      av_packet_unref(pkt.get());
      continue;
    }
    const int s = avcodec_send_packet(dec, pkt.get());
    av_packet_unref(pkt.get());
    comprobar(s, "avcodec_send_packet");
    const int g = avcodec_receive_frame(dec, out);
    if (g == 0) return true;
    if (g == AVERROR_EOF) return false;
    if (g != AVERROR(EAGAIN)) comprobar(g, "avcodec_receive_frame");
  }
}

}  // namespace color::av
