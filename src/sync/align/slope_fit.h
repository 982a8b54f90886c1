#pragma once
// One clock slope shared by several clips measured against the same recording.
// Each clip has its own start (intercept); the offset grows at the same rate in
// all of them, because that rate is the recorder's clock error.
#include <optional>
#include <vector>

#include "sync/align/span_offsets.h"

namespace align {

struct SlopeFit {
  double slope = 0.0;  // seconds of offset per second of clip time (×1e6 = ppm)
  double error = 0.0;  // standard error of the slope, same unit
  int points = 0;      // points of the final least-squares fit
  // Per clip, in the order given: its offset at clip time 0, or nullopt when
  // none of its points survived.
  std::vector<std::optional<double>> starts;
};

// Starts from the weighted median of within-clip pair slopes (pairs at least
// 5 s apart), then three times drops points farther than `tol` seconds from
// their clip's median line and refits a least-squares slope centred per clip.
// nullopt when no pair is 5 s apart, or when a pass keeps fewer than 4 points
// or too little spread in time (Σ(u − ū)² < 400 s²).
std::optional<SlopeFit> fit_slope(const std::vector<std::vector<DriftPoint>>& series,
                                  double tol = 0.004);

}  // namespace align
