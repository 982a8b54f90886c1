#pragma once
// Waveform peaks of the stems for the mix editor's drawing. The peak of every
// 10-ms block of a whole file is computed once per version of the file and
// the file's last version is kept for the life of the process, so a request
// for any window at any zoom costs time in proportion to the window, not to
// the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/pytext.h"

namespace mezcla {

// Nominal peaks per second, also the factor from seconds to peak indices.
inline constexpr int RES = 100;
inline constexpr int N_MIN = 10;
inline constexpr int N_MAX = 4000;

// Peaks of a whole file; shared by every caller and never changed once made.
struct FilePeaks {
  std::vector<float> picos;  // one per block of max(1, rate div RES) frames
  double dur = 0.0;          // frames / rate
  int64_t sr = 0;
};

// The answer of one window.
struct WaveformPeaks {
  double dur = 0.0;           // the whole file's
  std::vector<double> picos;  // n values rounded to 4 decimals, or none
};
// {"dur": ..., "picos": [...]}
core::json a_json(const WaveformPeaks& w);

// The peaks of the 24-bit WAV at `ruta`, computed on the first call for its
// version (size, modification second) and taken from the process-wide cache
// afterwards. The cache holds one version per absolute path, the one last
// computed: a new version replaces the older one. The cache's lock is held
// only to look up and to store, never while the file is read; a failure
// stores nothing. Errors of the file, its header or its samples pass on (a
// WAV that is not 24-bit is refused by the sample reader).
std::shared_ptr<const FilePeaks> _picos(const std::string& ruta);

// What the cache holds: its entries and the bytes of their peaks.
struct CachePicos {
  std::size_t entradas = 0;
  std::size_t bytes = 0;
};
CachePicos _cache_picos();
// The versions of `ruta` the cache holds (0 or 1).
std::size_t _versiones_en_cache(const std::string& ruta);

// The window [desde, hasta] seconds of the file's peaks brought to n values
// (n clamped to 10..4000, then truncated): max-pooled when the window holds at
// least n peaks, linearly interpolated otherwise; empty when the window starts
// at or past the last peak. A window bound or n that is not finite throws
// NoFinito before the file is looked at.
WaveformPeaks onda(const std::string& ruta, double desde, double hasta, double n);

}  // namespace mezcla
