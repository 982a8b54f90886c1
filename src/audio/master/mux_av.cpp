// The library back end of the film remux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "audio/master/juntar.h"
#include "audio/master/salida.h"
#include "audio/mejoras/cancelado.h"
#include "core/paths.h"
#include "media/av_input.h"
#include "media/av_output.h"
#include "media/av_owners.h"
#include "media/constants.h"
#include "media/encode_fifo.h"

namespace master {
namespace {

void comprobar(int rc, const char* que) {
  if (rc < 0) throw media::AvError(std::string(que) + ": " + media::av_error_text(rc), rc);
}

int interrumpir(void* op) {
  const auto* c = static_cast<const core::CancelToken*>(op);
  return c != nullptr && c->cancelled() ? 1 : 0;
}

// The output container, written through our own descriptor (never through a
// link planted at its name); the job's cancellation interrupts the muxer.
class Salida {
 public:
  Salida(const std::string& ruta, const std::string& fmt, const core::CancelToken* cancel)
      : out_(ruta, fmt.c_str(), "no se pudo preparar el vídeo", [&ruta] {
          const int fd = ::open(ruta.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) comprobar(AVERROR(errno), ruta.c_str());
          return fd;
        }) {
    AVFormatContext* c = out_.get();
    c->interrupt_callback.callback = interrumpir;
    c->interrupt_callback.opaque = const_cast<core::CancelToken*>(cancel);
    comprobar(av_opt_set(c, "protocol_whitelist", "file", 0), "no se pudo preparar el vídeo");
  }

  AVFormatContext* get() const { return out_.get(); }

 private:
  media::AvOutput out_;
};

media::AvInput abrir(const std::string& ruta, const core::CancelToken* cancel) {
  try {
    return media::open_input(core::abspath(ruta), cancel);
  } catch (const media::Cancelled&) {
    throw mejoras::Cancelado();
  }
}

// A read that failed: the cancellation when it was given up on it, else an error.
void fallo_lectura(int rc, const char* que, const core::CancelToken* cancel) {
  if (rc == AVERROR_EXIT) mejoras::_chk(cancel);
  comprobar(rc, que);
}

// The sound of the WAV on its way to the encoder: decoded frame by frame,
// resampled to the encoder's format into a FIFO, encoded in whole encoder
// frames whose time is the running sample count.
class Audio {
 public:
  // `inicio`: where the sound starts in the copy, in samples.
  Audio(AVFormatContext* wav, AVStream* ain, AVFormatContext* oc, AVStream* aout, AVCodecContext* enc,
        const core::CancelToken* cancel, int64_t inicio = 0)
      : wav_(wav), ain_(ain),
        cola_(oc, aout, enc, {"audio", "no se pudo codificar el audio", "no se pudo escribir el vídeo"}, inicio),
        frame_size_(cola_.frame_size()), sr_(enc->sample_rate), cancel_(cancel),
        reloj_(static_cast<double>(inicio) / static_cast<double>(enc->sample_rate)) {
    const AVCodec* codec = avcodec_find_decoder(ain->codecpar->codec_id);
    if (!codec) throw std::runtime_error("no se puede leer el audio masterizado");
    dec_.reset(avcodec_alloc_context3(codec));
    if (!dec_) comprobar(AVERROR(ENOMEM), "audio");
    comprobar(avcodec_parameters_to_context(dec_.get(), ain->codecpar), "audio");
    comprobar(avcodec_open2(dec_.get(), codec, nullptr), "audio");
  }

  // Encodes and writes audio until the clock reaches t or the WAV ends.
  void hasta(double t) {
    while (!fin_ && reloj_ < t) {
      if (!siguiente()) {
        fin_ = true;
        break;
      }
      frame_->pts = AV_NOPTS_VALUE;
      cola_.push(frame_.get());
      av_frame_unref(frame_.get());
      while (cola_.encode_frame()) reloj_ += static_cast<double>(frame_size_) / static_cast<double>(sr_);
    }
  }

  // Everything still held: the resampler's tail, the FIFO, the encoder.
  void vaciar() {
    hasta(1e12);
    cola_.finish();
  }

 private:
  // The next decoded frame of the WAV into frame_; false at its end.
  bool siguiente() {
    for (;;) {
      int rc = avcodec_receive_frame(dec_.get(), frame_.get());
      if (rc == 0) return true;
      if (rc == AVERROR_EOF) return false;
      if (rc != AVERROR(EAGAIN)) comprobar(rc, "no se pudo leer el audio masterizado");
      if (eof_) return false;
      rc = av_read_frame(wav_, pkt_.get());
      if (rc == AVERROR_EOF) {
        eof_ = true;
        comprobar(avcodec_send_packet(dec_.get(), nullptr), "audio");
        continue;
      }
      if (rc < 0) fallo_lectura(rc, "no se pudo leer el audio masterizado", cancel_);
      if (pkt_->stream_index == ain_->index) rc = avcodec_send_packet(dec_.get(), pkt_.get());
      av_packet_unref(pkt_.get());
      comprobar(rc, "no se pudo leer el audio masterizado");
    }
  }

  AVFormatContext* wav_;
  AVStream* ain_;
  media::EncodeFifo cola_;
  int frame_size_;
  int sr_;
  const core::CancelToken* cancel_;
  media::CodecContextPtr dec_;
  media::FramePtr frame_{av_frame_alloc()};
  media::PacketPtr pkt_{av_packet_alloc()};
  double reloj_ = 0.0;  // the copy's time reached by the encoded audio (whole encoder frames)
  bool fin_ = false;
  bool eof_ = false;
};

AVStream* primer_video(AVFormatContext* ic) {
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* s = ic->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) return s;
  }
  return nullptr;
}

AVStream* primer_audio(AVFormatContext* ic) {
  const int i = media::first_audio_stream(ic);
  return i < 0 ? nullptr : ic->streams[i];
}

// Where a stream starts, when it starts after 0 (a transport stream's 1.4 s,
// say): its start time; else 0, so files that start at 0 or before are
// copied exactly as they were. In the stream's own time base.
int64_t inicio_positivo(const AVStream* st) {
  return st && st->start_time != AV_NOPTS_VALUE && st->start_time > 0 ? st->start_time : 0;
}

}  // namespace

int64_t _dts_estimado(int64_t anterior, int64_t pts, int64_t paso, int retraso) {
  int64_t dts = anterior == AV_NOPTS_VALUE ? pts - static_cast<int64_t>(std::max(retraso, 0)) * paso : anterior + paso;
  dts = std::min(dts, pts);
  if (anterior != AV_NOPTS_VALUE && dts <= anterior) dts = anterior + 1;
  return dts;
}

void _mux_av(const std::string& src, const std::string& wav, const std::string& dst,
             const core::CancelToken* cancel, const ProgresoMux& progreso) {
  const auto [ext, fmt] = _contenedor(src);
  // Declared in this order so that they close as output, WAV, source.
  media::AvInput in = abrir(src, cancel);
  media::AvInput aw = abrir(wav, cancel);
  Salida out(core::abspath(dst), fmt, cancel);
  AVFormatContext* oc = out.get();

  AVStream* vin = primer_video(in.get());
  if (!vin) throw std::runtime_error("la película no tiene imagen");
  AVStream* vout = avformat_new_stream(oc, nullptr);
  if (!vout) comprobar(AVERROR(ENOMEM), "vídeo");
  comprobar(avcodec_parameters_copy(vout->codecpar, vin->codecpar), "vídeo");
  // The source's codec tag only where this container knows it for the codec.
  unsigned int tag = 0;
  const AVCodecParameters* par = vin->codecpar;
  if (oc->oformat->codec_tag && av_codec_get_id(oc->oformat->codec_tag, par->codec_tag) != par->codec_id &&
      av_codec_get_tag2(oc->oformat->codec_tag, par->codec_id, &tag))
    vout->codecpar->codec_tag = 0;
  vout->time_base = vin->time_base;
  vout->avg_frame_rate = vin->avg_frame_rate;
  vout->r_frame_rate = vin->r_frame_rate;
  vout->sample_aspect_ratio = vin->sample_aspect_ratio;
  // The picture's geometry (a rotation, for one) goes with it.
  for (int i = 0; i < vin->nb_side_data; ++i) {
    const AVPacketSideData& sd = vin->side_data[i];
    uint8_t* d = av_stream_new_side_data(vout, sd.type, sd.size);
    if (!d) comprobar(AVERROR(ENOMEM), "vídeo");
    std::memcpy(d, sd.data, sd.size);
  }

  AVStream* ain = primer_audio(aw.get());
  if (!ain) throw std::runtime_error("el audio masterizado no tiene sonido");
  const int sr = ain->codecpar->sample_rate;
  const bool mov = fmt == "mov";
  const AVCodec* codec = avcodec_find_encoder_by_name(mov ? "pcm_s24le" : "aac");
  if (!codec) throw std::runtime_error(std::string("no hay codificador ") + (mov ? "pcm_s24le" : "aac"));
  media::CodecContextPtr enc(avcodec_alloc_context3(codec));
  if (!enc) comprobar(AVERROR(ENOMEM), "audio");
  const AVSampleFormat sfmt = mov ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = sr;
  av_channel_layout_default(&enc->ch_layout, 2);
  enc->sample_fmt = sfmt;
  enc->time_base = AVRational{1, sr};
  if (!mov) enc->bit_rate = 320000;
  // MP4 and MOV keep the encoder's set-up in the stream's header.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  comprobar(avcodec_open2(enc.get(), codec, nullptr), "no se pudo preparar el audio");
  AVStream* aout = avformat_new_stream(oc, nullptr);
  if (!aout) comprobar(AVERROR(ENOMEM), "audio");
  comprobar(avcodec_parameters_from_context(aout->codecpar, enc.get()), "audio");
  aout->time_base = enc->time_base;

  const double dur = (in->duration == AV_NOPTS_VALUE || in->duration <= 0)
                         ? 0.0
                         : static_cast<double>(in->duration) / 1000000.0;

  // The copy starts at 0: the picture loses the film's first timestamp (the
  // earlier of its own start and the source sound's) when that is after 0,
  // and the mastered sound, which begins with the source sound's first
  // sample, starts where that sound started against the picture, wherever
  // the picture starts. Progress counts from there too.
  const AVStream* sonido_src = primer_audio(in.get());
  int64_t desfase_v = inicio_positivo(vin);
  int64_t retraso_audio = 0;
  if (sonido_src && sonido_src->start_time != AV_NOPTS_VALUE) {
    const int64_t a = sonido_src->start_time;
    const AVRational tb_a = sonido_src->time_base;
    if (desfase_v > 0 && av_compare_ts(a, tb_a, desfase_v, vin->time_base) < 0)
      desfase_v = std::max<int64_t>(0, av_rescale_q(a, tb_a, vin->time_base));
    else
      retraso_audio = std::max<int64_t>(
          0, av_rescale_q(a, tb_a, AVRational{1, sr}) - av_rescale_q(desfase_v, vin->time_base, AVRational{1, sr}));
  }

  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "movflags", "faststart", 0);
  const int rc_cab = avformat_write_header(oc, &opts);
  av_dict_free(&opts);
  comprobar(rc_cab, "no se pudo escribir el vídeo");
  // The muxer may have chosen its own time bases: rescale to what it chose.
  const AVRational tb_v = vout->time_base;

  Audio audio(aw.get(), ain, oc, aout, enc.get(), cancel, retraso_audio);
  media::PacketPtr pkt(av_packet_alloc());
  int64_t k = -1;
  int64_t ultimo_dts = AV_NOPTS_VALUE;
  // One frame in the picture's time base, for packets that state no duration.
  int64_t paso_v = 1;
  if (vin->avg_frame_rate.num > 0 && vin->avg_frame_rate.den > 0)
    paso_v = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(vin->avg_frame_rate), vin->time_base));
  for (;;) {
    const int rc = av_read_frame(in.get(), pkt.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) fallo_lectura(rc, "no se pudo leer la película", cancel);
    if (pkt->stream_index != vin->index) {
      av_packet_unref(pkt.get());
      continue;
    }
    ++k;
    if (desfase_v != 0) {
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= desfase_v;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= desfase_v;
    }
    if (pkt->dts == AV_NOPTS_VALUE) {
      // An empty packet (at the end of the stream, say) is not written. One
      // with a picture is: some demuxers (Matroska with B-frames) give the
      // first packets no decoding time, and leaving them out would lose the
      // film's first pictures up to the next key frame. Its decoding time is
      // estimated like the ffmpeg program does: a reorder delay before its
      // presentation time, or one frame after the packet before.
      if (pkt->pts == AV_NOPTS_VALUE || pkt->size == 0) {
        av_packet_unref(pkt.get());
        continue;
      }
      pkt->dts = _dts_estimado(ultimo_dts, pkt->pts, pkt->duration > 0 ? pkt->duration : paso_v,
                                 vin->codecpar->video_delay);
    }
    ultimo_dts = pkt->dts;
    if (k % PAQUETES_POR_CHK_MUX == 0) {
      mejoras::_chk(cancel);
      if (progreso && dur != 0.0)
        progreso(pkt->pts == AV_NOPTS_VALUE
                     ? 0.0
                     : std::min(1.0, static_cast<double>(pkt->pts) * av_q2d(vin->time_base) / dur));
    }
    audio.hasta(static_cast<double>(pkt->dts) * av_q2d(vin->time_base) + ADELANTO_AUDIO_S);
    av_packet_rescale_ts(pkt.get(), vin->time_base, tb_v);
    pkt->stream_index = vout->index;
    pkt->pos = -1;
    comprobar(av_interleaved_write_frame(oc, pkt.get()), "no se pudo escribir el vídeo");
  }
  audio.vaciar();
  comprobar(av_write_trailer(oc), "no se pudo escribir el vídeo");
  avio_flush(oc->pb);
  comprobar(oc->pb->error, "no se pudo escribir el vídeo");
}

}  // namespace master
