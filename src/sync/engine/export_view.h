#pragma once
// The writers' view of a finished synchronisation job: the job's side of the
// hand-over to the timeline and report writers, which read only their own
// plain view and never the job.
#include "sync/engine/clip_record.h"
#include "sync/exporter/sync_result_view.h"

namespace engine {

// Copies what the timeline and report writers read out of the job's result;
// the job's own records stay untouched.
exporter::SyncResultView view_of(const SyncResult& r);

}  // namespace engine
