#pragma once
// The whole similarity curve of two fingerprints (every offset with at least
// 5 s of overlap and its robust score) and the best offset near a prediction.
#include <optional>
#include <vector>

#include "sync/align/fingerprint.h"

namespace align {

struct CorrCurve {
  std::vector<double> offsets;  // seconds, ascending: B's start in A's clock
  std::vector<double> z;        // robust score of each offset
};

// nullopt stands for "no curve" (fewer than 50 offsets with 5 s of overlap).
std::optional<CorrCurve> corr_curve(const FingerprintView& fa, const FingerprintView& fb);

struct LocalPeak {
  double off = 0.0;    // seconds
  double z = 0.0;
  double ratio = 0.0;  // z over the best competitor's z inside the window
};

// Best offset within [pred - win, pred + win], or nullopt when there is no
// curve or fewer than 3 of its offsets lie in the window.
std::optional<LocalPeak> local_peak(const FingerprintView& fa, const FingerprintView& fb,
                                    double pred, double win);

}  // namespace align
