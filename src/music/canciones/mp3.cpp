#include "music/canciones/mp3.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "core/subprocess.h"
#include "media/av_input.h"
#include "media/av_owners.h"
#include "media/tools.h"

namespace canciones {
namespace {

void chk(int rc, const char* que) {
  if (rc < 0) throw media::AvError(std::string("no se pudo codificar el MP3 (") + que + "): " + media::av_error_text(rc), rc);
}

// A growing byte buffer that the MP3 writer can seek in, so it completes its
// header at the end as it does on a file.
struct Memoria {
  std::string datos;
  int64_t pos = 0;

  static int escribir(void* op, uint8_t* buf, int n) {
    auto* m = static_cast<Memoria*>(op);
    const auto fin = static_cast<std::size_t>(m->pos) + static_cast<std::size_t>(n);
    if (m->datos.size() < fin) m->datos.resize(fin);
    std::memcpy(m->datos.data() + m->pos, buf, static_cast<std::size_t>(n));
    m->pos = static_cast<int64_t>(fin);
    return n;
  }
  static int64_t buscar(void* op, int64_t off, int whence) {
    auto* m = static_cast<Memoria*>(op);
    const auto size = static_cast<int64_t>(m->datos.size());
    int64_t p;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return size;
      case SEEK_SET: p = off; break;
      case SEEK_CUR: p = m->pos + off; break;
      case SEEK_END: p = size + off; break;
      default: return AVERROR(EINVAL);
    }
    if (p < 0) return AVERROR(EINVAL);
    m->pos = p;
    return p;
  }
};

struct Salida {
  AVFormatContext* oc = nullptr;
  AVIOContext* io = nullptr;
  ~Salida() {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(oc);
  }
};

}  // namespace

std::vector<float> _limitar_pico(std::span<const float> x) {
  std::vector<float> y(x.begin(), x.end());
  if (y.empty()) return y;
  float pico = 0.0f;
  for (float v : y) pico = std::max(pico, std::fabs(v));
  // The divisor is worked out in double precision and applied in single, so
  // a peak of 1.0 lands on 0.89 as closely as a float can.
  const auto div = static_cast<float>(std::max(1.0, static_cast<double>(pico) / TECHO_MP3));
  if (div != 1.0f)
    for (float& v : y) v /= div;
  return y;
}

std::string _mp3_bytes(std::span<const float> x, int sr, int kbps) {
  const std::vector<float> y = _limitar_pico(x);
  if (media::HAVE_AV()) return _mp3_bytes_av(y, sr, kbps);
  return _mp3_bytes_cli(y, sr, kbps);
}

std::string _mp3_bytes_av(const std::vector<float>& x, int sr, int kbps) {
  Memoria mem;
  Salida out;
  chk(avformat_alloc_output_context2(&out.oc, nullptr, "mp3", nullptr), "formato");
  constexpr int kBuf = 1 << 15;
  auto* buf = static_cast<unsigned char*>(av_malloc(kBuf));
  if (!buf) throw std::bad_alloc();
  out.io = avio_alloc_context(buf, kBuf, 1, &mem, nullptr, &Memoria::escribir, &Memoria::buscar);
  if (!out.io) {
    av_free(buf);
    throw std::bad_alloc();
  }
  out.oc->pb = out.io;
  out.oc->flags |= AVFMT_FLAG_CUSTOM_IO;

  const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
  if (!codec) throw std::runtime_error("no se pudo codificar el MP3 (falta el codificador libmp3lame)");
  AVStream* st = avformat_new_stream(out.oc, nullptr);
  if (!st) throw std::bad_alloc();
  media::CodecContextPtr enc(avcodec_alloc_context3(codec));
  if (!enc) throw std::bad_alloc();
  enc->sample_rate = sr;
  enc->bit_rate = static_cast<int64_t>(kbps) * 1000;
  enc->sample_fmt = AV_SAMPLE_FMT_S16P;
  enc->time_base = AVRational{1, sr};
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (av_channel_layout_copy(&enc->ch_layout, &mono) < 0) {
    // A refused layout leaves the encoder's default.
    av_channel_layout_uninit(&enc->ch_layout);
    av_channel_layout_default(&enc->ch_layout, 1);
  }
  if (out.oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  chk(avcodec_open2(enc.get(), codec, nullptr), "codificador");
  chk(avcodec_parameters_from_context(st->codecpar, enc.get()), "parámetros");
  st->time_base = enc->time_base;
  chk(avformat_write_header(out.oc, nullptr), "cabecera");

  media::PacketPtr pkt(av_packet_alloc());
  if (!pkt) throw std::bad_alloc();
  auto escribir_paquetes = [&]() {
    for (;;) {
      int r = avcodec_receive_packet(enc.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      chk(r, "codificar");
      av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      r = av_interleaved_write_frame(out.oc, pkt.get());
      chk(r, "escribir");
    }
  };

  // The samples as 16-bit planar, then in frames of the encoder's size; the
  // last one may be shorter.
  SwrContext* s = nullptr;
  const int rc = swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_S16P, sr, &mono, AV_SAMPLE_FMT_FLT, sr, 0, nullptr);
  const media::SwrPtr cv(s);
  chk(rc, "conversión");
  chk(swr_init(cv.get()), "conversión");
  std::vector<int16_t> s16(x.size() + 64);
  int n16 = 0;
  if (!x.empty()) {
    uint8_t* o = reinterpret_cast<uint8_t*>(s16.data());
    const uint8_t* i = reinterpret_cast<const uint8_t*>(x.data());
    n16 = swr_convert(cv.get(), &o, static_cast<int>(s16.size()), &i, static_cast<int>(x.size()));
    chk(n16, "conversión");
  }
  const int fs = enc->frame_size > 0 ? enc->frame_size : 1152;
  int64_t pts = 0;
  for (int at = 0; at < n16; at += fs) {
    const int n = std::min(fs, n16 - at);
    media::FramePtr fr(av_frame_alloc());
    if (!fr) throw std::bad_alloc();
    fr->nb_samples = n;
    fr->format = AV_SAMPLE_FMT_S16P;
    fr->sample_rate = sr;
    chk(av_channel_layout_copy(&fr->ch_layout, &enc->ch_layout), "marco");
    chk(av_frame_get_buffer(fr.get(), 0), "marco");
    std::memcpy(fr->data[0], s16.data() + at, static_cast<std::size_t>(n) * sizeof(int16_t));
    fr->pts = pts;
    pts += n;
    chk(avcodec_send_frame(enc.get(), fr.get()), "codificar");
    escribir_paquetes();
  }
  chk(avcodec_send_frame(enc.get(), nullptr), "codificar");
  escribir_paquetes();
  chk(av_write_trailer(out.oc), "cierre");
  avio_flush(out.io);
  if (out.io->error < 0) chk(out.io->error, "escribir");
  return std::move(mem.datos);
}

std::vector<std::string> _args_mp3(int sr, int kbps) {
  char br[32];
  std::snprintf(br, sizeof br, "%dk", kbps);
  return {"-nostdin", "-v",         "error",      "-f",   "f32le", "-ar", std::to_string(sr), "-ac", "1", "-i", "-",
          "-c:a",     "libmp3lame", "-b:a",       br,     "-f",    "mp3", "-"};
}

std::string _mp3_bytes_cli(const std::vector<float>& x, int sr, int kbps) {
  const auto ff = media::find_tool("ffmpeg");
  if (!ff) throw std::runtime_error("no se encuentra el programa ffmpeg");
  std::vector<std::string> argv{*ff};
  for (auto& a : _args_mp3(sr, kbps)) argv.push_back(std::move(a));
  core::ProcOptions opt;
  opt.stdin_data = std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float));
  const core::ProcResult r = core::run_process(argv, opt);
  // A failed encoding is a failed query, never an upload of empty or cut-off
  // bytes.
  if (r.start_failed || r.exit_code != 0 || r.out.empty()) {
    std::string detalle = r.err;
    while (!detalle.empty() && (detalle.back() == '\n' || detalle.back() == '\r')) detalle.pop_back();
    if (const auto nl = detalle.rfind('\n'); nl != std::string::npos) detalle = detalle.substr(nl + 1);
    if (detalle.empty()) detalle = r.start_failed ? "no se pudo ejecutar" : "salida vacía";
    throw std::runtime_error("no se pudo codificar el MP3 con ffmpeg (" + detalle + ")");
  }
  return r.out;
}

}  // namespace canciones
