#pragma once
// Recorder clock drift: measured against the cameras placed by sound,
// corrected by writing re-timed copies of the recorder files, and kept only
// when the wedding, matched and solved again with the copies, places no fewer
// clips by sound than before.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/audio_reader.h"
#include "sync/align/slope_fit.h"
#include "sync/align/span_offsets.h"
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
// cancellation before each pass; changes nothing on the job. The spans of a
// pass are measured on a pool of the job's `workers` threads and gathered in
// the clips' order, so the result does not depend on the number of threads.
std::optional<DriftMeasure> _measure_drift(const SyncJob& job, const media::AudioReader& R_raw,
                                           double R_pos, double k,
                                           const std::vector<const ClipRecord*>& cams);

// One measuring pass as the drift stage saw it: the recorder (its clip id, -1
// when _measure_drift was called directly), the round of re-timing (0 for the
// untouched recording; 0 for a direct call), the pass (0 to 2) and the factor
// the recording was re-timed with; the ids of the clips that took part and
// their points, in the same order; and the fit, none when it failed.
struct DriftPassTrace {
  int recorder = -1;
  int round = 0;
  int pass = 0;
  double k = 1.0;
  std::vector<int> ids;
  std::vector<std::vector<align::DriftPoint>> series;
  std::optional<align::SlopeFit> fit;
};

// Lets tests see every measuring pass (null: none). Calls come from the
// threads that measure, one at a time; passes of different recorders may
// interleave.
void set_drift_trace_for_tests(std::function<void(const DriftPassTrace&)> fn);

// Test seam of the corrected copies the stage begins ahead of time, while a
// recorder is still being measured (none: as usual).
struct CopiesAheadForTests {
  bool begin = true;           // begin copies ahead at all
  double factor_scale = 1.0;   // begin them with the first pass's factor times this
  bool fail_once_started = false;    // the copy fails once its factor is known
  std::function<void()> on_used;     // a copy begun ahead was put in place
  // A copy begun ahead, once its factor is known, writes nothing until it is
  // stopped (the job cancelled or the copy no longer wanted): a test then
  // knows that its cancel reaches a copy still under way, on any machine.
  bool hold_until_stopped = false;
  // A copy begun ahead is complete and waits to be placed (called on its
  // writing thread, which waits for it to return).
  std::function<void()> on_waiting;
};
void set_copies_ahead_for_tests(std::optional<CopiesAheadForTests> t);

// The drift stage of a run: measures every long recorder placed by sound,
// writes (or reuses) corrected copies into out_dir, switches the recorders'
// records to them, matches and solves again, and keeps the new result or puts
// everything back. Throws Cancelled on cancellation; other failures after the
// records began to change restore the first result and pass on. Recorders are
// measured at the same time, sharing one pool of the job's `workers` threads;
// their reports, refusals and failures still come in the recorders' order.
void correct_drift(SyncJob& job, const std::string& out_dir);

}  // namespace engine
