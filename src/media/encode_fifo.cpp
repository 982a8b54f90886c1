/*
 * Turns decoded audio frames of whatever size into the fixed-size frames an encoder takes, and
 * hands the resulting packets to the muxer. Frames pushed in pass through the resampler into the
 * FIFO; nothing leaves it until the caller asks for a frame, so pushes and encodes can be
 * interleaved with other streams. The running sample count stamps each frame taken out. Finishing
 * flushes resampler, FIFO and encoder in that order, since each stage feeds the next.
 */
#include "media/encode_fifo.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <memory>
#include <utility>

#include "media/av_input.h"

namespace media {

EncodeFifo::EncodeFifo(AVFormatContext* oc, AVStream* out, AVCodecContext* enc, Texts texts, int64_t samples)
    : oc_(oc), out_(out), enc_(enc), texts_(std::move(texts)),
      frame_size_(enc->frame_size > 0 ? enc->frame_size : 1024), samples_(samples) {}

EncodeFifo::~EncodeFifo() = default;

void EncodeFifo::check(int rc, const std::string& what) const {
  if (rc < 0) throw AvError(what + ": " + av_error_text(rc), rc);
}

void EncodeFifo::push(const AVFrame* in) {
  // Made with the first sound, so that making this can never fail after the
  // caller has added its stream.
  if (!fifo_ && in) {
    fifo_.reset(av_audio_fifo_alloc(enc_->sample_fmt, enc_->ch_layout.nb_channels, std::max(frame_size_, 1)));
    if (!fifo_) check(AVERROR(ENOMEM), texts_.what);
  }
  if (!swr_) {
    if (!in) return;
    AVChannelLayout entrada{};
    // An unspecified layout carries only a channel count, so the default for that count stands in:
    // 2 channels become stereo.
    if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&entrada, in->ch_layout.nb_channels);
    else
      check(av_channel_layout_copy(&entrada, &in->ch_layout), texts_.what);
    SwrContext* s = nullptr;
    const int rc = swr_alloc_set_opts2(&s, &enc_->ch_layout, enc_->sample_fmt, enc_->sample_rate, &entrada,
                                       static_cast<AVSampleFormat>(in->format), in->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&entrada);
    // Owned before rc is checked, so a throw leaks neither the context nor the layout released
    // above.
    swr_.reset(s);
    check(rc, texts_.what);
    check(swr_init(swr_.get()), texts_.what);
  }
  const int n_in = in ? in->nb_samples : 0;
  // An upper bound that includes samples the resampler still holds; swr_convert returns the real
  // count.
  const int cap = swr_get_out_samples(swr_.get(), n_in);
  if (cap <= 0) return;
  FramePtr out = encoder_frame(cap);
  const int got =
      swr_convert(swr_.get(), out->data, cap, in ? const_cast<const uint8_t**>(in->extended_data) : nullptr, n_in);
  check(got, texts_.what);
  if (got > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out->data), got) < got)
    check(AVERROR(ENOMEM), texts_.what);
}

bool EncodeFifo::encode_frame() {
  if (!fifo_ || av_audio_fifo_size(fifo_.get()) < frame_size_) return false;
  encode_from_fifo(frame_size_);
  return true;
}

void EncodeFifo::finish() {
  if (swr_) push(nullptr);
  while (encode_frame()) {
  }
  // With 2500 samples queued and frames of 1024, the loop takes two and this encodes the last 452.
  if (const int rest = fifo_ ? av_audio_fifo_size(fifo_.get()) : 0; rest > 0) encode_from_fifo(rest);
  encode(nullptr);
}

FramePtr EncodeFifo::encoder_frame(int n) const {
  FramePtr f(av_frame_alloc());
  if (!f) check(AVERROR(ENOMEM), texts_.what);
  f->format = enc_->sample_fmt;
  check(av_channel_layout_copy(&f->ch_layout, &enc_->ch_layout), texts_.what);
  f->sample_rate = enc_->sample_rate;
  f->nb_samples = n;
  check(av_frame_get_buffer(f.get(), 0), texts_.what);
  return f;
}

void EncodeFifo::encode_from_fifo(int n) {
  FramePtr f = encoder_frame(n);
  if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f->data), n) < n) check(AVERROR_BUG, texts_.what);
  // The time is a count of samples, so the encoder's time base must be one over its sample rate.
  f->pts = samples_;
  samples_ += n;
  encode(f.get());
}

void EncodeFifo::encode(const AVFrame* f) {
  if (!pkt_) pkt_.reset(av_packet_alloc());
  if (!pkt_) check(AVERROR(ENOMEM), texts_.what);
  // A null frame starts the encoder's draining, after which it accepts no more frames.
  check(avcodec_send_frame(enc_, f), texts_.encode);
  for (;;) {
    const int r = avcodec_receive_packet(enc_, pkt_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    check(r, texts_.encode);
    av_packet_rescale_ts(pkt_.get(), enc_->time_base, out_->time_base);
    pkt_->stream_index = out_->index;
    // The muxer takes over the packet's reference and leaves it blank, so one packet serves every
    // round.
    check(av_interleaved_write_frame(oc_, pkt_.get()), texts_.write);
  }
}

}  // namespace media
