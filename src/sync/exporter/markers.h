#pragma once
// Markers that callers put on a timeline: on the sequence (seconds from its
// start) or on single clips (seconds from each clip's own start).
#include <map>
#include <string>
#include <vector>

namespace exporter {

struct Marker {
  double seconds = 0.0;
  std::string name;
  std::string comment;  // empty when there is none
};

using Markers = std::vector<Marker>;
// Clip id -> its markers.
using ClipMarkers = std::map<int, Markers>;

}  // namespace exporter
