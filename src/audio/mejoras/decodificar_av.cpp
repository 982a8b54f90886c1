// Library back end of decodificar: demux the first audio stream, decode, and
// resample every frame to packed float32 at the output rate and layout,
// appending each piece to the raw file at once so memory stays flat however
// long the recording.
// Not the media layer's analysis-audio loop: see media/extract_av.cpp for
// why the two (and the sound fragments) decode apart.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/decodificar.h"
#include "core/paths.h"
#include "media/av_input.h"
#include "media/av_owners.h"
#include "media/constants.h"
#include "media/no_numeros.h"

namespace mejoras {
namespace {

// A packet that could not be decoded or resampled: counted, then skipped.
struct FalloPaquete : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A layout the resampler can build a matrix for: a layout of unknown order
// becomes the default layout of its channel count.
void normalizar(const AVChannelLayout& in, int canales, AVChannelLayout* out) {
  av_channel_layout_uninit(out);
  if (in.nb_channels > 0 && in.order != AV_CHANNEL_ORDER_UNSPEC && av_channel_layout_check(&in)) {
    if (av_channel_layout_copy(out, &in) == 0) return;
  }
  av_channel_layout_default(out, canales > 0 ? canales : 2);
}

// Raw output file, appended through a buffer; every write failure is thrown.
class Salida {
 public:
  explicit Salida(const std::string& path) : path_(path) {
    // Work files sit in a folder beside the user's media, which others may
    // write to: a link planted at the name is never followed.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "no se pudo crear " + path);
    buf_.reserve(kBuf);
  }
  ~Salida() { if (fd_ >= 0) ::close(fd_); }
  void anadir(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    if (buf_.size() + n > kBuf) vaciar();
    if (n >= kBuf) escribir(c, n);
    else buf_.insert(buf_.end(), c, c + n);
  }
  void cerrar() {
    vaciar();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "no se pudo escribir " + path_);
  }

 private:
  static constexpr std::size_t kBuf = 1 << 20;
  void vaciar() {
    escribir(buf_.data(), buf_.size());
    buf_.clear();
  }
  void escribir(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "no se pudo escribir " + path_);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::vector<char> buf_;
};

// Resampler to packed float32 at a fixed output rate and layout. It is
// (re)built for the format, rate and layout of the frames that arrive, so a
// stream whose parameters change midway is still converted continuously.
class Remuestreo {
 public:
  Remuestreo(int rate, const AVChannelLayout& out) : rate_(rate) {
    if (av_channel_layout_copy(&out_.l, &out) < 0) throw std::bad_alloc();
  }

  // Builds the converter for input of this kind; errors are thrown.
  void preparar(AVSampleFormat fmt, int rate, const AVChannelLayout& layout, int canales) {
    media::ChannelLayout in;
    normalizar(layout, canales, &in.l);
    if (swr_ && fmt == in_fmt_ && rate == in_rate_ && av_channel_layout_compare(&in.l, &in_.l) == 0) return;
    SwrContext* s = nullptr;
    int rc = swr_alloc_set_opts2(&s, &out_.l, AV_SAMPLE_FMT_FLT, rate_, &in.l, fmt, rate, 0, nullptr);
    const int nin = in.l.nb_channels, nout = out_.l.nb_channels;
    if (rc >= 0 && nin > MAX_CANALES && nin != nout) {
      // More tracks than any named layout holds: a multitrack recorder's
      // independent microphones, often without a layout to remix from. Keep
      // the first tracks as they are; one output channel is their average.
      std::vector<double> m(static_cast<std::size_t>(nout) * nin, 0.0);
      for (int o = 0; o < nout; ++o)
        for (int i = 0; i < nin; ++i)
          m[static_cast<std::size_t>(o) * nin + i] = nout == 1 ? 1.0 / nin : (i == o ? 1.0 : 0.0);
      rc = swr_set_matrix(s, m.data(), nin);
    }
    if (rc >= 0) rc = swr_init(s);
    media::SwrPtr nuevo(s);
    if (rc < 0) throw media::AvError("no se pudo preparar el remuestreo: " + media::av_error_text(rc), rc);
    if (swr_) drenar();
    swr_ = std::move(nuevo);
    in_fmt_ = fmt;
    in_rate_ = rate;
    av_channel_layout_uninit(&in_.l);
    av_channel_layout_copy(&in_.l, &in.l);
  }

  // Converts one decoded frame and hands the samples to `put`.
  template <class Put>
  void convertir(const AVFrame* f, AVCodecContext* ctx, Put&& put) {
    const AVChannelLayout& lay = f->ch_layout.nb_channels > 0 ? f->ch_layout : ctx->ch_layout;
    preparar(static_cast<AVSampleFormat>(f->format), f->sample_rate > 0 ? f->sample_rate : ctx->sample_rate,
             lay, lay.nb_channels);
    const int cap = swr_get_out_samples(swr_.get(), f->nb_samples);
    if (cap < 0) throw FalloPaquete("remuestreo");
    asegurar(cap);
    uint8_t* out = buf_.data();
    int got = swr_convert(swr_.get(), &out, cap, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (got < 0) throw FalloPaquete("remuestreo");
    put(buf_.data(), got);
  }

  // The samples the converter still holds.
  template <class Put>
  void vaciar(Put&& put) {
    if (!swr_) return;
    for (int k = 0; k < 64; ++k) {
      const int cap = std::max(swr_get_out_samples(swr_.get(), 0), 4096);
      asegurar(cap);
      uint8_t* out = buf_.data();
      int got = swr_convert(swr_.get(), &out, cap, nullptr, 0);
      if (got <= 0) return;
      put(buf_.data(), got);
    }
  }

  void set_put(std::function<void(const uint8_t*, int)> p) { put_ = std::move(p); }

 private:
  void drenar() { if (put_) vaciar(put_); }
  void asegurar(int frames) {
    std::size_t need = static_cast<std::size_t>(frames) * static_cast<std::size_t>(out_.l.nb_channels) * 4;
    if (buf_.size() < need) buf_.resize(need);
  }
  int rate_;
  media::ChannelLayout out_;
  media::ChannelLayout in_;
  AVSampleFormat in_fmt_ = AV_SAMPLE_FMT_NONE;
  int in_rate_ = 0;
  media::SwrPtr swr_;
  std::vector<uint8_t> buf_;
  std::function<void(const uint8_t*, int)> put_;
};

}  // namespace

Decodificado _decodificar_av(const std::string& path, const std::string& raw_path, int rate,
                             int canales, const core::CancelToken* cancel, int64_t max_muestras) {
  // Closed on every way out; a read that hangs gives up on cancellation.
  media::AvInput in;
  try {
    in = media::open_input(core::abspath(path), cancel);
  } catch (const media::Cancelled&) {
    throw Cancelado();
  }

  const int idx = media::first_audio_stream(in.get());
  if (idx < 0) throw std::invalid_argument("el archivo no tiene audio");
  AVStream* st = in->streams[idx];

  media::CodecContextPtr ctx;
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  ctx.reset(avcodec_alloc_context3(dec));
  if (!ctx) throw std::bad_alloc();
  int rc = avcodec_parameters_to_context(ctx.get(), st->codecpar);
  if (rc < 0) throw media::AvError("no se pudo leer el audio: " + media::av_error_text(rc), rc);
  ctx->pkt_timebase = st->time_base;
  if (!dec) throw std::runtime_error("no se pudo leer el audio (no hay decodificador para este formato)");
  rc = avcodec_open2(ctx.get(), dec, nullptr);
  if (rc < 0) throw media::AvError("no se pudo leer el audio: " + media::av_error_text(rc), rc);

  const int src_rate = ctx->sample_rate > 0 ? ctx->sample_rate : RATE_DEFECTO;
  const int src_ch = ctx->ch_layout.nb_channels > 0 ? ctx->ch_layout.nb_channels : CANALES_DEFECTO;
  const int out_rate = rate > 0 ? rate : src_rate;
  const int out_ch = canales > 0 ? canales : std::min(src_ch, MAX_CANALES);

  // With as many output channels as the source has, each channel is kept as
  // it is: a multitrack recorder's tracks are independent microphones, not a
  // surround layout to be remixed into the named one.
  media::ChannelLayout out_layout;
  if (out_ch == src_ch) {
    normalizar(ctx->ch_layout, src_ch, &out_layout.l);
  } else if ((rc = av_channel_layout_from_string(&out_layout.l, _layout(out_ch))) < 0) {
    throw media::AvError("disposición de canales desconocida", rc);
  }

  double segundos = 0;
  if (in->duration != AV_NOPTS_VALUE && in->duration > 0)
    segundos = static_cast<double>(in->duration) / AV_TIME_BASE;
  else if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    segundos = static_cast<double>(st->duration) * av_q2d(st->time_base);
  // A stated length is only an estimate: uncompressed samples cannot last
  // longer than the file's bytes.
  const int bits = av_get_exact_bits_per_sample(st->codecpar->codec_id);
  const int64_t bytes = bits > 0 && segundos > 0 ? avio_size(in->pb) : -1;
  if (bytes > 0) segundos = std::min(segundos, static_cast<double>(bytes) * 8.0 / bits / src_ch / src_rate);
  _comprobar_espacio(raw_path, segundos, out_rate, out_ch);

  Remuestreo rs(out_rate, out_layout.l);
  if (ctx->sample_fmt != AV_SAMPLE_FMT_NONE)
    rs.preparar(ctx->sample_fmt, src_rate, ctx->ch_layout, src_ch);

  Salida raw(raw_path);
  int64_t n = 0;
  auto put = [&](const uint8_t* p, int frames) {
    n += frames;
    if (max_muestras > 0 && n > max_muestras / out_ch) throw std::invalid_argument(WAV_GRANDE);
    raw.anadir(p, static_cast<std::size_t>(frames) * static_cast<std::size_t>(out_ch) * 4);
  };
  media::NoNumeros no_numeros;
  rs.set_put(put);

  media::FramePtr frame(av_frame_alloc());
  auto recibir = [&]() {
    for (;;) {
      int r = avcodec_receive_frame(ctx.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) throw FalloPaquete(media::av_error_text(r));
      // Samples count as one continuous stream: timestamps neither insert
      // nor drop anything.
      frame->pts = AV_NOPTS_VALUE;
      if (frame->sample_rate <= 0) frame->sample_rate = ctx->sample_rate;
      no_numeros.limpiar(frame.get());
      rs.convertir(frame.get(), ctx.get(), put);
      av_frame_unref(frame.get());
    }
  };

  media::PacketPtr pkt(av_packet_alloc());
  int64_t i = 0;
  int fallos = 0;
  for (;;) {
    int r = av_read_frame(in.get(), pkt.get());
    if (r == AVERROR_EXIT) _chk(cancel);  // a read given up on cancellation
    if (r < 0) break;  // end of file or a read error: keep what was decoded
    if (pkt->stream_index != idx) {
      av_packet_unref(pkt.get());
      continue;
    }
    if (i % PAQUETES_POR_CHK == 0) {
      try {
        _chk(cancel);
      } catch (...) {
        av_packet_unref(pkt.get());
        throw;
      }
    }
    ++i;
    try {
      r = avcodec_send_packet(ctx.get(), pkt.get());
      av_packet_unref(pkt.get());
      if (r < 0 && r != AVERROR(EAGAIN)) throw FalloPaquete(media::av_error_text(r));
      recibir();
      fallos = 0;
    } catch (const FalloPaquete&) {
      av_frame_unref(frame.get());
      if (++fallos > MAX_FALLOS_SEGUIDOS) break;
    } catch (const media::AvError&) {
      // A resampler that cannot be built for a frame is a damaged packet too.
      av_frame_unref(frame.get());
      if (++fallos > MAX_FALLOS_SEGUIDOS) break;
    }
  }

  // Frames the decoder still holds, then the resampler's tail.
  try {
    if (avcodec_send_packet(ctx.get(), nullptr) >= 0) recibir();
  } catch (const FalloPaquete&) {
  } catch (const media::AvError&) {
  }
  try {
    rs.vaciar(put);
  } catch (const FalloPaquete&) {
  }
  raw.cerrar();
  return {out_rate, out_ch, n, no_numeros.segundos()};
}

}  // namespace mejoras
