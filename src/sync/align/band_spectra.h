#pragma once
// Transforms of fingerprint bands for the cross-correlation. A recording that is
// compared with many clips is transformed once per transform length and kept
// in a process-wide cache bounded by a byte budget; the cache only ever holds
// exact copies of what a fresh transform would give, so results never depend on it.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sync/align/fingerprint.h"

namespace align::detail {

struct BandSpectra {
  std::size_t n = 0;                                  // transform length
  std::vector<std::vector<std::complex<float>>> band;  // n/2+1 bins per band
  std::size_t bytes() const;
};

// All bands of v at length n when they are cached, or when v belongs to a
// fingerprint that asked for this length recently (then they are transformed
// now and kept). Null otherwise: the caller transforms band by band.
std::shared_ptr<const BandSpectra> cached_spectra(const FingerprintView& v, std::size_t n);

// Real FFT of row b of v zero-padded to n; pad is scratch of n floats, out
// receives n/2+1 bins.
void band_spectrum(const FingerprintView& v, std::size_t b, std::size_t n, float* pad,
                   std::complex<float>* out);

// Drops every entry of the fingerprint with this identity (it is gone).
void forget_spectra(std::uint64_t key);

}  // namespace align::detail

namespace align::detail {
void set_budget(std::size_t bytes);
void clear_all();
}  // namespace align::detail

namespace align::detail {
// _xcorr into a per-thread buffer of n values (valid until the calling thread's
// next cross-correlation).
const float* xcorr_thread(const FingerprintView& fa, const FingerprintView& fb, std::size_t n);
// Per-thread scratch of doubles for scores and their medians.
std::vector<double>& score_scratch(int which);
// Frees this thread's buffers when they have grown very large.
void release_large_scratch();
}  // namespace align::detail
