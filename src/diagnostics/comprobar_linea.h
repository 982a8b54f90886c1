#pragma once
// Coherence checks of the two timelines written for a finished job: the xmeml
// one (sequence, frame rate, files, clip lengths and overlaps, links) and the
// FCPXML one (assets, formats, frame grid, positions against the job, lane
// overlaps, clip count). Each returns the problems as Spanish sentences, empty
// when the timeline passed; a document they cannot read is an error.
#include <string>
#include <vector>

#include "sync/engine/clip_record.h"

namespace pruebas {

// Percent-decoding of a URL path (RFC 3986, bytes as UTF-8, "+" stays).
std::string _pct_decode(const std::string& s);

std::vector<std::string> check_xml(const std::string& xml_path, const engine::SyncResult& job);
std::vector<std::string> check_fcpxml(const std::string& path, const engine::SyncResult& job);

}  // namespace pruebas
