#pragma once
// Onset fingerprint: for every 10 ms of analysis audio and each of 12 bands
// between 120 Hz and 3800 Hz, how strongly sound starts there. Alignment works
// on fingerprints alone, so they are built to look alike for two microphones of
// the same event (levels in dB, floor cut, rises only, slow changes removed,
// each band standardised).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/audio_reader.h"
#include "sync/align/block_runner.h"

namespace align {

// 129 real-FFT bins of a 256-sample frame by 12 bands, row-major (one row per
// bin); entry 1.0 when the bin's frequency lies in the band.
struct BandMatrix {
  static constexpr std::size_t kBins = 129;
  static constexpr std::size_t kBands = 12;
  std::array<float, kBins * kBands> m{};
  float at(std::size_t bin, std::size_t band) const { return m[bin * kBands + band]; }
};

// Built once per process; every caller gets the same matrix.
const BandMatrix& _band_matrix();

// core::percentile of n floats, exactly (numpy's linear method), worked out
// by counting instead of from a sorted copy: the fingerprint's floor of each
// band, whose values number millions for a recording of hours.
double _band_percentile(const float* v, std::size_t n, double q);

class Fingerprint;

// A read-only window on fingerprint values: `bands` rows of `cols` values, row b
// starting at data + b * stride. Views made from a Fingerprint carry its
// identity so that transforms of it can be reused across comparisons; views of
// foreign buffers (key 0) are never cached.
struct FingerprintView {
  const float* data = nullptr;
  std::size_t bands = 0;
  std::size_t cols = 0;
  std::size_t stride = 0;
  std::uint64_t key = 0;   // identity of the owning Fingerprint, 0: none
  std::size_t col0 = 0;    // first column within the owner

  FingerprintView() = default;
  FingerprintView(const float* d, std::size_t nb, std::size_t nc, std::size_t st)
      : data(d), bands(nb), cols(nc), stride(st) {}
  FingerprintView(const Fingerprint& f);  // NOLINT: implicit on purpose

  const float* row(std::size_t b) const { return data + b * stride; }
  float at(std::size_t b, std::size_t t) const { return data[b * stride + t]; }
  // Columns [c0, c1) (clamped to the view).
  FingerprintView columns(std::size_t c0, std::size_t c1) const;
};

// Bands × columns of 32-bit floats, each band's values contiguous. Immutable
// once built; copies share the values.
class Fingerprint {
 public:
  Fingerprint();
  // values: bands rows of cols values each, row after row.
  Fingerprint(std::size_t bands, std::size_t cols, std::vector<float> values);

  std::size_t bands() const;
  std::size_t cols() const;
  const float* data() const;
  const float* row(std::size_t b) const { return data() + b * cols(); }
  float at(std::size_t b, std::size_t t) const { return data()[b * cols() + t]; }
  std::span<const float> values() const;
  // Unique per built fingerprint (shared by its copies), never reused.
  std::uint64_t id() const;

  FingerprintView view() const { return FingerprintView(*this); }
  FingerprintView columns(std::size_t c0, std::size_t c1) const { return view().columns(c0, c1); }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Onset fingerprint of analysis audio at 8000 Hz (12 × n, n frames of 256
// samples every 80), or nullopt for fewer than 100 frames (8176 samples).
// Read errors of x reach the caller. Long audio is worked on in pieces (runs
// of frames, then the bands one by one), spread by `run_blocks` when given;
// every piece is computed as it would be alone, so the result is the same
// bit for bit however they are run.
std::optional<Fingerprint> fingerprint(const media::AudioReader& x, const BlockRunner& run_blocks = {});

}  // namespace align
