#include "color/video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "color/av_util.h"
#include "color/cancelado.h"
#include "color/sonido.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "media/av_input.h"
#include "media/av_output.h"
#include "media/av_owners.h"
#include "media/no_numeros.h"

namespace color {

namespace {

// ---- which encoder ----------------------------------------------------------

std::mutex seam_m;
std::optional<std::vector<std::string>> seam_nombres;

bool disponible(const std::string& nombre) {
  {
    std::lock_guard<std::mutex> g(seam_m);
    if (seam_nombres) return std::find(seam_nombres->begin(), seam_nombres->end(), nombre) != seam_nombres->end();
  }
  return avcodec_find_encoder_by_name(nombre.c_str()) != nullptr;
}

// Largest time-base denominator the MPEG-4 Part 2 syntax can carry.
constexpr int kMaxDenMpeg4 = 65535;

// Graded frames between two looks at the cancel token (and progress reports).
constexpr int64_t kFramesPorChk = 25;

bool termina_en_mov(const std::string& dst) {
  if (dst.size() < 4) return false;
  std::string ext = dst.substr(dst.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".mov";
}

bool valida(AVRational q) { return q.num > 0 && q.den > 0; }

AVRational frecuencia(AVFormatContext* ic, AVStream* st) {
  if (valida(st->avg_frame_rate)) return st->avg_frame_rate;
  const AVRational g = av_guess_frame_rate(ic, st, nullptr);
  if (valida(g)) return g;
  return AVRational{25, 1};
}

// The encoder's time base: the source stream's, except where the encoder
// cannot carry its denominator (MPEG-4 Part 2: at most 65535), where one
// frame's duration (or the nearest fraction that fits) stands in.
AVRational base_codificador(const std::string& nombre, AVRational tb, AVRational fr) {
  if (nombre != "mpeg4" || tb.den <= kMaxDenMpeg4) return tb;
  AVRational q = av_inv_q(fr);
  if (valida(q) && q.den <= kMaxDenMpeg4 && q.num <= kMaxDenMpeg4) return q;
  int num = 0, den = 0;
  av_reduce(&num, &den, tb.num, tb.den, kMaxDenMpeg4);
  return valida(AVRational{num, den}) ? AVRational{num, den} : AVRational{1, kMaxDenMpeg4};
}

void opcion(void* obj, const char* clave, const std::string& valor, const std::string& que) {
  av::comprobar(av_opt_set(obj, clave, valor.c_str(), AV_OPT_SEARCH_CHILDREN), que + " (" + clave + ")");
}

// The encoder as the quality table sets it up, not yet opened.
av::CodecPtr preparar_codificador(const std::string& nombre, const AVCodecContext* dec, AVRational tb,
                                  AVRational fr, int64_t tasa, bool cabecera_global) {
  const AVCodec* codec = avcodec_find_encoder_by_name(nombre.c_str());
  if (!codec) throw std::runtime_error("no se encuentra el codificador de vídeo " + nombre);
  av::CodecPtr enc(avcodec_alloc_context3(codec));
  if (!enc) av::comprobar(AVERROR(ENOMEM), "avcodec_alloc_context3");
  enc->width = dec->width;
  enc->height = dec->height;
  enc->sample_aspect_ratio = dec->sample_aspect_ratio;
  enc->framerate = fr;
  enc->time_base = base_codificador(nombre, tb, fr);
  enc->thread_count = 0;  // as many as the machine has
  const std::string que = "no se pudo preparar el codificador " + nombre;
  if (nombre == "prores_ks") {
    opcion(enc->priv_data, "profile", "3", que);
    opcion(enc->priv_data, "vendor", "apl0", que);
    enc->pix_fmt = AV_PIX_FMT_YUV422P10LE;
  } else if (nombre == "libx264") {
    opcion(enc->priv_data, "crf", "14", que);
    opcion(enc->priv_data, "preset", "fast", que);
    opcion(enc->priv_data, "x264-params", "colorprim=bt709:transfer=bt709:colormatrix=bt709", que);
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
  } else {
    enc->bit_rate = tasa;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
  }
  // MP4 and MOV keep the encoder's set-up in the stream's header.
  if (cabecera_global) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return enc;
}

av::CodecPtr abrir_decodificador(const AVStream* st) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) av::comprobar(AVERROR_DECODER_NOT_FOUND, "no se puede leer la imagen de la película");
  av::CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec) av::comprobar(AVERROR(ENOMEM), "avcodec_alloc_context3");
  av::comprobar(avcodec_parameters_to_context(dec.get(), st->codecpar), "avcodec_parameters_to_context");
  dec->pkt_timebase = st->time_base;
  dec->thread_count = 0;
  dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  av::comprobar(avcodec_open2(dec.get(), codec, nullptr), "no se puede leer la imagen de la película");
  return dec;
}

// The copied sound's stream, or none when this container cannot carry the
// source's codec. Decided before the header: a muxer that refuses a stream
// only says so when the header is written, and then the whole copy fails.
AVStream* anadir_audio(AVFormatContext* oc, const AVStream* ain) {
  try {
    const AVCodecParameters* par = ain->codecpar;
    if (avformat_query_codec(oc->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) == 0) return nullptr;
    media::CodecParametersPtr copia(avcodec_parameters_alloc());
    if (!copia) return nullptr;
    if (avcodec_parameters_copy(copia.get(), par) < 0) return nullptr;
    // The source's codec tag only where this container reads it as the same
    // codec (or knows no tag of its own for it); else the muxer picks one.
    unsigned int tag = 0;
    if (oc->oformat->codec_tag && av_codec_get_id(oc->oformat->codec_tag, par->codec_tag) != par->codec_id &&
        av_codec_get_tag2(oc->oformat->codec_tag, par->codec_id, &tag))
      copia->codec_tag = 0;
    AVStream* aout = avformat_new_stream(oc, nullptr);
    if (!aout) return nullptr;
    av::comprobar(avcodec_parameters_copy(aout->codecpar, copia.get()), "audio");
    aout->time_base = ain->time_base;
    return aout;
  } catch (const Cancelado&) {
    throw;
  } catch (...) {
    return nullptr;
  }
}

// The film's first timestamp, in the time base of the stream that holds it,
// when it lies after 0 (a transport stream's 1.4 s, say); 0 otherwise, so
// files that start at 0 or before are written exactly as they were.
struct Inicio {
  int64_t ts = 0;
  AVRational tb{1, 1};
};

Inicio inicio(const AVStream* v, const AVStream* a) {
  Inicio out;
  bool hay = false;
  for (const AVStream* st : {v, a}) {
    if (!st || st->start_time == AV_NOPTS_VALUE) continue;
    if (!hay || av_compare_ts(st->start_time, st->time_base, out.ts, out.tb) < 0) out = {st->start_time, st->time_base};
    hay = true;
  }
  if (out.ts <= 0) out = {};
  return out;
}

// The start in a stream's time base: what its timestamps lose so the copy
// starts at 0, picture and sound keeping their places against each other.
int64_t desfase(const Inicio& i, AVRational tb) { return i.ts > 0 ? av_rescale_q(i.ts, i.tb, tb) : 0; }

void restar(AVPacket* p, int64_t d) {
  if (p->pts != AV_NOPTS_VALUE) p->pts -= d;
  if (p->dts != AV_NOPTS_VALUE) p->dts -= d;
}

// One filter of the graph, its options set through the option API (a file
// name never passes through the filter-description syntax).
AVFilterContext* filtro(AVFilterGraph* g, const char* tipo, const char* nombre,
                        const std::vector<std::pair<const char*, std::string>>& opciones) {
  const AVFilter* f = avfilter_get_by_name(tipo);
  if (!f) av::comprobar(AVERROR_FILTER_NOT_FOUND, tipo);
  AVFilterContext* c = avfilter_graph_alloc_filter(g, f, nombre);
  if (!c) av::comprobar(AVERROR(ENOMEM), tipo);
  for (const auto& [k, v] : opciones) opcion(c, k, v, tipo);
  av::comprobar(avfilter_init_str(c, nullptr), tipo);
  return c;
}

struct Grafo {
  media::FilterGraphPtr g;
  AVFilterContext* entrada = nullptr;
  AVFilterContext* salida = nullptr;
};

// buffer → scale (BT.709 in) → gbrp → lut3d → scale (BT.709 out) → format → buffersink
Grafo grafo(const AVCodecContext* dec, AVRational tb, const std::string& cube, AVPixelFormat destino) {
  Grafo out;
  out.g.reset(avfilter_graph_alloc());
  if (!out.g) av::comprobar(AVERROR(ENOMEM), "avfilter_graph_alloc");
  AVFilterGraph* g = out.g.get();

  const AVFilter* fb = avfilter_get_by_name("buffer");
  if (!fb) av::comprobar(AVERROR_FILTER_NOT_FOUND, "buffer");
  AVFilterContext* src = avfilter_graph_alloc_filter(g, fb, "entrada");
  if (!src) av::comprobar(AVERROR(ENOMEM), "buffer");
  AVBufferSrcParameters* par = av_buffersrc_parameters_alloc();
  if (!par) av::comprobar(AVERROR(ENOMEM), "buffer");
  par->format = dec->pix_fmt;
  par->width = dec->width;
  par->height = dec->height;
  par->time_base = tb;
  par->sample_aspect_ratio = dec->sample_aspect_ratio;
  const int rp = av_buffersrc_parameters_set(src, par);
  av_free(par);
  av::comprobar(rp, "buffer");
  av::comprobar(avfilter_init_str(src, nullptr), "buffer");

  const std::string flags = "accurate_rnd+full_chroma_int";
  AVFilterContext* cadena[] = {
      src,
      filtro(g, "scale", "a_rgb", {{"in_color_matrix", "bt709"}, {"flags", flags}}),
      filtro(g, "format", "gbrp", {{"pix_fmts", "gbrp"}}),
      filtro(g, "lut3d", "lut", {{"file", cube}, {"interp", "tetrahedral"}}),
      filtro(g, "scale", "de_rgb", {{"out_color_matrix", "bt709"}, {"flags", flags}}),
      filtro(g, "format", "destino", {{"pix_fmts", av_get_pix_fmt_name(destino)}}),
      filtro(g, "buffersink", "salida", {}),
  };
  for (std::size_t i = 0; i + 1 < std::size(cadena); ++i)
    av::comprobar(avfilter_link(cadena[i], 0, cadena[i + 1], 0), "avfilter_link");
  av::comprobar(avfilter_graph_config(g, nullptr), "no se pudo preparar el filtro de color");
  out.entrada = src;
  out.salida = cadena[std::size(cadena) - 1];
  return out;
}

media::AvInput abrir(const std::string& src, const core::CancelToken* cancel) {
  try {
    return media::open_input(core::abspath(src), cancel);
  } catch (...) {
    // An open given up for the cancel token is the cancellation itself.
    _chk(cancel);
    throw;
  }
}

// Everything from the output's creation to its finished, closed file under
// the temporary name. Any exception leaves the temporary to the caller.
void graduar(AVFormatContext* ic, const std::string& src, const std::string& cube, const core::AtomicFile& tmp,
             const std::string& dst, const std::string& nombre, const Progreso& p, const core::CancelToken* cancel,
             bool& sin_sonido, int64_t& no_numeros) {
  const int vi = av::primer_video(ic, src);
  AVStream* vin = ic->streams[vi];
  const int ai = media::first_audio_stream(ic);
  AVStream* ain = ai >= 0 ? ic->streams[ai] : nullptr;

  // The copy goes to the fresh temporary that AtomicFile created exclusively,
  // through a descriptor of our own.
  media::AvOutput salida(tmp.path(), termina_en_mov(dst) ? "mov" : "mp4", "no se pudo crear la copia", [&tmp] {
    const int fd = ::fcntl(tmp.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) av::comprobar(AVERROR(errno), "no se pudo crear la copia");
    return fd;
  });
  AVFormatContext* oc = salida.get();

  av::CodecPtr dec = abrir_decodificador(vin);
  if (dec->width <= 0 || dec->height <= 0 || dec->pix_fmt == AV_PIX_FMT_NONE)
    av::comprobar(AVERROR_INVALIDDATA, "no se puede leer la imagen de la película");
  const AVRational fr = frecuencia(ic, vin);
  const AVRational tb_in = vin->time_base;
  const int64_t tasa = _tasa_objetivo(vin->codecpar->bit_rate, ic->bit_rate);
  av::CodecPtr enc =
      preparar_codificador(nombre, dec.get(), tb_in, fr, tasa, (oc->oformat->flags & AVFMT_GLOBALHEADER) != 0);
  av::comprobar(avcodec_open2(enc.get(), enc->codec, nullptr), "no se pudo preparar el codificador " + nombre);
  AVStream* vout = avformat_new_stream(oc, nullptr);
  if (!vout) av::comprobar(AVERROR(ENOMEM), "avformat_new_stream");
  av::comprobar(avcodec_parameters_from_context(vout->codecpar, enc.get()), "avcodec_parameters_from_context");
  vout->time_base = tb_in;
  vout->avg_frame_rate = fr;
  vout->sample_aspect_ratio = enc->sample_aspect_ratio;
  // A phone's upright clip is stored on its side with a rotation to show it
  // by: the picture is graded as stored, so the rotation goes with it.
  size_t n_matriz = 0;
  if (const uint8_t* m = av_stream_get_side_data(vin, AV_PKT_DATA_DISPLAYMATRIX, &n_matriz)) {
    uint8_t* d = av_stream_new_side_data(vout, AV_PKT_DATA_DISPLAYMATRIX, n_matriz);
    if (!d) av::comprobar(AVERROR(ENOMEM), "avformat_new_stream");
    std::copy(m, m + n_matriz, d);
  }

  AVStream* aout = ain ? anadir_audio(oc, ain) : nullptr;
  // Sound this container cannot carry as it is (a camera's LPCM in an MP4)
  // is encoded again rather than lost.
  std::unique_ptr<SonidoAac> sonido;
  if (ain && !aout && disponible("aac")) {
    try {
      sonido = std::make_unique<SonidoAac>(ain, oc);
      aout = sonido->flujo();
    } catch (const Cancelado&) {
      throw;
    } catch (...) {
      sonido.reset();
    }
  }
  sin_sonido = ain && !aout;
  // Only the picture and the copied sound are read.
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (static_cast<int>(i) != vi && !(aout && static_cast<int>(i) == ai)) ic->streams[i]->discard = AVDISCARD_ALL;

  Grafo gr = grafo(dec.get(), tb_in, core::abspath(cube), enc->pix_fmt);

  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "movflags", "faststart", 0);
  const int rc_cab = avformat_write_header(oc, &opts);
  av_dict_free(&opts);
  av::comprobar(rc_cab, "no se pudo escribir la copia");
  // The muxer may have chosen time bases of its own: packets are rescaled to
  // what it chose, never to what was asked.

  // Timestamps count from the film's first one (a transport stream starts
  // at 1.4 s), for the copy and for the progress alike.
  const Inicio ini = inicio(vin, aout ? ain : nullptr);
  const int64_t desfase_v = desfase(ini, tb_in);
  const int64_t desfase_a = ain ? desfase(ini, ain->time_base) : 0;

  const double dur = (ic->duration == AV_NOPTS_VALUE || ic->duration <= 0)
                         ? 0.0
                         : static_cast<double>(ic->duration) / 1000000.0;

  av::PacketPtr pkt(av_packet_alloc());
  av::PacketPtr opkt(av_packet_alloc());
  av::FramePtr dfr(av_frame_alloc());
  av::FramePtr gfr(av_frame_alloc());
  if (!pkt || !opkt || !dfr || !gfr) av::comprobar(AVERROR(ENOMEM), "av_frame_alloc");

  auto codificar = [&](const AVFrame* f) {
    const int s = avcodec_send_frame(enc.get(), f);
    if (s < 0 && !(f == nullptr && s == AVERROR_EOF)) av::comprobar(s, "no se pudo codificar el vídeo");
    for (;;) {
      const int r = avcodec_receive_packet(enc.get(), opkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      av::comprobar(r, "no se pudo codificar el vídeo");
      av_packet_rescale_ts(opkt.get(), enc->time_base, vout->time_base);
      opkt->stream_index = vout->index;
      av::comprobar(av_interleaved_write_frame(oc, opkt.get()), "no se pudo escribir la copia");
    }
  };

  int64_t graduados = 0;
  int64_t ultimo_pts = AV_NOPTS_VALUE;
  // Takes the graded frames out of the graph. `ts`: the timestamp given to
  // the decoded frame last pushed (none when draining the graph at the end);
  // `propio`: whether that frame came with a timestamp of its own.
  auto recoger = [&](int64_t ts, bool propio) {
    for (;;) {
      const int r = av_buffersink_get_frame(gr.salida, gfr.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      av::comprobar(r, "no se pudo aplicar el color");
      const int64_t pts = ts != AV_NOPTS_VALUE ? ts : gfr->pts;
      if (pts != AV_NOPTS_VALUE) {
        int64_t e = av_rescale_q(pts, tb_in, enc->time_base);
        // An encoder refuses timestamps that do not grow; only a coarser
        // time base (or a source repeating one) can bring two together.
        if (ultimo_pts != AV_NOPTS_VALUE && e <= ultimo_pts) e = ultimo_pts + 1;
        ultimo_pts = e;
        gfr->pts = e;
      }
      // The source's key pictures are no orders for the encoder.
      gfr->pict_type = AV_PICTURE_TYPE_NONE;
      codificar(gfr.get());
      av_frame_unref(gfr.get());
      if (++graduados % kFramesPorChk == 0) {
        _chk(cancel);
        if (dur > 0.0 && propio && pts != AV_NOPTS_VALUE) {
          const double f = std::min(1.0, static_cast<double>(pts) * av_q2d(tb_in) / dur);
          p(f, "Aplicando el color al vídeo… " + std::to_string(static_cast<int>(100.0 * f)) + " %");
        }
      }
    }
  };

  // A bare stream (H.264 without a container, say) gives pictures without
  // any timestamp, which no MP4 or MOV can hold: they follow one another at
  // the frame rate, as players show them.
  const int64_t paso = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(fr), tb_in));
  int64_t ultimo_fuente = AV_NOPTS_VALUE;
  auto decodificar = [&](const AVPacket* pk) {
    const int s = avcodec_send_packet(dec.get(), pk);
    if (s < 0 && !(pk == nullptr && s == AVERROR_EOF)) av::comprobar(s, "no se puede leer la imagen de la película");
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), dfr.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      av::comprobar(r, "no se puede leer la imagen de la película");
      const bool propio = dfr->best_effort_timestamp != AV_NOPTS_VALUE;
      const int64_t ts = propio ? dfr->best_effort_timestamp - desfase_v
                                : (ultimo_fuente == AV_NOPTS_VALUE ? 0 : ultimo_fuente + paso);
      ultimo_fuente = ts;
      dfr->pts = ts;
      av::comprobar(av_buffersrc_add_frame_flags(gr.entrada, dfr.get(), 0), "no se pudo aplicar el color");
      av_frame_unref(dfr.get());
      recoger(ts, propio);
    }
  };

  for (;;) {
    const int r = av_read_frame(ic, pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      // A read given up for the cancel token is the cancellation itself.
      _chk(cancel);
      av::comprobar(r, "no se pudo leer la película");
    }
    if (pkt->stream_index == vi) {
      decodificar(pkt.get());
    } else if (sonido && pkt->stream_index == ai && pkt->size > 0) {
      restar(pkt.get(), desfase_a);
      sonido->paquete(pkt.get());
    } else if (aout && pkt->stream_index == ai && pkt->dts != AV_NOPTS_VALUE) {
      restar(pkt.get(), desfase_a);
      av_packet_rescale_ts(pkt.get(), ain->time_base, aout->time_base);
      pkt->stream_index = aout->index;
      pkt->pos = -1;
      av::comprobar(av_interleaved_write_frame(oc, pkt.get()), "no se pudo escribir la copia");
    }
    av_packet_unref(pkt.get());
  }
  decodificar(nullptr);
  if (sonido) {
    sonido->terminar();
    no_numeros = sonido->segundos_no_numeros();
  }
  // The graph holds nothing back, but its end is told all the same.
  av::comprobar(av_buffersrc_add_frame_flags(gr.entrada, nullptr, 0), "no se pudo aplicar el color");
  recoger(AV_NOPTS_VALUE, false);
  codificar(nullptr);

  av::comprobar(av_write_trailer(oc), "no se pudo escribir la copia");
  avio_flush(oc->pb);
  av::comprobar(oc->pb->error, "no se pudo escribir la copia");
  salida.close();
}

}  // namespace

std::pair<std::string, std::string> _codificador(const std::string& calidad) {
  if (calidad == "prores" && disponible("prores_ks")) return {"prores_ks", ".mov"};
  for (const char* n : {"libx264", "h264_videotoolbox", "h264_mf", "mpeg4"})
    if (disponible(n)) return {n, ".mp4"};
  throw std::runtime_error("este ordenador no tiene un codificador de vídeo disponible");
}

int64_t _tasa_objetivo(int64_t tasa_video, int64_t tasa_contenedor) {
  const int64_t base = tasa_video > 0 ? tasa_video : (tasa_contenedor > 0 ? tasa_contenedor : 20000000);
  return std::max(static_cast<int64_t>(1.3 * static_cast<double>(base)), int64_t{15000000});
}

std::string aplicar_a_video(const std::string& src, const std::string& cube, const std::string& dst,
                            const std::string& calidad, const Progreso& progreso, const core::CancelToken* cancel,
                            std::vector<std::string>* avisos) {
  const Progreso p = _progreso_o_nada(progreso);
  const std::string nombre = _codificador(calidad).first;
  media::AvInput in = abrir(src, cancel);
  // A fresh name of our own, created exclusively; only the final rename
  // replaces what stands at dst.
  core::AtomicFile tmp(dst, ".parcial");
  try {
    bool sin_sonido = false;
    int64_t no_numeros = 0;
    graduar(in.get(), src, cube, tmp, dst, nombre, p, cancel, sin_sonido, no_numeros);
    tmp.commit();
    if (sin_sonido && avisos) avisos->push_back(AVISO_SIN_SONIDO);
    if (no_numeros > 0 && avisos) avisos->push_back(media::aviso_no_numeros(no_numeros));
  } catch (...) {
    tmp.discard();
    throw;
  }
  return dst;
}

namespace video_testing {
void set_codificadores(std::optional<std::vector<std::string>> nombres) {
  std::lock_guard<std::mutex> g(seam_m);
  seam_nombres = std::move(nombres);
}
}  // namespace video_testing

}  // namespace color
