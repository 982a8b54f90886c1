#pragma once
// Recorder clock drift: measured against the cameras placed by sound,
// corrected by writing re-timed copies of the recorder files, and kept only
// when the wedding, matched and solved again with the copies, places no fewer
// clips by sound than before.
#include <optional>
#include <string>
#include <vector>

#include "sync/engine/audio_reader.h"
#include "sync/engine/clip_record.h"

namespace engine {

class SyncJob;

// What one measurement of a recorder found.
struct DriftMeasure {
  double slope = 0.0;  // remaining clock slope; 1 + slope is the factor still needed
  double error = 0.0;  // standard error of the slope
  double span = 0.0;   // seconds of camera-clip time covered by the points
};

// Remaining clock slope of a recorder whose analysis audio R_raw was already
// re-timed by k and starts at R_pos on the job's timeline, against the camera
// clips that overlap it by at least 12 s: three passes from coarse to fine.
// None when no clip overlaps enough or the first pass gives no fit. Checks for
// cancellation before each pass; changes nothing on the job.
std::optional<DriftMeasure> _measure_drift(const SyncJob& job, const AudioReader& R_raw,
                                           double R_pos, double k,
                                           const std::vector<const ClipRecord*>& cams);

// The drift stage of a run: measures every long recorder placed by sound,
// writes (or reuses) corrected copies into out_dir, switches the recorders'
// records to them, matches and solves again, and keeps the new result or puts
// everything back. Throws Cancelled on cancellation; other failures after the
// records began to change restore the first result and pass on.
void correct_drift(SyncJob& job, const std::string& out_dir);

}  // namespace engine
