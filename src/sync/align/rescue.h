#pragma once
// When two whole clips give no clear match (repetitive music, wind, handling
// noise on part of a clip), pieces of the shorter clip are tried against the
// longer one; a place is taken only when two pieces agree on it, or when one
// piece matches it clearly and the whole clip's curve ranks it among its best.
#include <optional>

#include "sync/align/compare.h"

namespace align {

// MatchResult with "off" (B's start in A's clock) and "z" measured, "ratio" 2.0,
// "rho" 0.0, "overlap" 0.0 and "trozos" true; nullopt when no place is accepted.
std::optional<MatchResult> rescate_por_trozos(const FingerprintView& fa, const FingerprintView& fb,
                                              double seg_s = 10.0);

}  // namespace align
