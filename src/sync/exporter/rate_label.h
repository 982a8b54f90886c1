#pragma once
#include <string>

namespace exporter {

// How a frame rate is shown: a whole number when within 0.001 of one ("25"),
// else three decimals without trailing zeros ("29.97", "23.976").
std::string fps_label(double f);

}  // namespace exporter
