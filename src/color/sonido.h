#pragma once
// The sound of a graded copy whose container cannot carry the source's
// codec (LPCM from a camera's MOV in an MP4, say): decoded and encoded again
// as AAC instead of being left out.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <memory>

namespace color {

// AAC bit rate of re-encoded sound, the same as the mastered film's.
inline constexpr int64_t kTasaAac = 320000;

class SonidoAac {
 public:
  // Sets up the decoder of `ain`, the "aac" encoder (the source's rate and
  // layout where it takes them, else 48 kHz and mono or stereo) and, last of
  // all, the output stream in `oc` (before its header is written). Throws
  // when the decoder or the encoder cannot be made; `oc` then has no stream
  // of it.
  SonidoAac(const AVStream* ain, AVFormatContext* oc);
  ~SonidoAac();
  SonidoAac(const SonidoAac&) = delete;
  SonidoAac& operator=(const SonidoAac&) = delete;

  AVStream* flujo() const;

  // A packet of `ain` (its times in that stream's time base): decoded,
  // encoded and written through the muxer's interleaved write. The sound
  // runs on without gaps from the first decoded frame's time; a packet the
  // decoder refuses as damaged is passed over.
  void paquete(const AVPacket* pkt);

  // Everything still held by the decoder, the resampler and the encoder.
  void terminar();

  // Whole seconds of the sound in which samples that were not numbers were
  // encoded as silence.
  int64_t segundos_no_numeros() const;

 private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

}  // namespace color
