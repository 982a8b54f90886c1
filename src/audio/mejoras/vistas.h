#pragma once
// Disk-backed sample views: objects that behave like a frames x channels array
// of 32-bit floats but read from disk only the frame ranges asked for, so
// recordings of several hours are processed without holding them in memory.
//
//  _Raw          over a headerless float32 file (as written by decodificar);
//                plain reads and writes per call, no open file kept, no map.
//  _leer_wav24   a read-only view of a 24-bit WAV written by WavNuevo,
//                decoded range by range from blocks read into a buffer.
//
// No file is read through a memory map: a file that shrinks while it is read,
// or a disk that fails (a card pulled out), would raise a signal that ends the
// whole program. A read that comes back short fails the job that asked with
// LECTURA_INTERRUMPIDA instead.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_tools/frames.h"

namespace mejoras {

inline constexpr const char* LECTURA_INTERRUMPIDA = "el archivo ha cambiado o ya no se puede leer mientras se usaba";

// Tests shorten a file in the middle of a read: fn runs before each block a
// WAV view reads, with the file's path. An empty fn removes it.
void set_entre_bloques_for_tests(std::function<void(const std::string&)> fn);

// Rows (or channels) a:b with Python slice bounds: missing start 0, missing
// stop the length, negative bounds from the end, clamped; no step.
struct Corte {
  std::optional<int64_t> inicio;
  std::optional<int64_t> fin;
  static Corte todo() { return {}; }
};

// The toolkit reads views through FrameSource (exact in-range reads); the
// sound tools read them like arrays, with clamped slice bounds. Every read
// returns a newly made array that belongs to the caller.
class LazyAudioView : public audio_tools::FrameSource {
 public:
  std::pair<int64_t, int64_t> shape() const { return {static_cast<int64_t>(frames()), channels()}; }
  static constexpr int ndim = 2;
  static constexpr bool _lazy = true;
  int64_t size() const { return static_cast<int64_t>(frames()); }  // len(view)

  // view[a:b]: rows x channels.
  audio_tools::Buffer operator[](Corte filas) const { return leer(filas); }
  audio_tools::Buffer leer(Corte filas) const;
  // view[a:b, c0:c1]: rows x selected channels.
  audio_tools::Buffer leer(Corte filas, Corte canales) const;
  // view[a:b, c]: the samples of one channel (negative counts from the last).
  std::vector<float> leer(Corte filas, int64_t canal) const;

 protected:
  void comprobar(std::size_t start, std::size_t n) const;
};

class _Raw final : public LazyAudioView {
 public:
  // Opens an existing file; frames = size / (4 * canales), whole division.
  _Raw(std::string path, int canales);
  // Creates (or empties) the file as n frames of silence.
  _Raw(std::string path, int canales, int64_t n);

  std::size_t frames() const override { return static_cast<std::size_t>(n_); }
  int channels() const override { return ch_; }
  void read(std::size_t start, std::size_t n, float* out) const override;
  const std::string& path() const { return path_; }

  // view[a:b] = y: y holds exactly (rows x channels) values in row order.
  // A wrong count is refused before anything is written; the file never
  // changes size.
  void escribir(Corte filas, std::span<const float> y) const;

 private:
  std::string path_;
  int ch_;
  int64_t n_;
};

// Read-only view of a 24-bit PCM WAV with `ch` channels.
// It keeps the file open, so a file replaced under its name is still read
// whole; one that shrinks fails the read.
class VistaWav24 final : public LazyAudioView {
 public:
  ~VistaWav24() override;
  VistaWav24(const VistaWav24&) = delete;
  VistaWav24& operator=(const VistaWav24&) = delete;
  std::size_t frames() const override { return static_cast<std::size_t>(n_); }
  int channels() const override { return ch_; }
  void read(std::size_t start, std::size_t n, float* out) const override;
  // Decodes only the asked channel's samples.
  void read_channel(std::size_t start, std::size_t n, int channel, float* out) const override;

 private:
  friend std::unique_ptr<VistaWav24> _leer_wav24(const std::string& path, int ch);
  VistaWav24() = default;
  // Reads the bytes of frames [start, start + n) block by block; `decodificar`
  // gets each block's bytes and the index of its first frame.
  void por_bloques(std::size_t start, std::size_t n,
                   const std::function<void(const unsigned char*, std::size_t, std::size_t)>& decodificar) const;
  std::string path_;
  int fd_ = -1;
  int64_t n_ = 0;
  int ch_ = 0;
  int64_t datos_pos_ = 0;  // offset of the first sample
};

// Opens a 24-bit WAV for reading by ranges. The header is walked chunk by
// chunk; the file must be PCM with `ch` channels at 24 bits and must hold all
// the frames its header announces.
std::unique_ptr<VistaWav24> _leer_wav24(const std::string& path, int ch);

}  // namespace mejoras
