#pragma once
// Zero-latency peak limiter: the gain at every frame is computed from centred
// windows (it already knows the peaks that follow), smoothed by a centred
// moving mean and held under the nearby worst case, so no sample exceeds the
// ceiling and nothing moves in time. The peaks are true peaks, read on the
// signal oversampled 4 times, so the ceiling also holds between samples. One
// gain curve serves every channel.
//
// It runs over a stream: the frames of a recording go in block after block,
// in any sizes, and come out the same as if the recording had been limited in
// one piece, a peak on the join of two blocks included. Its memory depends on
// the windows only, never on the length of the recording.
#include <cstddef>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "audio/audio_tools/frames.h"

namespace audio_tools {

// Attack half-width in samples: int(ataque_ms / 1000 * sr), made odd, at least 3.
std::size_t limitar_ataque(double sr, double ataque_ms = 5.0);
// Release length in samples: int(suelta_ms / 1000 * sr), at least 3.
std::size_t limitar_suelta(double sr, double suelta_ms = 80.0);

class Limitador {
 public:
  Limitador(int canales, double sr, double techo_db = -1.0, double ataque_ms = 5.0, double suelta_ms = 80.0);

  // The next frames of the stream (interleaved, whole frames). Each frame
  // whose gain is settled is appended to `out`: the output trails the input
  // by no more than the windows' reach.
  void procesar(std::span<const float> x, std::vector<float>& out);
  // The end of the stream: every frame still held is appended to `out`.
  // Nothing may be fed after it.
  void terminar(std::vector<float>& out);

  int canales() const { return C_; }

 private:
  // Values of a stream from index base_ on, the old ones let go in batches.
  template <class T>
  struct Cola {
    std::vector<T> v;
    std::size_t base = 0;
    std::size_t fin() const { return base + v.size(); }
    T& operator[](std::size_t i) { return v[i - base]; }
    const T& operator[](std::size_t i) const { return v[i - base]; }
    void soltar_antes(std::size_t i);
  };
  // Running extreme of a window that only moves forwards.
  struct Monotona {
    std::deque<std::pair<std::size_t, float>> d;
    void meter(std::size_t i, float v);
    void sacar_antes(std::size_t i);
    float mayor() const { return d.front().second; }
  };

  void puntos(std::size_t desde, std::size_t hasta);
  void avanzar(bool final, std::vector<float>& out);
  // The window's largest value of a with the edges of the one-piece limiter,
  // for the last frames, once the length is known.
  template <class F>
  float ventana_final(std::size_t i, F&& a) const;
  void recortar();

  int C_;
  float techo_;
  std::size_t w_;     // attack half-width; the windows are 2w + 1 wide
  std::size_t mitad_; // half of the release's moving mean
  std::size_t n_ = 0; // frames received
  bool terminado_ = false;

  Cola<float> x_;   // the input, interleaved
  Cola<float> pk_;  // the true peak per frame (the sample peak until its points are in)
  std::size_t seg_ = 0;  // the next pair of frames whose points between are to be read
  Cola<float> g_;   // the raw gain per frame
  Cola<double> cs_; // cs_[i]: the sum of g_ before i, for the moving mean
  std::size_t sal_ = 0;  // frames given out
  Monotona env_, hold_;  // the peaks' largest and the gains' smallest (negated)
  std::size_t env_metidos_ = 0, hold_metidos_ = 0;
  std::vector<float> xc_;  // one channel's samples around a group of points
};

// Every sample ends within +-10^(techo_db / 20), and so, within the accuracy of
// the oversampling, does the signal between samples; a buffer whose true
// peaks stay at or below the ceiling comes back bit for bit. Returns x's shape.
Buffer limitar(const Buffer& x, double sr, double techo_db = -1.0, double ataque_ms = 5.0,
               double suelta_ms = 80.0);

}  // namespace audio_tools
