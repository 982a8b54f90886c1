#pragma once
// ffmpeg's own EBU R128 meter, the independent check of the sound tools'
// loudness and true peak.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "audio/sonido_generado.h"

namespace kh_test {

struct R128 {
  double lufs = 0.0;    // integrated loudness
  double pico_tp = 0.0;  // true peak, dBTP
};

inline R128 medir_r128(const std::string& f) {
  const auto r = programa("ffmpeg", {"-nostdin", "-hide_banner", "-i", f, "-af",
                                     "ebur128=peak=true:metadata=1,ametadata=mode=print", "-f", "null", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto ultimo = [&](const std::string& clave) {
    const std::size_t p = r.err.rfind(clave);
    if (p == std::string::npos) {
      ADD_FAILURE() << "no " << clave << " in: " << r.err.substr(0, 2000);
      return 0.0;
    }
    return std::stod(r.err.substr(p + clave.size()));
  };
  return {ultimo("lavfi.r128.I="), 20.0 * std::log10(ultimo("lavfi.r128.true_peak="))};
}

}  // namespace kh_test
