#pragma once
// Decoded sound on its way into an output file's encoder: resampled to the
// encoder's rate, layout and sample format into a FIFO, and encoded in whole
// encoder frames whose time is the running count of samples. The graded
// copies' AAC sound and the mastered film's sound are written this way.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <memory>
#include <string>

#include "media/av_owners.h"

namespace media {

class EncodeFifo {
 public:
  // The words a failure is reported with, AvError "<text>: <library text>":
  // `what` for setting up, `encode` for the encoder, `write` for the muxer.
  struct Texts {
    std::string what;
    std::string encode;
    std::string write;
  };

  // `enc` is open; its packets go to stream `out` of `oc` through the
  // muxer's interleaved write. `samples`: the time of the first encoded
  // frame, in samples of the encoder's rate. Neither is owned.
  EncodeFifo(AVFormatContext* oc, AVStream* out, AVCodecContext* enc, Texts texts, int64_t samples = 0);
  ~EncodeFifo();
  EncodeFifo(const EncodeFifo&) = delete;
  EncodeFifo& operator=(const EncodeFifo&) = delete;

  // Samples of one encoder frame (1024 for an encoder that takes any).
  int frame_size() const { return frame_size_; }
  void set_samples(int64_t samples) { samples_ = samples; }

  // A decoded frame resampled into the FIFO (none: the resampler's tail);
  // the resampler is made for the first frame's format and kept. Nothing is
  // encoded yet.
  void push(const AVFrame* in);
  // Encodes one whole encoder frame when the FIFO holds one.
  bool encode_frame();
  // The resampler's tail, every sample still in the FIFO (the last frame
  // short) and what the encoder still holds.
  void finish();

 private:
  // An empty frame of n samples in the encoder's format, layout and rate.
  FramePtr encoder_frame(int n) const;
  void encode_from_fifo(int n);
  void encode(const AVFrame* f);
  void check(int rc, const std::string& what) const;

  AVFormatContext* oc_;
  AVStream* out_;
  AVCodecContext* enc_;
  Texts texts_;
  int frame_size_;
  int64_t samples_;
  SwrPtr swr_;
  AudioFifoPtr fifo_;
  PacketPtr pkt_;
};

}  // namespace media
