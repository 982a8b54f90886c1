#pragma once
// FFmpeg glue shared by the colour tools' readers and writers: pictures cross
// into and out of the libraries as packed 8-bit RGB ("rgb24").
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <memory>
#include <string>

#include "color/tipos.h"
#include "media/av_owners.h"

namespace color::av {

using FramePtr = media::FramePtr;
using PacketPtr = media::PacketPtr;
using CodecPtr = media::CodecContextPtr;

// Throws media::AvError "<what>: <library text>" when rc is negative.
void comprobar(int rc, const std::string& what);

// A new frame of the given size and pixel format with its own buffer.
FramePtr nuevo_frame(int w, int h, AVPixelFormat fmt);

// One pass of the video scaler (default interpolation and conversion) from
// any decoded frame to a new frame of w × h in `fmt`.
FramePtr convertir(const AVFrame* src, int w, int h, AVPixelFormat fmt);

// Each value v becomes the byte ⌊clip(v, 0, 1) × 255 + 0.5⌋ (NaN: 0), in an
// "rgb24" frame of the picture's size.
FramePtr a_rgb24(const Frame& f);

// An "rgb24" frame as values / 255.
Frame de_rgb24(const AVFrame* f);

// Index of the container's first video stream; AvError when it has none.
int primer_video(const AVFormatContext* ctx, const std::string& path);

// An open decoder for a stream (its codec parameters and time base).
CodecPtr abrir_decodificador(const AVStream* st);

// Reads packets of stream `si` and decodes them until the first picture comes
// out (draining the decoder at the end of the file). False when the stream
// gives no picture at all; reading and decoding errors are raised.
bool primer_frame(AVFormatContext* ctx, int si, AVCodecContext* dec, AVFrame* out);

// A decoded frame converted to w × h 8-bit RGB, as values / 255.
Frame a_imagen(const AVFrame* src, int w, int h);

}  // namespace color::av
