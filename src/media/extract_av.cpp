// Analysis audio through the FFmpeg libraries: one packet and one frame at a
// time, written as it is produced, so memory stays flat for recordings of
// several hours. Damaged packets are skipped and counted; a write failure of
// the output (a full disk) is an error of the caller's, never a damaged packet.
//
// Three paths decode a file's sound with the libraries: this one, audio
// improvement's (audio/mejoras/decodificar_av.cpp) and the sound fragments
// (fragmento_av.cpp). They share no decoding loop on purpose: improvement
// averages recordings of more than eight tracks itself, takes the codec's
// layout and rate for frames that carry none and drains the decoder and the
// resampler however the read ends, and a fragment seeks, cuts by the frames'
// timestamps and never drains. One loop for all would move samples of the
// analysis audio, and with them the offsets and timelines built on it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include "core/paths.h"
#include "media/analysis_audio.h"
#include "media/av_input.h"
#include "media/av_owners.h"
#include "media/constants.h"
#include "media/no_numeros.h"
#include "media/sample_batches.h"

namespace media {

namespace {

// Failed packets in a row after which reading stops.
constexpr int kMaxFailedInARow = 200;

// Set-up problems: reported and turned into "no analysis audio".
struct SetupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Buffered raw output; every write error is thrown as std::system_error.
class RawWriter {
 public:
  explicit RawWriter(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
      throw SetupError("no se puede crear " + path + ": " + std::strerror(errno));
    buf_.reserve(kBuf);
  }
  ~RawWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  void put(const float* s, std::size_t count) {
    const char* p = reinterpret_cast<const char*>(s);
    std::size_t bytes = count * sizeof(float);
    while (bytes > 0) {
      std::size_t take = std::min(bytes, kBuf - buf_.size());
      buf_.insert(buf_.end(), p, p + take);
      p += take;
      bytes -= take;
      if (buf_.size() == kBuf) flush();
    }
    samples_ += static_cast<int64_t>(count);
  }
  void close() {
    flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail();
  }
  int64_t samples() const { return samples_; }

 private:
  static constexpr std::size_t kBuf = 1 << 18;
  void flush() {
    std::size_t off = 0;
    while (off < buf_.size()) {
      ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail();
      }
      off += static_cast<std::size_t>(w);
    }
    buf_.clear();
  }
  [[noreturn]] void fail() {
    throw std::system_error(errno, std::generic_category(),
                            "no se puede escribir el audio de análisis " + path_);
  }
  std::string path_;
  int fd_ = -1;
  std::vector<char> buf_;
  int64_t samples_ = 0;
};

// Mono float at SR, set up from the first frame it is given and set up anew
// (after draining) when the input format changes within the stream.
class Resampler {
 public:
  ~Resampler() { av_channel_layout_uninit(&layout_); }
  // Returns < 0 when the frame cannot be resampled.
  int feed(const AVFrame* f, RawWriter& out) {
    if (!swr_ || !same_input(f)) {
      if (swr_) drain(out);
      int rc = setup(f);
      if (rc < 0) return rc;
    }
    return convert(f->extended_data, f->nb_samples, out);
  }
  // Remaining samples; errors are of no consequence here.
  void drain(RawWriter& out) {
    if (swr_) convert(nullptr, 0, out);
  }

 private:
  bool same_input(const AVFrame* f) const {
    return f->format == fmt_ && f->sample_rate == rate_ &&
           av_channel_layout_compare(&f->ch_layout, &layout_) == 0;
  }
  int setup(const AVFrame* f) {
    swr_.reset();
    av_channel_layout_uninit(&layout_);
    int rc = f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels == 0
                 ? (av_channel_layout_default(&layout_, std::max(1, f->ch_layout.nb_channels)), 0)
                 : av_channel_layout_copy(&layout_, &f->ch_layout);
    if (rc < 0) return rc;
    fmt_ = f->format;
    rate_ = f->sample_rate;
    if (rate_ <= 0) return AVERROR(EINVAL);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* s = nullptr;
    rc = swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, SR, &layout_,
                             static_cast<AVSampleFormat>(fmt_), rate_, 0, nullptr);
    swr_.reset(s);
    if (rc < 0) return rc;
    rc = swr_init(swr_.get());
    if (rc < 0) swr_.reset();
    // Frames without a proper layout are compared by what was set up.
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_uninit(&layout_);
      av_channel_layout_copy(&layout_, &f->ch_layout);
    }
    return rc;
  }
  int convert(const uint8_t* const* in, int nb, RawWriter& out) {
    int cap = swr_get_out_samples(swr_.get(), nb);
    if (cap < 0) return cap;
    if (cap == 0) return 0;
    if (buf_.size() < static_cast<std::size_t>(cap)) buf_.resize(static_cast<std::size_t>(cap));
    uint8_t* o = reinterpret_cast<uint8_t*>(buf_.data());
    int got = swr_convert(swr_.get(), &o, cap, const_cast<const uint8_t**>(in), nb);
    if (got < 0) return got;
    out.put(buf_.data(), static_cast<std::size_t>(got));
    return 0;
  }

  SwrPtr swr_;
  AVChannelLayout layout_{};
  int fmt_ = -1;
  int rate_ = 0;
  std::vector<float> buf_;
};

using FrameUse = std::function<int(AVFrame*)>;

// Decodes one packet (nullptr drains the decoder) and hands every frame to
// `use` (resampling and writing it, or passing it on). False when decoding
// failed or `use` answered < 0, which ends the packet; write errors are
// thrown.
bool decode_packet(AVCodecContext* dec, const AVPacket* pkt, AVFrame* frame, const FrameUse& use) {
  int rc = avcodec_send_packet(dec, pkt);
  if (rc < 0 && rc != AVERROR_EOF) return false;
  for (;;) {
    rc = avcodec_receive_frame(dec, frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return false;
    rc = use(frame);
    av_frame_unref(frame);
    if (rc < 0) return false;
  }
}

// What reading a file's packets came to: damaged packets, and whether the
// demuxer reached the end (rather than failing).
struct ReadOutcome {
  int64_t bad = 0;
  bool at_end = false;
  int64_t no_numbers = 0;  // seconds with samples that were not numbers
};

// The packet loop: every packet of the audio stream decoded and its frames
// handed to `use`; damaged packets counted, and reading given up after more
// than kMaxFailedInARow of them in a row or when the demuxer fails.
ReadOutcome read_packets(AVFormatContext* ctx, int idx, AVCodecContext* dec, AVPacket* pkt,
                         AVFrame* frame, const FrameUse& given) {
  ReadOutcome r;
  // Before the resampler, whose taps would spread them.
  NoNumeros nn;
  const FrameUse use = [&](AVFrame* f) {
    nn.limpiar(f);
    return given(f);
  };
  int in_a_row = 0;
  for (;;) {
    const int rc = av_read_frame(ctx, pkt);
    if (rc == AVERROR_EOF) {
      r.at_end = true;
      break;
    }
    if (rc < 0) {  // the demuxer failed: keep what was decoded so far
      ++r.bad;
      break;
    }
    if (pkt->stream_index != idx) {
      av_packet_unref(pkt);
      continue;
    }
    bool ok = decode_packet(dec, pkt, frame, use);
    av_packet_unref(pkt);
    if (ok) {
      in_a_row = 0;
    } else {
      ++r.bad;
      if (++in_a_row > kMaxFailedInARow) break;
    }
  }
  if (r.at_end && !decode_packet(dec, nullptr, frame, use)) ++r.bad;
  r.no_numbers = nn.segundos();
  return r;
}

std::mutex g_stages_m;
std::optional<bool> g_stages;

// Recordings from this length on are read on two threads.
constexpr double kStagedFrom = 600.0;

bool staged_for(const AVFormatContext* ctx) {
  {
    std::lock_guard<std::mutex> g(g_stages_m);
    if (g_stages) return *g_stages;
  }
  return ctx->duration != AV_NOPTS_VALUE &&
         static_cast<double>(ctx->duration) / AV_TIME_BASE >= kStagedFrom;
}

// A frame the resampler refused: the rest of the packet goes unread and the
// packet counts as damaged, which the reading thread, running ahead, cannot
// know. The staged run is then given up and the file read again on one
// thread (never met with the decoders' own frames); so it is when there is
// no thread to be had.
struct Refused {};

// The packet loop on the caller's thread, the resampling and writing on a
// thread of their own, decoded samples passed along in batches. The
// resampler gets the very same frames in the same order as on one thread.
// Throws Refused (see above); failures are reported as a run on one thread
// would have met them first: a write failure before a later reading one.
ReadOutcome read_staged(AVFormatContext* ctx, int idx, AVCodecContext* dec, AVPacket* pkt,
                        AVFrame* frame, Resampler& rs, RawWriter& out) {
  BatchQueue q;
  std::exception_ptr write_failure;
  bool refused = false;
  std::thread writer;
  auto write_stage = [&] {
    try {
      FramePtr view(av_frame_alloc());
      if (!view) throw std::bad_alloc();
      std::vector<uint8_t*> planes;
      while (auto b = q.pop()) {
        for (const SampleBatch::Part& p : b->parts()) {
          b->show(p, view.get(), planes, false);
          if (p.planes.empty() || rs.feed(view.get(), out) < 0) {
            refused = true;
            q.abort();
            return;
          }
        }
        av_frame_unref(view.get());
        q.give_back(std::move(*b));
      }
      if (q.clean_end()) {
        rs.drain(out);
        out.close();
      }
    } catch (...) {
      write_failure = std::current_exception();
      q.abort();
    }
  };
  try {
    writer = std::thread(write_stage);
  } catch (const std::system_error&) {
    throw Refused{};  // no thread to be had: one will do
  }
  struct Stopped {};
  ReadOutcome r;
  std::exception_ptr read_failure;
  try {
    SampleBatch batch;
    r = read_packets(ctx, idx, dec, pkt, frame, [&](AVFrame* f) {
      if (!q.add_frame(batch, f)) throw Stopped{};
      return 0;
    });
    if (!batch.empty() && !q.push(std::move(batch))) throw Stopped{};
    q.end(true);
  } catch (const Stopped&) {
    q.end(false);
  } catch (...) {
    read_failure = std::current_exception();
    q.end(false);
  }
  writer.join();
  if (write_failure) std::rethrow_exception(write_failure);
  if (refused) throw Refused{};
  if (read_failure) std::rethrow_exception(read_failure);
  return r;
}

}  // namespace

void set_extract_stages_for_tests(std::optional<bool> staged) {
  std::lock_guard<std::mutex> g(g_stages_m);
  g_stages = staged;
}

std::optional<RawAudio> _extract_av(const std::string& path, const std::string& out_raw) {
  // At most twice: a staged read that had to be given up is done again on
  // one thread.
  for (bool may_stage = true;; may_stage = false) {
    std::optional<AvInput> in = open_input_or_report(path, "extract_audio");
    if (!in) return std::nullopt;
    AVFormatContext* ctx = in->get();
    int64_t written = 0;
    int64_t bad = 0;
    int64_t no_numbers = 0;
    try {
      const int idx = first_audio_stream(ctx);
      if (idx < 0) return std::nullopt;
      // Camera files are mostly picture: never read more of it than the demuxer must.
      for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (static_cast<int>(i) != idx) ctx->streams[i]->discard = AVDISCARD_ALL;

      AVStream* st = ctx->streams[idx];
      const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
      if (!codec)
        throw SetupError(std::string("no hay decodificador para ") +
                         avcodec_get_name(st->codecpar->codec_id));
      CodecContextPtr dec(avcodec_alloc_context3(codec));
      if (!dec) throw SetupError("sin memoria");
      int rc = avcodec_parameters_to_context(dec.get(), st->codecpar);
      if (rc < 0) throw SetupError(av_error_text(rc));
      dec->pkt_timebase = st->time_base;
      rc = avcodec_open2(dec.get(), codec, nullptr);
      if (rc < 0) throw SetupError(av_error_text(rc));
      PacketPtr pkt(av_packet_alloc());
      FramePtr frame(av_frame_alloc());
      if (!pkt || !frame) throw SetupError("sin memoria");

      Resampler rs;
      RawWriter out(out_raw);
      if (may_stage && staged_for(ctx)) {
        try {
          const ReadOutcome o = read_staged(ctx, idx, dec.get(), pkt.get(), frame.get(), rs, out);
          bad = o.bad;
          no_numbers = o.no_numbers;
        } catch (const Refused&) {
          continue;
        }
      } else {
        const ReadOutcome o = read_packets(ctx, idx, dec.get(), pkt.get(), frame.get(),
                                           [&](AVFrame* f) { return rs.feed(f, out); });
        bad = o.bad;
        no_numbers = o.no_numbers;
        rs.drain(out);
        out.close();
      }
      written = out.samples();
    } catch (const SetupError& e) {
      std::fprintf(stderr, "extract_audio: %s: %s\n", path.c_str(), e.what());
      return std::nullopt;
    } catch (const std::system_error&) {
      throw;  // cannot write the analysis audio: the caller must know
    } catch (const std::exception& e) {
      std::fprintf(stderr, "extract_audio: %s: %s\n", path.c_str(), e.what());
      return std::nullopt;
    }
    in.reset();
    if (written < SR) return std::nullopt;
    RawAudio ra(out_raw);
    ra.set_damaged(bad);
    ra.set_no_numbers(no_numbers);
    return ra;
  }
}

}  // namespace media
