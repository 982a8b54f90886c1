/*
 * Writes the WAV and video files used as test media, and hashes whole files or just their video
 * packets. WAV files are built in memory; video goes through the FFmpeg libraries, or through the
 * ffmpeg program when HAVE_AV() is false. The WAV writer and the library path compare their result
 * with the file already in place and replace it only if the bytes differ. The library path has a
 * fixed order: open the encoders, write the header, encode and flush the pictures, then the sound,
 * write the trailer, close, compare and commit.
 */
#include "diagnostics/medios_prueba.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "diagnostics/escena.h"
#include "media/av_input.h"
#include "media/av_owners.h"
#include "media/tools.h"

namespace autoprueba {

namespace {

// Low byte first, as WAV requires, whatever the machine's own order: 0x1234 gives 34 12.
void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Whether a regular file (never a link) stands at `path` holding exactly the
// bytes that `read(buf, n)` hands out until it returns 0. Writing the same
// media again would only change its time, and with it the signature that a
// corrected copy made from it was noted with: that copy would be made again.
bool same_bytes(const std::string& path, off_t size, const std::function<std::size_t(char*, std::size_t)>& read) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a named
  // pipe; the S_ISREG test then turns away whatever is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // A different size settles the answer before any content is read.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
  std::vector<char> a(1 << 20), b(1 << 20);
  while (same) {
    const std::size_t n = read(b.data(), b.size());
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until the block is full, the file
    // ends or an error comes. In the last two cases got stays below n and the comparison fails.
    while (got < n) {
      const ssize_t r = ::read(fd, a.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    same = got == n && std::memcmp(a.data(), b.data(), n) == 0;
    // The source is used up and each block matched; with the sizes equal as well, same stays true.
    if (n == 0) break;
  }
  ::close(fd);
  return same;
}

bool same_as_bytes(const std::string& path, const std::string& bytes) {
  // Lives outside the lambda because it must carry the position from one call to the next. Once
  // all is handed out n is 0, which ends the comparison.
  std::size_t at = 0;
  return same_bytes(path, static_cast<off_t>(bytes.size()), [&](char* out, std::size_t cap) {
    const std::size_t n = std::min(cap, bytes.size() - at);
    std::memcpy(out, bytes.data() + at, n);
    at += n;
    return n;
  });
}

bool same_as_file(const std::string& path, const std::string& other) {
  std::ifstream f(other, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(other, ec);
  if (!f || ec) return false;
  return same_bytes(path, static_cast<off_t>(size), [&](char* out, std::size_t cap) {
    // The last read comes up short and sets the stream's end flag, but gcount still tells how many
    // bytes arrived; the next call then gives 0.
    f.read(out, static_cast<std::streamsize>(cap));
    return static_cast<std::size_t>(f.gcount());
  });
}

// Shared by the float and double versions of _write_wav. The input is mono; with two channels each
// sample is written twice.
template <typename T>
void write_wav_impl(const std::string& path, std::span<const T> x, int channels) {
  if (channels != 1 && channels != 2) throw std::invalid_argument("channels must be 1 or 2");
  // Two bytes per sample and channel: one second in stereo is 48000 * 2 * 2 = 192000 bytes.
  const uint64_t data = static_cast<uint64_t>(x.size()) * channels * 2;
  // The size field stores 36 + data in 32 bits, so the check must come before the casts below.
  if (data > 0xffffffffULL - 36) throw std::length_error("WAV demasiado largo");
  std::string b;
  b.reserve(44 + data);
  b += "RIFF";
  put32(b, static_cast<uint32_t>(36 + data));
  b += "WAVEfmt ";
  put32(b, 16);
  put16(b, 1);
  put16(b, static_cast<uint16_t>(channels));
  put32(b, FS);
  put32(b, static_cast<uint32_t>(FS * channels * 2));
  put16(b, static_cast<uint16_t>(channels * 2));
  put16(b, 16);
  b += "data";
  put32(b, static_cast<uint32_t>(data));
  for (T v : x) {
    uint16_t s = static_cast<uint16_t>(_s16(static_cast<double>(v)));
    for (int c = 0; c < channels; ++c) put16(b, s);
  }
  if (same_as_bytes(path, b)) return;  // kept as it is, time included
  core::write_file_atomic(path, b, ".part");
}

[[noreturn]] void av_fail(const std::string& what, int code) {
  throw media::AvError(what + ": " + media::av_error_text(code), code);
}

// Frees the muxer on each way out, exceptions included. The file is closed before its context is
// freed; after a normal close pb is already null and only the context is left.
struct Output {
  AVFormatContext* oc = nullptr;
  ~Output() {
    if (oc) {
      if (oc->pb) avio_closep(&oc->pb);
      avformat_free_context(oc);
    }
  }
};

// Sends one frame (or the flush) and writes every packet the encoder returns.
void encode(AVCodecContext* enc, AVStream* st, AVFormatContext* oc, AVFrame* fr, AVPacket* pkt) {
  // A null frame starts the flush: the encoder then hands out what it still holds and ends with
  // AVERROR_EOF.
  int r = avcodec_send_frame(enc, fr);
  if (r < 0) av_fail("avcodec_send_frame", r);
  for (;;) {
    r = avcodec_receive_packet(enc, pkt);
    // EAGAIN means the encoder wants another frame first, so neither code is a failure.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) av_fail("avcodec_receive_packet", r);
    // Every picture lasts one frame; without a duration the MP4/MOV muxer
    // gives the last frame none and its edit list then hides that frame.
    if (pkt->duration == 0 && enc->codec_type == AVMEDIA_TYPE_VIDEO) pkt->duration = 1;
    // The muxer may choose its own time base when the header is written, so stamps are converted
    // from the encoder's. If the stream counts in 1/12800 s, one picture at 25 fps becomes 512.
    av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
    pkt->stream_index = st->index;
    r = av_interleaved_write_frame(oc, pkt);
    if (r < 0) av_fail("av_interleaved_write_frame", r);
  }
}

void write_video_av(const std::string& path, std::span<const float> x, int fps,
                    const std::string& acodec) {
  // Like "-v error" on the program path: the encoders' notes (AAC's "Qavg")
  // are no errors and do not belong on the console.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  const std::string abs = core::abspath(path);
  // Written under a fresh name of our own beside the file (never through
  // anything planted there), renamed when complete; dropped on any failure.
  core::AtomicFile part(abs, ".part", 0666);
  Output out;
  // The container follows the final name's extension.
  int r = avformat_alloc_output_context2(&out.oc, nullptr, nullptr, abs.c_str());
  if (r < 0 || !out.oc) av_fail("avformat_alloc_output_context2", r < 0 ? r : AVERROR(EINVAL));

  const AVCodec* vc = avcodec_find_encoder_by_name("mpeg4");
  if (!vc) throw std::runtime_error("codificador desconocido: mpeg4");
  const AVCodec* ac = avcodec_find_encoder_by_name(acodec.c_str());
  if (!ac) throw std::runtime_error("codificador desconocido: " + acodec);
  // Some containers keep the codec setup in the file header instead of in the stream. The encoder
  // has to know this before it is opened, so the flag is set ahead of each avcodec_open2.
  const bool global = (out.oc->oformat->flags & AVFMT_GLOBALHEADER) != 0;

  media::CodecContextPtr ve(avcodec_alloc_context3(vc));
  ve->width = 96;
  ve->height = 64;
  ve->pix_fmt = AV_PIX_FMT_YUV420P;
  ve->time_base = AVRational{1, fps};
  ve->framerate = AVRational{fps, 1};
  if (global) ve->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((r = avcodec_open2(ve.get(), vc, nullptr)) < 0) av_fail("avcodec_open2 mpeg4", r);
  AVStream* vs = avformat_new_stream(out.oc, nullptr);
  if (!vs) throw std::bad_alloc();
  vs->time_base = ve->time_base;
  avcodec_parameters_from_context(vs->codecpar, ve.get());

  const bool is_aac = acodec == "aac";
  media::CodecContextPtr ae(avcodec_alloc_context3(ac));
  ae->sample_rate = FS;
  ae->time_base = AVRational{1, FS};
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  av_channel_layout_copy(&ae->ch_layout, &stereo);
  if (is_aac) ae->bit_rate = 192000;
  // The encoder's preferred sample form: planar float for AAC, interleaved
  // 16 bits for PCM.
  ae->sample_fmt = ac->sample_fmts ? ac->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  if (global) ae->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((r = avcodec_open2(ae.get(), ac, nullptr)) < 0) av_fail("avcodec_open2 " + acodec, r);
  AVStream* as = avformat_new_stream(out.oc, nullptr);
  if (!as) throw std::bad_alloc();
  as->time_base = ae->time_base;
  avcodec_parameters_from_context(as->codecpar, ae.get());

  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  // The "file:" prefix keeps a colon in the path from being read as a protocol name.
  r = avio_open2(&out.oc->pb, ("file:" + part.path()).c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) av_fail("avio_open2", r);
  if ((r = avformat_write_header(out.oc, nullptr)) < 0) av_fail("avformat_write_header", r);

  media::PacketPtr pkt(av_packet_alloc());
  // Picture: flat grey frames climbing 0, 3, 6 ... 252 and starting again.
  const int64_t nframes = static_cast<int64_t>(static_cast<double>(x.size()) / FS * fps);
  {
    const media::SwsPtr swsg(sws_getContext(96, 64, AV_PIX_FMT_RGB24, 96, 64, AV_PIX_FMT_YUV420P,
                                            SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!swsg) throw std::runtime_error("sws_getContext");
    SwsContext* sws = swsg.get();
    std::vector<uint8_t> img(64 * 96 * 3, 0);
    media::FramePtr fr(av_frame_alloc());
    fr->format = AV_PIX_FMT_YUV420P;
    fr->width = 96;
    fr->height = 64;
    if ((r = av_frame_get_buffer(fr.get(), 0)) < 0) av_fail("av_frame_get_buffer", r);
    for (int64_t i = 0; i < nframes; ++i) {
      std::fill(img.begin(), img.end(), static_cast<uint8_t>((3 * i) % 255));
      // The encoder may still hold a reference to the last picture's buffer; this gives the frame
      // a new one in that case, so the old picture is not overwritten.
      if ((r = av_frame_make_writable(fr.get())) < 0) av_fail("av_frame_make_writable", r);
      const uint8_t* src[1] = {img.data()};
      int stride[1] = {96 * 3};
      sws_scale(sws, src, stride, 0, 64, fr->data, fr->linesize);
      fr->pts = i;
      encode(ve.get(), vs, out.oc, fr.get(), pkt.get());
    }
    // Flushes the pictures the encoder still holds, before the sound is begun.
    encode(ve.get(), vs, out.oc, nullptr, pkt.get());
  }
  // Sound: blocks of at most 1024 samples, timestamp = first sample's index.
  {
    const std::size_t n = x.size();
    const bool planar_float = ae->sample_fmt == AV_SAMPLE_FMT_FLTP;
    const bool s16 = ae->sample_fmt == AV_SAMPLE_FMT_S16 || ae->sample_fmt == AV_SAMPLE_FMT_S16P;
    if (!planar_float && !s16) throw std::runtime_error("forma de muestras no admitida: " + acodec);
    // An AAC frame is 1024 samples per channel, and only the last one may be shorter, so the
    // blocks start at multiples of 1024.
    for (std::size_t s = 0; s < n; s += 1024) {
      const int cnt = static_cast<int>(std::min<std::size_t>(1024, n - s));
      media::FramePtr fr(av_frame_alloc());
      fr->format = ae->sample_fmt;
      fr->nb_samples = cnt;
      av_channel_layout_copy(&fr->ch_layout, &stereo);
      fr->sample_rate = FS;
      if ((r = av_frame_get_buffer(fr.get(), 0)) < 0) av_fail("av_frame_get_buffer", r);
      for (int j = 0; j < cnt; ++j) {
        const float v = x[s + j];
        // The same mono sample goes to left and right. Planar forms have one buffer per channel;
        // the interleaved form puts sample j at 2j and 2j + 1 of a single buffer.
        if (planar_float) {
          reinterpret_cast<float*>(fr->data[0])[j] = v;
          reinterpret_cast<float*>(fr->data[1])[j] = v;
        } else if (ae->sample_fmt == AV_SAMPLE_FMT_S16P) {
          reinterpret_cast<int16_t*>(fr->data[0])[j] = _s16(v);
          reinterpret_cast<int16_t*>(fr->data[1])[j] = _s16(v);
        } else {
          int16_t* d = reinterpret_cast<int16_t*>(fr->data[0]);
          d[2 * j] = _s16(v);
          d[2 * j + 1] = _s16(v);
        }
      }
      fr->pts = static_cast<int64_t>(s);
      encode(ae.get(), as, out.oc, fr.get(), pkt.get());
    }
    encode(ae.get(), as, out.oc, nullptr, pkt.get());
  }
  // The trailer needs the file still open, and closing flushes the last bytes. Both must succeed
  // before the result is compared or committed.
  if ((r = av_write_trailer(out.oc)) < 0) av_fail("av_write_trailer", r);
  if ((r = avio_closep(&out.oc->pb)) < 0) av_fail("avio_close", r);
  if (same_as_file(abs, part.path())) return;  // kept as it is, time included; the partial goes
  part.commit();
}

// Does the same work with the ffmpeg program: the sound goes to a temporary stereo WAV beside the
// target and is joined to a generated test picture. Here the target is written directly and
// replaced each time.
void write_video_program(const std::string& path, std::span<const float> x, int fps,
                         const std::string& acodec) {
  const std::string tmp_wav = path + ".wav";
  _write_wav(tmp_wav, x, 2);
  auto ffmpeg = media::find_tool("ffmpeg");
  if (!ffmpeg) throw std::runtime_error("no se encuentra el programa ffmpeg");
  std::vector<std::string> argv = {*ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=96x64:rate=" + std::to_string(fps)};
  for (auto& o : media::program_input_options()) argv.push_back(o);
  // The test picture has no end of its own, so -shortest lets the sound set the length. An acodec
  // other than "aac" is written as 16-bit PCM.
  argv.insert(argv.end(), {"-i", media::program_path_arg(tmp_wav), "-shortest", "-c:v", "mpeg4",
                           "-c:a", acodec == "aac" ? "aac" : "pcm_s16le",
                           media::program_path_arg(path)});
  auto res = core::run_process(argv);
  if (res.start_failed || res.exit_code != 0)
    throw std::runtime_error("ffmpeg terminó con estado " + std::to_string(res.exit_code) + ": " +
                             res.out + res.err);
  std::remove(tmp_wav.c_str());
}

std::string sha_file(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), p);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Reads 1 MiB at a time, so memory use does not depend on the file's size.
  std::vector<unsigned char> buf(1048576);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the read error is saved first.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), p);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return core::hex_lower(md, len);
}

}  // namespace

int16_t _s16(double v) {
  // clamp leaves NaN as it is, and converting NaN to an integer is undefined, so it is handled
  // first.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -1.0, 1.0);
  // Drops the fraction towards zero: 0.5 gives 16383 and -0.5 gives -16383. Full scale is 32767 on
  // both sides, so -32768 never occurs.
  return static_cast<int16_t>(std::trunc(v * 32767.0));
}

void _write_wav(const std::string& path, std::span<const float> x, int channels) {
  write_wav_impl(path, x, channels);
}
void _write_wav(const std::string& path, std::span<const double> x, int channels) {
  write_wav_impl(path, x, channels);
}

void _write_video(const std::string& path, std::span<const float> x, int fps,
                  const std::string& acodec) {
  if (media::HAVE_AV())
    write_video_av(path, x, fps, acodec);
  else
    write_video_program(path, x, fps, acodec);
}

std::string _sha(const std::string& p) { return sha_file(p); }

// Hashes the compressed packets of the first video stream, in file order and without timestamps.
// Two files with the same encoded pictures therefore match even if their sound differs. Gives
// nothing when the libraries are not available, and throws when there is no video stream.
std::optional<std::string> _vhash(const std::string& f) {
  if (!media::HAVE_AV()) return std::nullopt;
  media::AvInput in = media::open_input(core::abspath(f));
  int idx = -1;
  for (unsigned i = 0; i < in->nb_streams; ++i)
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      idx = static_cast<int>(i);
      break;
    }
  if (idx < 0) throw std::runtime_error("sin pista de vídeo: " + f);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  media::PacketPtr pkt(av_packet_alloc());
  for (;;) {
    int r = av_read_frame(in.get(), pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) av_fail("av_read_frame", r);
    if (pkt->stream_index == idx && pkt->size > 0)
      EVP_DigestUpdate(ctx.get(), pkt->data, static_cast<std::size_t>(pkt->size));
    // Each packet is released before the next read, including those of other streams that were not
    // hashed.
    av_packet_unref(pkt.get());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return core::hex_lower(md, len);
}

}  // namespace autoprueba

namespace pruebas {
std::string _sha(const std::string& p) { return autoprueba::_sha(p); }
}  // namespace pruebas
