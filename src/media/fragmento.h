#pragma once
// Short stretches of a media file's sound, as mono 32-bit float samples at a
// chosen rate, without decoding the whole file. Two back ends chosen on every
// call by media::HAVE_AV(): the FFmpeg libraries (seek to a key frame one
// second before the start, decode, resample, cut by frame timestamps) or the
// ffmpeg program (seeking within its input). A failure of one is never retried
// with the other.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cancel.h"

namespace media {

// The read was cancelled through its cancel token; song recognition raises it
// too, for its whole search. Raised with empty text: the runner words the
// message ("Cancelado."), not the search.
class Cancelado : public core::Cancelacion {};

// Samples and their rate.
struct Fragmento {
  std::vector<float> x;
  int sr = 0;
};

// Receives the samples of a stretch in order, piece by piece.
using Trozos = std::function<void(const float* p, std::size_t n)>;

// Rate at which the search listens.
inline constexpr int SR_ESCUCHA = 22050;

// The sound of [ss, ss + dur) of path, downmixed to mono at rate sr. Library
// path: the first audio stream, at most int(dur * sr) samples, fewer when the
// audio ends first; a file that cannot be opened, has no audio stream or
// refuses the seek is an error, a packet that does not decode is skipped.
// Program path: what the program wrote (usually none when it fails); an error
// when no ffmpeg program is found or it runs past LIMITE_FRAGMENTO_S + dur. A
// set cancel token ends the read with Cancelado.
Fragmento fragmento(const std::string& path, double ss, double dur, int sr = SR_ESCUCHA,
                    const core::CancelToken* cancel = nullptr);

// Time limit of the program for one fragment, beyond its length: a read that
// hangs (a stalled network share) must not hold a search's worker for ever.
inline constexpr double LIMITE_FRAGMENTO_S = 180.0;

// The same samples handed to `put` as they are decoded, so hours of sound are
// heard in bounded memory. Returns sr. limite_s bounds the program path
// (0: no limit; the cancel token still ends it).
int _escuchar(const std::string& path, double ss, double dur, int sr, const Trozos& put,
              const core::CancelToken* cancel = nullptr, double limite_s = 0.0);
int _escuchar_av(const std::string& path, double ss, double dur, int sr, const Trozos& put,
                 const core::CancelToken* cancel);
int _escuchar_cli(const std::string& path, double ss, double dur, int sr, const Trozos& put,
                  const core::CancelToken* cancel, double limite_s = 0.0);

// The ffmpeg arguments of the program path (after the program itself).
std::vector<std::string> _args_fragmento(const std::string& path, double ss, double dur, int sr);

}  // namespace media
