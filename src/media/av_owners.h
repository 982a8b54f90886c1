#pragma once
// Owners of the small FFmpeg objects that every reader and writer of media
// makes: each frees its object when it goes, whatever way the scope is left.
// What a failure is called stays with each user.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavfilter/avfilter.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace media {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
// A decoder's or encoder's context (avcodec_alloc_context3).
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct PacketFree {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
// A packet (av_packet_alloc).
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct FrameFree {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
// A frame (av_frame_alloc).
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

struct CodecParametersFree {
  void operator()(AVCodecParameters* p) const noexcept { avcodec_parameters_free(&p); }
};
// A stream's codec parameters of its own (avcodec_parameters_alloc).
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersFree>;

struct SwrFree {
  void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
// A sound resampler (swr_alloc_set_opts2).
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

struct AudioFifoFree {
  void operator()(AVAudioFifo* f) const noexcept { av_audio_fifo_free(f); }
};
// A queue of samples (av_audio_fifo_alloc).
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoFree>;

struct SwsFree {
  void operator()(SwsContext* s) const noexcept { sws_freeContext(s); }
};
// A picture scaler (sws_getContext).
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

struct FilterGraphFree {
  void operator()(AVFilterGraph* g) const noexcept { avfilter_graph_free(&g); }
};
// A filter graph (avfilter_graph_alloc).
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphFree>;

// A channel layout of its own: one copied in (av_channel_layout_copy) may
// hold memory, freed when it goes. It moves, never copies.
struct ChannelLayout {
  AVChannelLayout l{};
  ChannelLayout() = default;
  ChannelLayout(ChannelLayout&& o) noexcept : l(o.l) { o.l = AVChannelLayout{}; }
  ChannelLayout& operator=(ChannelLayout&&) = delete;
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
  ~ChannelLayout() { av_channel_layout_uninit(&l); }
};

}  // namespace media
