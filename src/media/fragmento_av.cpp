// Library path of the fragment reader: seek one second before the start (to a
// key frame at or before it), decode the first audio stream, resample each
// frame to mono float at the wanted rate, and cut the stretch by the frames'
// own timestamps, so the result starts at the asked second whatever the seek
// landed on.
// Not the whole-file loops of the analysis audio or of audio improvement:
// see extract_av.cpp for why they decode apart.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "core/paths.h"
#include "media/av_input.h"
#include "media/av_owners.h"
#include "media/fragmento.h"
#include "media/no_numeros.h"

namespace media {
namespace {

// Fraction of a sample below a whole number that still counts as that number.
constexpr double CUT_TOLERANCIA = 1e-6;

// A packet that the decoder refused, or whose frames could not be received.
struct FalloPaquete : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Mono packed float at a fixed rate; rebuilt when the frames' format, rate or
// layout change. The samples it still holds at the end are never asked for.
class Remuestreo {
 public:
  explicit Remuestreo(int rate) : rate_(rate) {}

  // The output of one frame (possibly empty).
  const std::vector<float>& convertir(const AVFrame* f, const AVCodecContext* ctx) {
    const AVChannelLayout& lay = f->ch_layout.nb_channels > 0 ? f->ch_layout : ctx->ch_layout;
    preparar(static_cast<AVSampleFormat>(f->format), f->sample_rate > 0 ? f->sample_rate : ctx->sample_rate, lay);
    const int cap = swr_get_out_samples(swr_.get(), f->nb_samples);
    if (cap < 0) throw FalloPaquete("remuestreo");
    out_.resize(static_cast<std::size_t>(cap));
    uint8_t* o = reinterpret_cast<uint8_t*>(out_.data());
    const int got = swr_convert(swr_.get(), &o, cap, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (got < 0) throw FalloPaquete("remuestreo");
    out_.resize(static_cast<std::size_t>(got));
    return out_;
  }

 private:
  void preparar(AVSampleFormat fmt, int rate, const AVChannelLayout& layout) {
    media::ChannelLayout in;
    if (layout.nb_channels > 0 && layout.order != AV_CHANNEL_ORDER_UNSPEC && av_channel_layout_check(&layout) &&
        av_channel_layout_copy(&in.l, &layout) == 0) {
    } else {
      av_channel_layout_default(&in.l, layout.nb_channels > 0 ? layout.nb_channels : 1);
    }
    if (swr_ && fmt == fmt_ && rate == in_rate_ && av_channel_layout_compare(&in.l, &in_.l) == 0) return;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* s = nullptr;
    int rc = swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, rate_, &in.l, fmt, rate, 0, nullptr);
    if (rc >= 0) rc = swr_init(s);
    media::SwrPtr nuevo(s);
    if (rc < 0) throw FalloPaquete("remuestreo: " + media::av_error_text(rc));
    swr_ = std::move(nuevo);
    fmt_ = fmt;
    in_rate_ = rate;
    av_channel_layout_uninit(&in_.l);
    av_channel_layout_copy(&in_.l, &in.l);
  }

  int rate_;
  media::SwrPtr swr_;
  AVSampleFormat fmt_ = AV_SAMPLE_FMT_NONE;
  int in_rate_ = 0;
  media::ChannelLayout in_;
  std::vector<float> out_;
};

}  // namespace

int _escuchar_av(const std::string& path, double ss, double dur, int sr, const Trozos& put,
                 const core::CancelToken* cancel) {
  // A cancelled job gives up an open or read that hangs; that is the job's
  // cancellation, not a file that cannot be read.
  const auto cancelado = [&] { return cancel && cancel->cancelled(); };
  media::AvInput in;  // closed on every way out
  try {
    in = media::open_input(core::abspath(path), cancel);
  } catch (...) {
    if (cancelado()) throw Cancelado();
    throw;
  }

  const int idx = media::first_audio_stream(in.get());
  if (idx < 0) throw std::runtime_error("el archivo no tiene audio");
  AVStream* st = in->streams[idx];
  const double tb = av_q2d(st->time_base);

  if (ss > 1.0) {
    const auto ts = static_cast<int64_t>(std::max(0.0, ss - 1.0) / tb);
    const int rc = av_seek_frame(in.get(), idx, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) throw media::AvError("no se pudo buscar en el archivo: " + media::av_error_text(rc), rc);
  }

  media::CodecContextPtr ctx;
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!dec) throw std::runtime_error("no hay decodificador para el audio de este archivo");
  ctx.reset(avcodec_alloc_context3(dec));
  if (!ctx) throw std::bad_alloc();
  int rc = avcodec_parameters_to_context(ctx.get(), st->codecpar);
  if (rc < 0) throw media::AvError("no se pudo leer el audio: " + media::av_error_text(rc), rc);
  ctx->pkt_timebase = st->time_base;
  rc = avcodec_open2(ctx.get(), dec, nullptr);
  if (rc < 0) throw media::AvError("no se pudo leer el audio: " + media::av_error_text(rc), rc);

  Remuestreo rs(sr);
  const auto n_need = static_cast<int64_t>(dur * sr);
  int64_t got = 0;        // samples of the cut pieces, as counted for the stop
  int64_t entregado = 0;  // samples handed on (never more than n_need)
  media::NoNumeros no_numeros;

  // One frame: its time, the resampler's output, the cut of what lies before
  // ss. The timestamp is not handed to the resampler, so it never pads or
  // drops samples to follow gaps in the timestamps.
  auto tratar = [&](AVFrame* f) {
    std::optional<double> t;
    if (f->pts != AV_NOPTS_VALUE) t = static_cast<double>(f->pts) * tb;
    f->pts = AV_NOPTS_VALUE;
    no_numeros.limpiar(f);  // before the resampler, whose taps would spread them
    const std::vector<float>& pieza = rs.convertir(f, ctx.get());
    std::size_t desde = 0;
    if (t && *t < ss) {
      // pts x time base carries float error: a cut that is a whole number of
      // samples (a source at the output rate) must not come out one short, or
      // the fragment would start a sample early.
      const auto cut = static_cast<int64_t>((ss - *t) * sr + CUT_TOLERANCIA);
      desde = cut < static_cast<int64_t>(pieza.size()) ? static_cast<std::size_t>(cut) : pieza.size();
    }
    const auto len = static_cast<int64_t>(pieza.size() - desde);
    got += len;
    const int64_t cabe = std::min(len, n_need - entregado);
    if (cabe > 0) {
      put(pieza.data() + desde, static_cast<std::size_t>(cabe));
      entregado += cabe;
    }
  };

  // Decodes one packet (none: the decoder's tail) into frames; a failure
  // drops the whole packet.
  auto decodificar = [&](const AVPacket* pkt) {
    std::vector<media::FramePtr> marcos;
    int r = avcodec_send_packet(ctx.get(), pkt);
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF) throw FalloPaquete(media::av_error_text(r));
    for (;;) {
      media::FramePtr m(av_frame_alloc());
      if (!m) throw std::bad_alloc();
      r = avcodec_receive_frame(ctx.get(), m.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) throw FalloPaquete(media::av_error_text(r));
      marcos.push_back(std::move(m));
    }
    return marcos;
  };

  media::PacketPtr pkt(av_packet_alloc());
  if (!pkt) throw std::bad_alloc();
  bool fin = false;
  while (!fin && got < n_need) {
    if (cancelado()) throw Cancelado();
    const int r = av_read_frame(in.get(), pkt.get());
    if (r == AVERROR_EOF) {
      fin = true;  // the frames the decoder still holds come last
    } else if (r < 0) {
      if (cancelado()) throw Cancelado();
      throw media::AvError("no se pudo leer el archivo: " + media::av_error_text(r), r);
    } else if (pkt->stream_index != idx) {
      av_packet_unref(pkt.get());
      continue;
    }
    std::vector<media::FramePtr> marcos;
    try {
      marcos = decodificar(fin ? nullptr : pkt.get());
    } catch (const FalloPaquete&) {
      marcos.clear();
    }
    av_packet_unref(pkt.get());
    for (media::FramePtr& m : marcos) {
      try {
        tratar(m.get());
      } catch (const FalloPaquete&) {
        // A frame the resampler cannot take is lost like an undecodable packet.
      }
    }
  }
  return sr;
}

}  // namespace media
