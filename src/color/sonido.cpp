#include "color/sonido.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <stdexcept>

#include "color/av_util.h"

namespace color {

namespace {

constexpr int kRateDefecto = 48000;

bool admite_rate(const AVCodec* c, int sr) {
  if (!c->supported_samplerates) return true;
  for (const int* r = c->supported_samplerates; *r; ++r)
    if (*r == sr) return true;
  return false;
}

bool admite_layout(const AVCodec* c, const AVChannelLayout& l) {
  if (!c->ch_layouts) return true;
  for (const AVChannelLayout* x = c->ch_layouts; x->nb_channels; ++x)
    if (av_channel_layout_compare(x, &l) == 0) return true;
  return false;
}

}  // namespace

struct SonidoAac::Estado {
  AVRational tb_in{};
  AVStream* aout = nullptr;
  AVFormatContext* oc = nullptr;
  av::CodecPtr dec;
  av::CodecPtr enc;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  av::FramePtr dfr{av_frame_alloc()};
  av::PacketPtr opkt{av_packet_alloc()};
  int frame_size = 1024;
  bool empezado = false;
  int64_t muestras = 0;  // time of the next encoded frame, in 1/sample rate

  ~Estado() {
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
  }

  void codificar(const AVFrame* f) {
    av::comprobar(avcodec_send_frame(enc.get(), f), "no se pudo codificar el sonido");
    for (;;) {
      const int r = avcodec_receive_packet(enc.get(), opkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      av::comprobar(r, "no se pudo codificar el sonido");
      av_packet_rescale_ts(opkt.get(), enc->time_base, aout->time_base);
      opkt->stream_index = aout->index;
      av::comprobar(av_interleaved_write_frame(oc, opkt.get()), "no se pudo escribir la copia");
    }
  }

  void codificar_de_fifo(int n) {
    av::FramePtr f(av_frame_alloc());
    if (!f) av::comprobar(AVERROR(ENOMEM), "sonido");
    f->format = enc->sample_fmt;
    av::comprobar(av_channel_layout_copy(&f->ch_layout, &enc->ch_layout), "sonido");
    f->sample_rate = enc->sample_rate;
    f->nb_samples = n;
    av::comprobar(av_frame_get_buffer(f.get(), 0), "sonido");
    if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(f->data), n) < n) av::comprobar(AVERROR_BUG, "sonido");
    f->pts = muestras;
    muestras += n;
    codificar(f.get());
  }

  // Resamples a decoded frame (none: the resampler's tail) into the FIFO and
  // encodes every whole frame it then holds.
  void a_fifo(const AVFrame* in) {
    if (!swr) {
      if (!in) return;
      AVChannelLayout entrada{};
      if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&entrada, in->ch_layout.nb_channels);
      else
        av::comprobar(av_channel_layout_copy(&entrada, &in->ch_layout), "sonido");
      const int rc = swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &entrada,
                                         static_cast<AVSampleFormat>(in->format), in->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&entrada);
      av::comprobar(rc, "sonido");
      av::comprobar(swr_init(swr), "sonido");
    }
    const int n_in = in ? in->nb_samples : 0;
    const int cap = swr_get_out_samples(swr, n_in);
    if (cap > 0) {
      av::FramePtr out(av_frame_alloc());
      if (!out) av::comprobar(AVERROR(ENOMEM), "sonido");
      out->format = enc->sample_fmt;
      av::comprobar(av_channel_layout_copy(&out->ch_layout, &enc->ch_layout), "sonido");
      out->sample_rate = enc->sample_rate;
      out->nb_samples = cap;
      av::comprobar(av_frame_get_buffer(out.get(), 0), "sonido");
      const int got = swr_convert(swr, out->data, cap, in ? const_cast<const uint8_t**>(in->extended_data) : nullptr,
                                  n_in);
      av::comprobar(got, "sonido");
      if (got > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(out->data), got) < got)
        av::comprobar(AVERROR(ENOMEM), "sonido");
    }
    while (av_audio_fifo_size(fifo) >= frame_size) codificar_de_fifo(frame_size);
  }

  void decodificar(const AVPacket* pkt) {
    const int s = avcodec_send_packet(dec.get(), pkt);
    // A damaged packet costs its own few milliseconds, not the whole copy.
    if (s == AVERROR_INVALIDDATA) return;
    if (s < 0 && !(pkt == nullptr && s == AVERROR_EOF)) av::comprobar(s, "no se puede leer el sonido de la película");
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), dfr.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      av::comprobar(r, "no se puede leer el sonido de la película");
      if (!empezado) {
        // The sound keeps its place against the picture from its first sample.
        const int64_t ts = dfr->best_effort_timestamp;
        muestras = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, tb_in, enc->time_base);
        empezado = true;
      }
      a_fifo(dfr.get());
      av_frame_unref(dfr.get());
    }
  }
};

SonidoAac::SonidoAac(const AVStream* ain, AVFormatContext* oc) : e_(std::make_unique<Estado>()) {
  Estado& e = *e_;
  if (!e.dfr || !e.opkt) av::comprobar(AVERROR(ENOMEM), "sonido");
  e.tb_in = ain->time_base;
  e.oc = oc;
  e.dec = av::abrir_decodificador(ain);

  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) throw std::runtime_error("no hay codificador aac");
  e.enc.reset(avcodec_alloc_context3(codec));
  if (!e.enc) av::comprobar(AVERROR(ENOMEM), "sonido");
  AVCodecContext* enc = e.enc.get();
  const int sr = ain->codecpar->sample_rate;
  enc->sample_rate = sr > 0 && admite_rate(codec, sr) ? sr : kRateDefecto;
  const AVChannelLayout& l = ain->codecpar->ch_layout;
  if (l.order != AV_CHANNEL_ORDER_UNSPEC && admite_layout(codec, l))
    av::comprobar(av_channel_layout_copy(&enc->ch_layout, &l), "sonido");
  else
    av_channel_layout_default(&enc->ch_layout, l.nb_channels == 1 ? 1 : 2);
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->time_base = AVRational{1, enc->sample_rate};
  enc->bit_rate = kTasaAac;
  // MP4 and MOV keep the encoder's set-up in the stream's header.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av::comprobar(avcodec_open2(enc, codec, nullptr), "no se pudo preparar el sonido");
  if (enc->frame_size > 0) e.frame_size = enc->frame_size;
  e.fifo = av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, e.frame_size);
  if (!e.fifo) av::comprobar(AVERROR(ENOMEM), "sonido");

  e.aout = avformat_new_stream(oc, nullptr);
  if (!e.aout) av::comprobar(AVERROR(ENOMEM), "sonido");
  av::comprobar(avcodec_parameters_from_context(e.aout->codecpar, enc), "sonido");
  e.aout->time_base = enc->time_base;
}

SonidoAac::~SonidoAac() = default;

AVStream* SonidoAac::flujo() const { return e_->aout; }

void SonidoAac::paquete(const AVPacket* pkt) { e_->decodificar(pkt); }

void SonidoAac::terminar() {
  Estado& e = *e_;
  e.decodificar(nullptr);
  if (e.swr) e.a_fifo(nullptr);
  if (const int resto = av_audio_fifo_size(e.fifo); resto > 0) e.codificar_de_fifo(resto);
  e.codificar(nullptr);
}

}  // namespace color
