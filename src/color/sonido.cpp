#include "color/sonido.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <stdexcept>

#include "color/av_util.h"
#include "media/encode_fifo.h"
#include "media/no_numeros.h"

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
  av::CodecPtr dec;
  av::CodecPtr enc;
  std::unique_ptr<media::EncodeFifo> cola;
  av::FramePtr dfr{av_frame_alloc()};
  bool empezado = false;
  media::NoNumeros no_numeros;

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
        cola->set_samples(ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, tb_in, enc->time_base));
        empezado = true;
      }
      no_numeros.limpiar(dfr.get());  // an encoder takes them for sound
      cola->push(dfr.get());
      while (cola->encode_frame()) {
      }
      av_frame_unref(dfr.get());
    }
  }
};

SonidoAac::SonidoAac(const AVStream* ain, AVFormatContext* oc) : e_(std::make_unique<Estado>()) {
  Estado& e = *e_;
  if (!e.dfr) av::comprobar(AVERROR(ENOMEM), "sonido");
  e.tb_in = ain->time_base;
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

  e.aout = avformat_new_stream(oc, nullptr);
  if (!e.aout) av::comprobar(AVERROR(ENOMEM), "sonido");
  av::comprobar(avcodec_parameters_from_context(e.aout->codecpar, enc), "sonido");
  e.aout->time_base = enc->time_base;
  e.cola = std::make_unique<media::EncodeFifo>(
      oc, e.aout, enc,
      media::EncodeFifo::Texts{"sonido", "no se pudo codificar el sonido", "no se pudo escribir la copia"});
}

SonidoAac::~SonidoAac() = default;

AVStream* SonidoAac::flujo() const { return e_->aout; }

int64_t SonidoAac::segundos_no_numeros() const { return e_->no_numeros.segundos(); }

void SonidoAac::paquete(const AVPacket* pkt) { e_->decodificar(pkt); }

void SonidoAac::terminar() {
  Estado& e = *e_;
  e.decodificar(nullptr);
  e.cola->finish();
}

}  // namespace color
