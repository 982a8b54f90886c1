#pragma once
// Tool runners of the colour tool: one grade (a LUT, its preview sheet and,
// when asked, a graded copy of the film) and the pack of every ready-made
// look. They work on the files chosen in the page, not on the wedding.
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/pytext.h"

namespace korrelhaven {

using json = core::json;

// One grade with color::crear into the results folder of the film's folder
// (without a film: of the first reference that is a file, else of the default
// results folder). In "ref" mode each video link among `refs` (one that names
// no existing file) is replaced by its public thumbnails, fetched into a
// held work folder of the job in the results folder's hidden work folder
// (core::RESULTS_WORK_DIR); that folder, and the hidden one itself when it is
// left empty, are removed whatever the outcome. The first
// link's title names the grade. Records cube, vista and video.
// Result: the colour job's record plus "sin_video" (true without a film).
json run_color(const core::CancelToken& cancel, const std::string& pelicula, const std::string& modo,
               const std::vector<std::string>& refs, const std::string& look, double fuerza, bool piel,
               const std::string& salida, const std::string& calidad);

// Every look of the looks table for the film, with color::crear_looks into
// the results folder of the film's folder. Records each look's LUT and
// preview and the untouched preview (not the pack's folder).
// Result: the pack's record unchanged.
json run_looks(const core::CancelToken& cancel, const std::string& pelicula);

}  // namespace korrelhaven
