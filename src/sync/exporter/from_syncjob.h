#pragma once
// The writers' view of a finished synchronisation job.
#include "sync/engine/clip_record.h"
#include "sync/exporter/sync_result_view.h"

namespace exporter {

// Copies what the timeline and report writers read out of the job's result;
// the job's own records stay untouched.
SyncResultView view_of(const engine::SyncResult& r);

}  // namespace exporter
