#pragma once
// Samples that are not numbers (NaN, +infinity, -infinity). Float files from
// editors and recorders do carry them; one of them poisons every loudness
// measurement it takes part in and, through a resampler's or a filter's
// taps, the samples around it. Every decoder of the program reads such a
// sample as silence, before any resampling, and counts where it was, so that
// the result can tell the user how much of the sound was affected.
extern "C" {
#include <libavutil/frame.h>
}

#include <cstddef>
#include <cstdint>
#include <string>

namespace media {

class NoNumeros {
 public:
  // Sets every sample of a decoded frame in a float or double format that is
  // not a number to 0 (making the frame's buffers writable first when one
  // is found); frames of other formats cannot hold one. Every frame passes
  // here, in stream order: their lengths place the samples in time.
  void limpiar(AVFrame* f);
  // The same for `frames` interleaved float frames of `canales` channels at
  // `rate` Hz.
  void limpiar(float* x, std::size_t frames, int canales, int rate);

  // Whole seconds of the sound (second 0, 1, 2… from its start) in which
  // at least one sample was not a number.
  int64_t segundos() const { return segundos_; }
  // Samples replaced.
  int64_t muestras() const { return muestras_; }

 private:
  // The stretch being cleaned is at `rate`.
  void fijar(int rate);
  // Counts the sample frame `i` of the stretch.
  void marcar(std::size_t i);
  void avanzar(std::size_t frames);

  // Where the stretch starts: base_ seconds at earlier rates, then frames_
  // at rate_ (counted in whole frames, so a second's edge is exact).
  double base_ = 0.0;
  int rate_ = 0;
  int64_t frames_ = 0;
  int64_t ultimo_ = -1;   // the last second counted
  int64_t segundos_ = 0;
  int64_t muestras_ = 0;
};

// The same for a raw file of interleaved little-endian float frames (as the
// ffmpeg program writes them), read and rewritten piece by piece; returns
// NoNumeros::segundos(). Read and write failures are thrown.
int64_t limpiar_archivo(const std::string& path, int canales, int rate);

// The same for the ffmpeg program, which passes such samples on: a filter
// that sets every sample that is not a number to 0, to stand first in a
// filter chain (before any resampling). It counts nothing: where the count
// matters, it comes from a reader of the same file.
std::string filtro_no_numeros();

// The user's notice for `segundos` affected seconds; "" for none.
std::string aviso_no_numeros(int64_t segundos);

}  // namespace media
