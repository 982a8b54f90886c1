#include "sync/align/corrected_copy.h"
#include "media/media_info.h"
#include "media/no_numeros.h"
#include "media/sample_batches.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "core/reasons.h"
#include "core/subprocess.h"
#include "media/av_input.h"
#include "media/av_owners.h"
#include "media/tools.h"
#include "sync/align/constants.h"

namespace align {
namespace {

constexpr int64_t kDefaultRate = 48000;
constexpr double kCopyTimeLimit = 14400.0;  // seconds for one ffmpeg run
constexpr std::size_t kErrTail = 300;        // characters of ffmpeg's errors quoted
const char* const kPartialSuffix = core::PARTIAL_SUFFIX;
const char* const kBadOutput = "ruta de salida no válida";

void check_factor(double k) {
  if (!std::isfinite(k) || !(k > 0.0))
    throw std::invalid_argument("factor de reloj no válido");
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The copy must never land on the source: not under the same written name,
// nor through a link to it. (Its partial file is made fresh and exclusive
// beside dst: it can never be the source.)
void guard_paths(const std::string& abs_src, const std::string& abs_dst) {
  if (abs_dst == abs_src || same_file(abs_src, abs_dst)) throw std::runtime_error(kBadOutput);
}

std::atomic<int (*)(int)> g_sync_copy{&::fsync};

bool has_data(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

// The finished partial file's data onto the disk. A copy whose data cannot be
// shown to be on the disk is not a copy: its partial file goes and the
// failure is the copy's.
void sync_partial(core::AtomicFile& part) {
  // File systems that cannot sync a file (EINVAL, EROFS) have nothing to
  // flush; any other answer is a write that may not have happened.
  if (g_sync_copy.load()(part.fd()) != 0 && errno != EINVAL && errno != EROFS) {
    const int err = errno;
    part.discard();
    throw std::runtime_error(core::texto_del_sistema(err, "no se pudo guardar la copia corregida en el disco"));
  }
}

// Moves a finished, synced partial file onto dst; it is held until it is
// there (and removed when it cannot go).
void move_into_place(core::AtomicFile& part, const std::string& dst) {
  try {
    part.place(dst);
  } catch (const std::system_error& e) {
    throw std::runtime_error(core::texto_del_sistema(e.code().value(), "no se pudo mover la copia corregida a " + dst));
  }
}

// The finished partial file onto the disk, then onto dst: the final name
// never points at a file that a power cut could leave empty. With `aside`,
// it stays under its partial name, still held, for the caller.
AsideCopy finish(core::AtomicFile& part, const std::string& dst, bool aside, double applied) {
  sync_partial(part);
  if (aside) {
    AsideCopy a{part.path(), applied, nullptr};
    a.held = std::make_shared<core::AtomicFile>(std::move(part));
    return a;
  }
  move_into_place(part, dst);
  return AsideCopy{dst, applied, nullptr};
}

// Last n characters (code points) of UTF-8 text.
std::string tail_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = s.size();
  while (i > 0 && count < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return s.substr(i);
}

void check_cancel(const core::CancelToken* cancel) {
  if (cancel && cancel->cancelled()) throw media::Cancelled();
}

// ---- library back end -------------------------------------------------------

void av_check(int rc, const char* what) {
  if (rc < 0) throw media::AvError(std::string(what) + ": " + media::av_error_text(rc), rc);
}

// The channel layout `l` holds: a copy of `from`.
void set_layout(media::ChannelLayout& l, const AVChannelLayout& from) {
  av_channel_layout_uninit(&l.l);
  av_check(av_channel_layout_copy(&l.l, &from), "channel layout");
}

bool same_layout(const AVChannelLayout& a, const AVChannelLayout& b) {
  return av_channel_layout_compare(&a, &b) == 0;
}

std::atomic<bool> g_one_thread{false};

// Where the resampler puts what it makes: one frame each time, encoded at
// once (one thread), or the next place in a batch for the writing stage.
class Output {
 public:
  virtual ~Output() = default;
  // A buffer for up to `room` samples of the copy's format.
  virtual uint8_t* reserve(int room) = 0;
  // The resampler filled `got` samples of it.
  virtual void filled(int got) = 0;
};

// Streams the source's first audio stream through the resampler into the
// partial WAV file. Three stages, each run in this order for every frame:
// reading and decoding, resampling, encoding and writing. They run one after
// another on the caller's thread (run) or at the same time on three threads
// passing samples along (run_staged). The resampler and the encoder get the
// very same calls with the very same samples in the very same order either
// way, so the bytes written are the same. (The resampler is never restarted
// or split: what it makes of a stretch of samples depends on how its input
// was cut into calls.)
class AvCopy {
 public:
  // `disk_fd`: a descriptor of the partial file, used only to have what was
  // written go to the disk while the copy goes on (-1: not at all).
  AvCopy(AVFormatContext* in, std::string partial, double k, const core::CancelToken* cancel,
         int disk_fd = -1)
      : in_(in), partial_(std::move(partial)), cancel_(cancel), disk_fd_(disk_fd) {
    ai_ = media::first_audio_stream(in_);
    if (ai_ < 0) throw std::runtime_error("el archivo no tiene pista de audio");
    AVStream* ist = in_->streams[ai_];
    const AVCodec* dec = avcodec_find_decoder(ist->codecpar->codec_id);
    if (!dec) throw media::AvError("no decoder for the audio stream", AVERROR_DECODER_NOT_FOUND);
    dec_.reset(avcodec_alloc_context3(dec));
    if (!dec_) throw std::bad_alloc();
    av_check(avcodec_parameters_to_context(dec_.get(), ist->codecpar), "decoder parameters");
    dec_->pkt_timebase = ist->time_base;
    av_check(avcodec_open2(dec_.get(), dec, nullptr), "open decoder");

    rate_ = dec_->sample_rate > 0 ? dec_->sample_rate : kDefaultRate;
    r_int_ = corrected_rate(rate_, k);
    if (r_int_ < 1) throw std::invalid_argument("factor de reloj no válido");

    const char* fmt_name = av_get_sample_fmt_name(dec_->sample_fmt);
    const bool is_float = (fmt_name && std::strstr(fmt_name, "flt")) ||
                          (dec->name && std::strstr(dec->name, "f32"));
    codec_ = is_float ? "pcm_f32le" : "pcm_s24le";
    out_fmt_ = is_float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S32;
  }

  double applied() const { return static_cast<double>(r_int_) / static_cast<double>(rate_); }
  int64_t rate() const { return rate_; }

  void run() {
    FrameOutput out(*this);
    decode_all([&](AVFrame* f) { resample(f, out); });
    flush_resampler(out);
    finish_output();
  }

  // The same work on three threads. A failure is reported as the one a run
  // on one thread would have met first: every stage hands on what it made
  // before it failed and the later stages still process it, so a failure
  // downstream (a full disk while writing frame n) comes before one upstream
  // (a damaged packet after frame n). A cancellation stops everything at
  // once.
  void run_staged() {
    media::BatchQueue to_resample, to_write;
    std::exception_ptr resample_failure, write_failure;
    auto write_stage = [&] {
      try {
        media::FramePtr f(av_frame_alloc());
        if (!f) throw std::bad_alloc();
        std::vector<uint8_t*> planes;
        while (auto b = to_write.pop()) {
          for (const media::SampleBatch::Part& p : b->parts()) {
            b->show(p, f.get(), planes, true);
            encode(f.get());
            av_frame_unref(f.get());
          }
          to_write.give_back(std::move(*b));
        }
        if (to_write.clean_end()) finish_output();
      } catch (...) {
        write_failure = std::current_exception();
        to_write.abort();
        to_resample.abort();
      }
    };
    auto resample_stage = [&] {
      BatchOutput out(*this, to_write);
      try {
        media::FramePtr f(av_frame_alloc());
        if (!f) throw std::bad_alloc();
        std::vector<uint8_t*> planes;
        while (auto b = to_resample.pop()) {
          for (const media::SampleBatch::Part& p : b->parts()) {
            b->show(p, f.get(), planes, false);
            if (p.planes.empty()) {
              // Never met in practice: such a frame cannot pass the check.
              check_input(f.get());
              throw media::AvError("frame without samples", AVERROR(EINVAL));
            }
            resample(f.get(), out);
            if (out.full() && !to_write.push(out.take())) return;
          }
          av_frame_unref(f.get());
          to_resample.give_back(std::move(*b));
        }
        const bool clean = to_resample.clean_end();
        if (clean) flush_resampler(out);
        while (!out.empty())
          if (!to_write.push(out.take())) return;
        to_write.end(clean);
      } catch (...) {
        resample_failure = std::current_exception();
        while (!out.empty())
          if (!to_write.push(out.take())) break;
        to_write.end(false);
        to_resample.abort();
      }
    };
    std::thread writer, resampler;
    try {
      writer = std::thread(write_stage);
      resampler = std::thread(resample_stage);
    } catch (const std::system_error&) {
      // No threads to be had: the same work on this one.
      to_resample.abort();
      to_write.abort();
      if (writer.joinable()) writer.join();
      run();
      return;
    }

    std::exception_ptr read_failure;
    struct Stopped {};
    try {
      media::SampleBatch batch;
      decode_all([&](AVFrame* f) {
        if (!to_resample.add_frame(batch, f)) throw Stopped{};
      });
      if (!batch.empty() && !to_resample.push(std::move(batch))) throw Stopped{};
      to_resample.end(true);
    } catch (const Stopped&) {
      to_resample.end(false);
    } catch (const media::Cancelled&) {
      read_failure = std::current_exception();
      to_resample.abort();
      to_write.abort();
    } catch (...) {
      read_failure = std::current_exception();
      to_resample.end(false);
    }
    resampler.join();
    writer.join();
    if (write_failure) std::rethrow_exception(write_failure);
    if (resample_failure) std::rethrow_exception(resample_failure);
    if (read_failure) std::rethrow_exception(read_failure);
  }

  // Closes (and frees) the output; on the success path a failing close (the
  // last buffered bytes not reaching the disk) is an error.
  void close_output(bool check) {
    if (!oc_) return;
    int rc = 0;
    if (oc_->pb) rc = avio_closep(&oc_->pb);
    avformat_free_context(oc_);
    oc_ = nullptr;
    if (check) av_check(rc, "write");
  }

  ~AvCopy() { close_output(false); }

 private:
  // One frame per resampler call, encoded at once.
  class FrameOutput final : public Output {
   public:
    explicit FrameOutput(AvCopy& c) : c_(c) {}
    uint8_t* reserve(int room) override {
      f_.reset(av_frame_alloc());
      if (!f_) throw std::bad_alloc();
      f_->format = c_.out_fmt_;
      f_->sample_rate = static_cast<int>(c_.rate_);
      av_check(av_channel_layout_copy(&f_->ch_layout, &c_.layout_.l), "channel layout");
      f_->nb_samples = room;
      av_check(av_frame_get_buffer(f_.get(), 0), "frame buffer");
      return f_->data[0];
    }
    void filled(int got) override {
      if (got > 0) {
        f_->nb_samples = got;
        c_.encode(f_.get());
      }
      f_.reset();
    }

   private:
    AvCopy& c_;
    media::FramePtr f_;
  };

  // The resampler's calls one after another in batches for the writing stage.
  class BatchOutput final : public Output {
   public:
    BatchOutput(const AvCopy& c, media::BatchQueue& q) : c_(c), q_(q) {}
    uint8_t* reserve(int room) override {
      // The output's channels are known once the first frame was read, which
      // was before anything reached this stage.
      if (bytes_ == 0)
        bytes_ = static_cast<std::size_t>(av_get_bytes_per_sample(c_.out_fmt_)) *
                 static_cast<std::size_t>(std::max(1, c_.layout_.l.nb_channels));
      const std::size_t bytes = static_cast<std::size_t>(room) * bytes_;
      auto at = b_.place(bytes);
      if (!at) {
        ready_.push_back(std::move(b_));
        b_ = q_.empty_batch();
        at = b_.place(bytes);
      }
      at_ = *at;
      return b_.at(at_);
    }
    void filled(int got) override {
      if (got <= 0) {
        b_.unplace(at_);
        return;
      }
      b_.unplace(at_ + static_cast<std::size_t>(got) * bytes_);
      media::SampleBatch::Part p;
      p.nb_samples = got;
      p.format = c_.out_fmt_;
      p.sample_rate = static_cast<int>(c_.rate_);
      p.planes.push_back(at_);
      b_.add_part(std::move(p), c_.layout_.l);
    }
    bool full() const { return !ready_.empty() || b_.full(); }
    bool empty() const { return ready_.empty() && b_.empty(); }
    // The oldest batch with something in it.
    media::SampleBatch take() {
      if (!ready_.empty()) {
        media::SampleBatch b = std::move(ready_.front());
        ready_.pop_front();
        return b;
      }
      media::SampleBatch b = std::move(b_);
      b_ = q_.empty_batch();
      return b;
    }

   private:
    const AvCopy& c_;
    media::BatchQueue& q_;
    std::size_t bytes_ = 0;
    media::SampleBatch b_;
    std::deque<media::SampleBatch> ready_;
    std::size_t at_ = 0;
  };

  // First stage: every frame of the audio stream, in order. The output is
  // opened (its header written) at the first frame, or at the end when the
  // stream gave none.
  void decode_all(const std::function<void(AVFrame*)>& out) {
    media::PacketPtr pkt(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!pkt || !frame_) throw std::bad_alloc();
    int rc;
    while ((rc = av_read_frame(in_, pkt.get())) >= 0) {
      if (pkt->stream_index != ai_) {
        av_packet_unref(pkt.get());
        continue;
      }
      check_cancel(cancel_);
      rc = avcodec_send_packet(dec_.get(), pkt.get());
      av_packet_unref(pkt.get());
      av_check(rc, "decode");
      drain_decoder(out);
    }
    if (rc != AVERROR_EOF) av_check(rc, "read");
    av_check(avcodec_send_packet(dec_.get(), nullptr), "decode");
    drain_decoder(out);
    check_cancel(cancel_);
    if (!oc_) open_output(nullptr);  // no audio decoded: an empty copy
  }

  void drain_decoder(const std::function<void(AVFrame*)>& out) {
    for (;;) {
      int rc = avcodec_receive_frame(dec_.get(), frame_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      av_check(rc, "decode");
      if (!oc_) open_output(frame_.get());
      // Before the resampler, whose taps would spread them.
      no_numeros_.limpiar(frame_.get());
      out(frame_.get());
      av_frame_unref(frame_.get());
    }
  }

  // Second stage: the resampler, which the clock correction is. The first
  // frame sets it up; a later one in another format or with other channels
  // is an error.
  void check_input(AVFrame* in) {
    in->pts = AV_NOPTS_VALUE;
    in->sample_rate = static_cast<int>(r_int_);
    if (!swr_) {
      setup_resampler(static_cast<AVSampleFormat>(in->format), in->ch_layout);
    } else if (in->format != in_fmt_ || !same_layout(in->ch_layout, in_layout_.l)) {
      throw media::AvError("the audio format changes inside the file", AVERROR_INPUT_CHANGED);
    }
  }

  void resample(AVFrame* in, Output& out) {
    check_input(in);
    const int room = swr_get_out_samples(swr_.get(), in->nb_samples);
    av_check(room, "resample");
    convert(const_cast<const uint8_t**>(in->extended_data), in->nb_samples, room, out);
  }

  // Last stage's end: the encoder's last packets, the trailer, the close.
  void finish_output() {
    encode(nullptr);
    av_check(av_write_trailer(oc_), "write");
    close_output(true);
  }

  // The copy keeps the source's channels exactly: the decoder's layout, or the
  // first frame's when the decoder reports none, whatever its order or count.
  // A source that gives only a channel count (a plain PCM WAV has no channel
  // mask) gets the usual layout for that count, "stereo" for two, as the
  // ffmpeg program does; the header would otherwise say "unknown" (mask 0).
  void open_output(const AVFrame* first) {
    if (dec_->ch_layout.nb_channels > 0) {
      set_layout(layout_, dec_->ch_layout);
    } else if (first && first->ch_layout.nb_channels > 0) {
      set_layout(layout_, first->ch_layout);
    } else {
      AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      set_layout(layout_, stereo);
    }
    if (layout_.l.order == AV_CHANNEL_ORDER_UNSPEC) {
      AVChannelLayout usual{};
      av_channel_layout_default(&usual, layout_.l.nb_channels);
      set_layout(layout_, usual);
      av_channel_layout_uninit(&usual);
    }

    av_check(avformat_alloc_output_context2(&oc_, nullptr, "wav", partial_.c_str()),
             "create output");
    AVStream* st = avformat_new_stream(oc_, nullptr);
    if (!st) throw std::bad_alloc();
    const AVCodec* enc = avcodec_find_encoder_by_name(codec_);
    if (!enc) throw media::AvError(std::string("no encoder ") + codec_, AVERROR_ENCODER_NOT_FOUND);
    enc_.reset(avcodec_alloc_context3(enc));
    if (!enc_) throw std::bad_alloc();
    enc_->sample_fmt = out_fmt_;
    enc_->sample_rate = static_cast<int>(rate_);
    av_check(av_channel_layout_copy(&enc_->ch_layout, &layout_.l), "channel layout");
    enc_->time_base = AVRational{1, static_cast<int>(rate_)};
    av_check(avcodec_open2(enc_.get(), enc, nullptr), "open encoder");
    av_check(avcodec_parameters_from_context(st->codecpar, enc_.get()), "stream parameters");
    st->time_base = enc_->time_base;

    AVDictionary* io = nullptr;
    av_dict_set(&io, "protocol_whitelist", "file", 0);
    int rc = avio_open2(&oc_->pb, partial_.c_str(), AVIO_FLAG_WRITE, nullptr, &io);
    av_dict_free(&io);
    av_check(rc, "open output");
    // A RIFF header cannot describe more than 4 GiB; long multi-track copies
    // switch to RF64 when they get there.
    AVDictionary* mux = nullptr;
    av_dict_set(&mux, "rf64", "auto", 0);
    rc = avformat_write_header(oc_, &mux);
    av_dict_free(&mux);
    av_check(rc, "write header");
    stream_ = st;
  }

  void setup_resampler(AVSampleFormat fmt, const AVChannelLayout& layout) {
    in_fmt_ = fmt;
    set_layout(in_layout_, layout);
    // Channels that come without a layout are the output's, one for one:
    // naming them changes no sample.
    AVChannelLayout* from = &in_layout_.l;
    if (from->order == AV_CHANNEL_ORDER_UNSPEC && from->nb_channels == layout_.l.nb_channels)
      from = &layout_.l;
    SwrContext* s = nullptr;
    // The input rate is the relabelled one: the samples are unchanged and only
    // their timing is redefined, which is the whole clock correction.
    av_check(swr_alloc_set_opts2(&s, &layout_.l, out_fmt_, static_cast<int>(rate_), from,
                                 in_fmt_, static_cast<int>(r_int_), 0, nullptr),
             "resampler");
    swr_.reset(s);
    av_check(swr_init(swr_.get()), "resampler");
  }

  void flush_resampler(Output& out) {
    if (!swr_) return;
    for (;;) {
      const int room = std::max(swr_get_out_samples(swr_.get(), 0), 4096);
      if (convert(nullptr, 0, room, out) == 0) return;
    }
  }

  int convert(const uint8_t** data, int count, int room, Output& out) {
    if (room <= 0) room = 1;
    uint8_t* dst[1] = {out.reserve(room)};
    const int got = swr_convert(swr_.get(), dst, room, data, count);
    av_check(got, "resample");
    out.filled(got);
    return got;
  }

  void encode(AVFrame* f) {
    if (f) {
      f->pts = next_pts_;
      next_pts_ += f->nb_samples;
    }
    av_check(avcodec_send_frame(enc_.get(), f), "encode");
    media::PacketPtr pkt(av_packet_alloc());
    if (!pkt) throw std::bad_alloc();
    for (;;) {
      int rc = avcodec_receive_packet(enc_.get(), pkt.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      av_check(rc, "encode");
      pkt->stream_index = stream_->index;
      av_packet_rescale_ts(pkt.get(), enc_->time_base, stream_->time_base);
      av_check(av_interleaved_write_frame(oc_, pkt.get()), "write");
      write_behind();
    }
  }

  // A copy of hours is gigabytes, which the kernel would otherwise keep in
  // memory until the final sync and only then write, while nothing else
  // happens. What is written is sent to the disk as the copy goes on; the
  // sync before the rename still waits for all of it. Advisory: a failure
  // here changes nothing.
  void write_behind() {
    if (disk_fd_ < 0 || !oc_ || !oc_->pb) return;
    // Bytes still in the output's buffer have not reached the file yet.
    const int64_t in_file = avio_tell(oc_->pb) - (oc_->pb->buf_ptr - oc_->pb->buffer);
    if (in_file - written_back_ < kWriteBehind) return;
    ::sync_file_range(disk_fd_, written_back_, in_file - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = in_file;
  }

  static constexpr int64_t kWriteBehind = int64_t{16} << 20;

  AVFormatContext* in_;
  std::string partial_;
  const core::CancelToken* cancel_;
  int disk_fd_ = -1;
  int64_t written_back_ = 0;
  int ai_ = -1;
  media::CodecContextPtr dec_;
  media::CodecContextPtr enc_;
  media::FramePtr frame_;
  media::NoNumeros no_numeros_;
  media::SwrPtr swr_;
  AVFormatContext* oc_ = nullptr;
  AVStream* stream_ = nullptr;
  media::ChannelLayout layout_;
  media::ChannelLayout in_layout_;
  AVSampleFormat in_fmt_ = AV_SAMPLE_FMT_NONE;
  AVSampleFormat out_fmt_ = AV_SAMPLE_FMT_NONE;
  const char* codec_ = "pcm_s24le";
  int64_t rate_ = kDefaultRate;
  int64_t r_int_ = kDefaultRate;
  int64_t next_pts_ = 0;
};

// ---- program back end -------------------------------------------------------

struct ProbedStream {
  int64_t rate = kDefaultRate;
  std::string codec = "pcm_s24le";
};

ProbedStream parse_probe(const std::string& out) {
  core::json doc;
  try {
    doc = core::json::parse(out.empty() ? std::string("{}") : out);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("ffprobe devolvió una respuesta ilegible: ") + e.what());
  }
  core::json rec = core::json::object();
  if (doc.is_object()) {
    auto it = doc.find("streams");
    if (it != doc.end() && it->is_array() && !it->empty()) rec = (*it)[0];
  }
  ProbedStream ps;
  if (!rec.is_object()) return ps;
  auto sr = rec.find("sample_rate");
  if (sr != rec.end()) {
    if (sr->is_string()) {
      const std::string t = sr->get<std::string>();
      if (!t.empty()) {
        std::size_t used = 0;
        long long v = 0;
        try {
          v = std::stoll(t, &used, 10);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != t.size())
          throw std::runtime_error("ffprobe dio una frecuencia de muestreo ilegible: " + t);
        ps.rate = v;
      }
    } else if (sr->is_number_integer()) {
      ps.rate = sr->get<int64_t>();
    }
  }
  auto cn = rec.find("codec_name");
  if (cn != rec.end() && cn->is_string() &&
      cn->get<std::string>().find("f32") != std::string::npos)
    ps.codec = "pcm_f32le";
  return ps;
}

}  // namespace

void set_copy_sync_for_tests(int (*sync)(int fd)) { g_sync_copy.store(sync ? sync : &::fsync); }

void set_copy_on_one_thread_for_tests(bool one) { g_one_thread.store(one); }

int64_t corrected_rate(int64_t rate, double k) {
  return static_cast<int64_t>(core::round_half_even(static_cast<double>(rate) * k));
}

std::string corrected_filter(int64_t r_int, int64_t rate) {
  return media::filtro_no_numeros() + ",asetrate=" + std::to_string(r_int) + ",aresample=" + std::to_string(rate) +
         ":filter_size=64:phase_shift=10";
}

std::vector<std::string> corrected_probe_argv(const std::string& ffprobe,
                                              const std::string& src_arg) {
  std::vector<std::string> a = {ffprobe, "-v", "error"};
  for (auto& o : media::program_input_options()) a.push_back(o);
  for (const char* s : {"-select_streams", "a:0", "-show_entries",
                        "stream=sample_rate,codec_name,bits_per_raw_sample,bits_per_sample",
                        "-of", "json"})
    a.emplace_back(s);
  a.push_back(src_arg);
  return a;
}

std::vector<std::string> corrected_ffmpeg_argv(const std::string& ffmpeg,
                                               const std::string& src_arg,
                                               const std::string& partial_arg, int64_t r_int,
                                               int64_t rate, const std::string& codec) {
  std::vector<std::string> a = {ffmpeg, "-nostdin", "-v", "error", "-y"};
  for (auto& o : media::program_input_options()) a.push_back(o);
  for (const std::string& s :
       {std::string("-i"), src_arg, std::string("-map"), std::string("0:a:0"),
        std::string("-vn"), std::string("-af"), corrected_filter(r_int, rate),
        std::string("-c:a"), codec, std::string("-rf64"), std::string("auto"),
        std::string("-map_metadata"), std::string("-1"),
        // The partial file's name ends in ".parcial": the format is named.
        std::string("-f"), std::string("wav"), partial_arg})
    a.push_back(s);
  return a;
}

namespace {

AsideCopy write_av(const std::string& src, const std::string& dst, double k,
                   const core::CancelToken* cancel, const FactorKnown& on_factor, bool aside) {
  const std::string abs_src = core::abspath(src);
  const std::string abs_dst = core::abspath(dst);
  guard_paths(abs_src, abs_dst);
  check_factor(k);
  check_cancel(cancel);

  // The partial file is our own, made under a fresh name beside the copy:
  // nothing planted there (a stale file, a link) is ever opened or removed.
  core::AtomicFile part(abs_dst, kPartialSuffix, 0666);
  const std::string partial = part.path();
  media::AvInput in = media::open_input(abs_src, cancel);  // read only; a hung read ends on cancel
  double applied = 0.0;
  try {
    AvCopy copy(in.get(), partial, k, cancel, part.fd());
    if (on_factor) on_factor(CopyStart{copy.applied(), copy.rate(), partial});
    if (g_one_thread.load())
      copy.run();
    else
      copy.run_staged();
    applied = copy.applied();
  } catch (...) {
    part.discard();
    throw;
  }
  in.reset();
  // Held until it is in place (or handed over aside, still held): a writer
  // starting in this folder meanwhile must not take it for a dead one's.
  return finish(part, abs_dst, aside, applied);
}

AsideCopy write_cli(const std::string& ffmpeg, const std::string& ffprobe, const std::string& src,
                    const std::string& dst, double k, const core::CancelToken* cancel,
                    const FactorKnown& on_factor, bool aside) {
  const std::string abs_src = core::abspath(src);
  const std::string abs_dst = core::abspath(dst);
  guard_paths(abs_src, abs_dst);
  check_factor(k);
  check_cancel(cancel);

  core::ProcOptions popt;
  popt.cancel = cancel;
  popt.timeout_s = media::PROBE_TIMEOUT_S;  // a hung ffprobe must not hold the job forever
  const auto probe = core::run_process(corrected_probe_argv(ffprobe, media::program_path_arg(abs_src)), popt);
  if (probe.cancelled) throw media::Cancelled();
  if (probe.start_failed) throw std::runtime_error("no se pudo iniciar ffprobe: " + ffprobe);
  if (probe.timed_out) throw std::runtime_error("ffprobe no respondió a tiempo");
  const ProbedStream ps = parse_probe(probe.out);
  const int64_t r_int = corrected_rate(ps.rate, k);
  if (ps.rate < 1 || r_int < 1)
    throw std::runtime_error("ffmpeg no pudo crear la copia corregida: frecuencia de muestreo " +
                             std::to_string(ps.rate) + " no válida");
  // ffmpeg writes into a partial file we made (fresh name, exclusive), never
  // into whatever stood beside the copy before.
  core::AtomicFile part(abs_dst, kPartialSuffix, 0666);
  const std::string partial = part.path();
  if (on_factor)
    on_factor(CopyStart{static_cast<double>(r_int) / static_cast<double>(ps.rate), ps.rate, partial});
  core::ProcOptions fopt;
  fopt.cancel = cancel;
  fopt.timeout_s = kCopyTimeLimit;
  const auto run = core::run_process(
      corrected_ffmpeg_argv(ffmpeg, media::program_path_arg(abs_src), media::program_path_arg(partial), r_int,
                            ps.rate, ps.codec),
      fopt);
  if (run.cancelled) {
    part.discard();
    throw media::Cancelled();
  }
  if (run.timed_out) {
    part.discard();
    throw std::runtime_error("ffmpeg tardó demasiado en crear la copia corregida");
  }
  if (run.start_failed) {
    part.discard();
    throw std::runtime_error("no se pudo iniciar ffmpeg: " + ffmpeg);
  }
  if (run.exit_code != 0 || !has_data(partial)) {
    part.discard();
    throw std::runtime_error("ffmpeg no pudo crear la copia corregida: " +
                             tail_chars(run.err, kErrTail));
  }
  return finish(part, abs_dst, aside, static_cast<double>(r_int) / static_cast<double>(ps.rate));
}

}  // namespace

double _write_corrected_av(const std::string& src, const std::string& dst, double k,
                           const core::CancelToken* cancel, const FactorKnown& on_factor) {
  return write_av(src, dst, k, cancel, on_factor, false).applied;
}

double _write_corrected_cli(const std::string& ffmpeg, const std::string& ffprobe,
                            const std::string& src, const std::string& dst, double k,
                            const core::CancelToken* cancel, const FactorKnown& on_factor) {
  return write_cli(ffmpeg, ffprobe, src, dst, k, cancel, on_factor, false).applied;
}

void put_in_place(const AsideCopy& aside, const std::string& dst) {
  if (!aside.held) throw std::runtime_error(core::texto_del_sistema(ENOENT, "no se pudo mover la copia corregida a " + dst));
  move_into_place(*aside.held, dst);
}


namespace {

AsideCopy write_either(const std::optional<std::string>& ffmpeg,
                       const std::optional<std::string>& ffprobe, const std::string& src,
                       const std::string& dst, double k, const core::CancelToken* cancel,
                       const FactorKnown& on_factor, bool aside) {
  if (media::HAVE_AV()) return write_av(src, dst, k, cancel, on_factor, aside);
  if (!ffmpeg || ffmpeg->empty() || !ffprobe || ffprobe->empty())
    throw std::runtime_error("faltan ffmpeg o ffprobe para crear la copia corregida");
  return write_cli(*ffmpeg, *ffprobe, src, dst, k, cancel, on_factor, aside);
}

}  // namespace

double write_corrected(const std::optional<std::string>& ffmpeg,
                       const std::optional<std::string>& ffprobe, const std::string& src,
                       const std::string& dst, double k, const core::CancelToken* cancel,
                       const FactorKnown& on_factor) {
  return write_either(ffmpeg, ffprobe, src, dst, k, cancel, on_factor, false).applied;
}

AsideCopy write_corrected_aside(const std::optional<std::string>& ffmpeg,
                                const std::optional<std::string>& ffprobe, const std::string& src,
                                const std::string& dst, double k, const core::CancelToken* cancel,
                                const FactorKnown& on_factor) {
  return write_either(ffmpeg, ffprobe, src, dst, k, cancel, on_factor, true);
}

}  // namespace align
