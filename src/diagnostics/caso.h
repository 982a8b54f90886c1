#pragma once
// One case of the test battery: its files synchronised by the real job,
// every file graded against its expected outcome, the clock-drift correction,
// both timelines and the report written and checked, the sources proved
// untouched and the job's temporary folder proved gone.
#include <string>

#include "core/pytext.h"
#include "media/media_files.h"
#include "sync/engine/clip_record.h"

namespace pruebas {

// A file that must synchronise may be off by one frame at 25 fps; beyond half
// a second a clip is in the wrong place.
inline constexpr double TOL_SYNC = 0.04;
inline constexpr double TOL_WRONG = 0.5;

// The case's sources: one group per key of "grupos", files joined onto the
// case folder (base joined with "nombre").
media::SourcesList _grupos(const std::string& base, const core::json& caso);

// Grades a finished job against the case's "archivos" and "deriva_ppm":
// appends to r's "fallos", "graves" and "detalle", and sets "peor_error_ms",
// "media_error_ms" and, when checked, "deriva_medida_ppm".
void _calificar(const core::json& caso, const engine::SyncResult& job, core::json& r);

// The whole case run; outputs are written into out_dir named after
// "nombre". Synchronisation and export failures become grave problems of the
// result; a malformed case record throws.
core::json run_case(const std::string& base, const core::json& caso, const std::string& out_dir);

}  // namespace pruebas
