#pragma once
// Where recording B starts in recording A's clock, from their fingerprints:
// cross-correlation at every lag with enough overlap, a robust score of the best
// lag, the ratio against the best competing peak and a sub-frame correction.
#include <cstddef>
#include <optional>
#include <vector>

#include "core/pytext.h"
#include "sync/align/fingerprint.h"

namespace align {

// A match: B's start in A's clock and how clearly it stands out. The first five
// come from `compare`; later stages add the rest.
struct MatchResult {
  double off = 0.0;      // seconds; negative when B starts before A
  double z = 0.0;        // robust peak score
  double ratio = 0.0;    // peak height over the best competing peak's height
  double rho = 0.0;      // mean product per band and frame at the peak
  double overlap = 0.0;  // seconds of overlap at the peak
  std::optional<bool> trozos;    // true: found with pieces of the shorter clip
  std::optional<double> coarse;  // the fingerprint offset, once refined
  std::optional<double> fine;    // the refinement's confidence

  // Keys in the order they are written: "off", "z", "ratio", "rho",
  // "overlap", then "trozos", "coarse", "fine" when set.
  core::json to_json() const;
};

// Smallest length >= n of the form 2^k or 3·2^k (n >= 1).
std::size_t _next_fast(std::size_t n);

// Circular cross-correlation of the rows of fa and fb, summed over fa's bands:
// c[k] = sum_b sum_t fa[b][(t+k) mod n] * fb[b][t], rows zero-padded to n.
// n must be at least the longer row; fb needs at least fa's bands. A negative
// lag l sits at index n + l. Single precision throughout.
std::vector<float> _xcorr(const FingerprintView& fa, const FingerprintView& fb, std::size_t n);

// Best placement of fb (B) in fa's clock, or nullopt when fewer than 20 lags
// overlap long enough.
std::optional<MatchResult> compare(const FingerprintView& fa, const FingerprintView& fb);

// A match clear enough to be used: (z >= 12 and ratio >= 1.18) or
// (z >= 8.5 and ratio >= 1.8). NaN scores are never accepted.
bool _acepta(const MatchResult& r);
bool _acepta(const std::optional<MatchResult>& r);

// Transforms of fingerprint bands are kept per fingerprint and transform length
// so that one recording compared against many clips is transformed once. The
// cache is bounded by a byte budget (least recently used entries go first).
void set_spectra_cache_budget(std::size_t bytes);
void clear_spectra_cache();

}  // namespace align
