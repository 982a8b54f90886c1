#pragma once
// Audio buffers and frame-range views, the two shapes of sound the toolkit takes.
//
// Buffer: 32-bit float samples held in memory, interleaved by frame
// (frames x channels). A mono signal may be one-dimensional (`one_dim`), and the
// tools hand it back one-dimensional; a frames x 1 buffer stays two-dimensional.
//
// FrameSource: a read-only view of frames x channels samples that live elsewhere
// (a raw float file, a 24-bit WAV). The toolkit never reads such a view whole:
// it asks for ranges of consecutive frames, so recordings of hours are measured
// in bounded memory. Implementations must be safe to read from several threads
// at once (each call is independent; open the file per call or guard a handle).
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace audio_tools {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Number of frames (samples per channel).
  virtual std::size_t frames() const = 0;
  // Number of channels (at least 1).
  virtual int channels() const = 0;
  // Copies frames [start, start + n) into out, interleaved by frame:
  // out must hold n * channels() floats. The range must lie inside the view;
  // a read failure is thrown, never returned as silence.
  virtual void read(std::size_t start, std::size_t n, float* out) const = 0;
  // Copies frames [start, start + n) of one channel into out (n floats). The
  // default reads interleaved pieces through read(); views that can fetch one
  // channel more cheaply may override it.
  virtual void read_channel(std::size_t start, std::size_t n, int channel, float* out) const {
    const int ch = channels();
    if (channel < 0 || channel >= ch) throw std::out_of_range("read_channel: channel out of range");
    if (ch == 1) {
      read(start, n, out);
      return;
    }
    constexpr std::size_t kPiece = 65536;  // frames per interleaved read
    std::vector<float> tmp(std::min(n, kPiece) * static_cast<std::size_t>(ch));
    for (std::size_t done = 0; done < n;) {
      std::size_t m = std::min(kPiece, n - done);
      read(start + done, m, tmp.data());
      for (std::size_t i = 0; i < m; ++i) out[done + i] = tmp[i * ch + channel];
      done += m;
    }
  }
};

// In-memory audio: `data` holds frames * channels samples, interleaved.
struct Buffer {
  std::vector<float> data;
  std::size_t frames = 0;
  int channels = 1;
  // True for a plain one-dimensional mono signal (channels == 1).
  bool one_dim = false;

  static Buffer mono(std::vector<float> samples) {
    Buffer b;
    b.frames = samples.size();
    b.data = std::move(samples);
    b.channels = 1;
    b.one_dim = true;
    return b;
  }
  // frames x channels from interleaved samples (data.size() must be a multiple of channels).
  static Buffer interleaved(std::vector<float> samples, int channels) {
    if (channels < 1 || samples.size() % static_cast<std::size_t>(channels) != 0)
      throw std::invalid_argument("Buffer: sample count is not a multiple of the channel count");
    Buffer b;
    b.frames = samples.size() / static_cast<std::size_t>(channels);
    b.data = std::move(samples);
    b.channels = channels;
    b.one_dim = false;
    return b;
  }
  // A zeroed buffer with the shape of `like`.
  static Buffer zeros_like(const Buffer& like) {
    Buffer b;
    b.frames = like.frames;
    b.channels = like.channels;
    b.one_dim = like.one_dim;
    b.data.assign(like.frames * static_cast<std::size_t>(like.channels), 0.0f);
    return b;
  }

  float at(std::size_t frame, int channel) const { return data[frame * channels + channel]; }
  float& at(std::size_t frame, int channel) { return data[frame * channels + channel]; }
  std::vector<float> column(int c) const {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) v[i] = data[i * channels + c];
    return v;
  }
  void set_column(int c, const std::vector<float>& v) {
    for (std::size_t i = 0; i < frames; ++i) data[i * channels + c] = v[i];
  }
};

// A FrameSource over a Buffer, without copying; the Buffer must outlive it.
class BufferFrames final : public FrameSource {
 public:
  explicit BufferFrames(const Buffer& b) : b_(&b) {}
  std::size_t frames() const override { return b_->frames; }
  int channels() const override { return b_->channels; }
  void read(std::size_t start, std::size_t n, float* out) const override {
    check(start, n);
    std::copy_n(b_->data.begin() + static_cast<std::ptrdiff_t>(start * b_->channels),
                n * static_cast<std::size_t>(b_->channels), out);
  }
  void read_channel(std::size_t start, std::size_t n, int channel, float* out) const override {
    check(start, n);
    if (channel < 0 || channel >= b_->channels) throw std::out_of_range("read_channel: channel out of range");
    const float* p = b_->data.data() + start * b_->channels + channel;
    for (std::size_t i = 0; i < n; ++i) out[i] = p[i * b_->channels];
  }
  const Buffer& buffer() const { return *b_; }

 private:
  void check(std::size_t start, std::size_t n) const {
    if (start > b_->frames || n > b_->frames - start) throw std::out_of_range("BufferFrames: range past the end");
  }
  const Buffer* b_;
};

}  // namespace audio_tools
