#pragma once
// Generated sound for the audio tests: WAV files written straight through the
// 24-bit writer (exact frame counts, no external program), deterministic
// noise, and the ffmpeg and ffprobe programs of scripts/install-deps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/mejoras/wav_nuevo.h"
#include "core/subprocess.h"
#include "media/tools.h"

namespace kh_test {

// n frames of `ch` channels at `rate`, sample (frame, channel) from `f`.
inline void escribir_wav(const std::string& ruta, int rate, int ch, int64_t n,
                         const std::function<float(int64_t, int)>& f) {
  mejoras::WavNuevo w(ruta, rate, ch);
  std::vector<float> blq;
  for (int64_t s = 0; s < n; s += 65536) {
    const int64_t m = std::min<int64_t>(65536, n - s);
    blq.resize(static_cast<std::size_t>(m * ch));
    for (int64_t i = 0; i < m; ++i)
      for (int c = 0; c < ch; ++c) blq[static_cast<std::size_t>(i * ch + c)] = f(s + i, c);
    w.escribir(blq);
  }
  w.terminar();
}

// Deterministic white noise in [-1, 1).
inline float ruido(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
}

// A program of scripts/install-deps with its arguments; the result. A missing
// program fails the test.
inline core::ProcResult programa(const std::string& nombre, const std::vector<std::string>& args) {
  const auto prog = media::find_tool(nombre);
  core::ProcResult r;
  if (!prog) {
    ADD_FAILURE() << nombre << " is missing; scripts/install-deps installs it";
    return r;
  }
  std::vector<std::string> argv{*prog};
  argv.insert(argv.end(), args.begin(), args.end());
  core::ProcOptions o;
  o.timeout_s = 120;
  return core::run_process(argv, o);
}

// Runs ffmpeg (arguments after "-y"); fails the test on error.
inline void ffmpeg(std::vector<std::string> args) {
  ASSERT_TRUE(media::find_tool("ffmpeg").has_value()) << "ffmpeg is missing; scripts/install-deps installs it";
  args.insert(args.begin(), {"-nostdin", "-v", "error", "-y"});
  const auto r = programa("ffmpeg", args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace kh_test
