// Decoding a long recording in bounded memory: generates a 2-hour stereo
// 48-kHz FLAC with the ffmpeg program in a temporary folder, decodes it to a
// raw float file (about 2.8 GB) through the FFmpeg libraries, then through the
// ffmpeg program, and prints the frame counts, the time taken and the peak
// resident memory of this process. Target: under 100 MB.
//   bench_mejoras_decodificar_memoria [hours] [folder]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/mejoras/decodificar.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "media/tools.h"

namespace {

double pico_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

}  // namespace

int main(int argc, char** argv) {
  const double horas = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string dir = argc > 2 ? core::make_temp_dir(core::join(argv[2], "kh_bench_")) : core::make_temp_dir("kh_bench_");
  const auto ffmpeg = media::find_tool("ffmpeg");
  if (!ffmpeg) {
    std::fprintf(stderr, "ffmpeg not found\n");
    return 1;
  }
  const std::string src = dir + "/largo.flac";
  const std::string segundos = std::to_string(static_cast<long long>(horas * 3600));
  auto g = core::run_process({*ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t", segundos, "-c:a",
                              "flac", "-compression_level", "0", src});
  if (g.exit_code != 0) {
    std::fprintf(stderr, "generation failed: %s\n", g.err.c_str());
    core::remove_tree(dir);
    return 1;
  }
  std::printf("input: %s s of 48 kHz stereo FLAC; peak RSS before decoding %.1f MB\n", segundos.c_str(), pico_mb());

  int rc = 0;
  for (bool av : {true, false}) {
    media::set_backend_for_tests(av);
    const std::string raw = dir + "/largo.f32";
    auto t0 = std::chrono::steady_clock::now();
    try {
      auto d = mejoras::decodificar(src, raw);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%-8s %d Hz, %d ch, %lld frames in %.1f s; peak RSS %.1f MB\n", av ? "library" : "program",
                  d.rate, d.canales, static_cast<long long>(d.frames), s, pico_mb());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "decode failed: %s\n", e.what());
      rc = 1;
    }
    ::unlink(raw.c_str());
  }
  const double mb = pico_mb();
  std::printf("peak RSS %.1f MB (target < 100 MB): %s\n", mb, mb < 100 ? "ok" : "OVER");
  core::remove_tree(dir);
  return rc;
}
