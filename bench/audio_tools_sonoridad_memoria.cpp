// Loudness of a long disk-backed recording in bounded memory: writes a 3-hour
// stereo 48-kHz raw float file (about 4.1 GB) in a temporary folder, measures
// it through a frame-range view, and prints the result, the time taken and the
// process's peak resident memory. Target: under 100 MB.
//   bench_audio_tools_sonoridad_memoria [hours] [folder]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_tools/sonoridad.h"
#include "core/paths.h"

namespace {

// Holds just the path, channel count and frame count. Each read opens and closes its own
// descriptor, so calls share no file position and no samples stay in memory between them.
class VistaCruda final : public audio_tools::FrameSource {
 public:
  VistaCruda(std::string ruta, int canales, std::size_t frames)
      : ruta_(std::move(ruta)), ch_(canales), n_(frames) {}
  std::size_t frames() const override { return n_; }
  int channels() const override { return ch_; }
  void read(std::size_t start, std::size_t n, float* out) const override {
    int fd = ::open(ruta_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + ruta_);
    const std::size_t bytes = n * ch_ * sizeof(float);
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so the loop resumes at byte got, both in out
    // and in the file, until the whole range has arrived.
    while (got < bytes) {
      // Frames become bytes here: start 48000 in stereo is 48000 * 2 * 4 = byte 384000. The
      // product is computed as size_t because a 3-hour file goes past 4 GB.
      ssize_t r = ::pread(fd, reinterpret_cast<char*>(out) + got, bytes - got,
                          static_cast<off_t>(start * ch_ * sizeof(float) + got));
      // Zero means the file ended before the range did, so a frame count larger than the file
      // throws instead of leaving the tail of out unfilled.
      if (r <= 0) {
        ::close(fd);
        throw std::runtime_error("short read " + ruta_);
      }
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
  }

 private:
  std::string ruta_;
  int ch_;
  std::size_t n_;
};

long pico_rss_kb() {
  rusage u{};
  // On Linux ru_maxrss is in kilobytes and is a high-water mark: it does not drop when memory is
  // freed.
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const double horas = argc > 1 ? std::stod(argv[1]) : 3.0;
  const std::string carpeta = argc > 2 ? std::string(argv[2]) : core::make_temp_dir("kh_bench_sonoridad_");
  const double sr = 48000;
  const std::size_t frames = static_cast<std::size_t>(horas * 3600 * sr);
  const std::string ruta = carpeta + "/largo.f32";

  // Music-like stereo material with a slow level swell, written in pieces.
  {
    FILE* f = std::fopen(ruta.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + ruta);
    // One second of stereo, 96000 floats, reused for each piece and freed at the end of this
    // block, before the measurement starts.
    std::vector<float> trozo(2 * 48000);
    for (std::size_t s = 0; s < frames; s += 48000) {
      const std::size_t m = std::min<std::size_t>(48000, frames - s);
      for (std::size_t i = 0; i < m; ++i) {
        // Time comes from the absolute frame s + i, so the sines and the swell run on unbroken
        // across pieces.
        const double t = static_cast<double>(s + i) / sr;
        const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * t / 97.0);
        trozo[2 * i] = static_cast<float>(0.3 * env * std::sin(2 * std::numbers::pi * 440.0 * t));
        trozo[2 * i + 1] = static_cast<float>(0.3 * env * std::sin(2 * std::numbers::pi * 659.25 * t));
      }
      if (std::fwrite(trozo.data(), sizeof(float), 2 * m, f) != 2 * m) throw std::runtime_error("disk full?");
    }
    // fclose flushes what stdio still buffers, so a write error can first show up here.
    if (std::fclose(f) != 0) throw std::runtime_error("cannot close " + ruta);
  }
  std::printf("wrote %.1f h stereo at 48 kHz (%.2f GB); peak RSS so far %.1f MB\n", horas,
              static_cast<double>(frames) * 8 / 1e9, pico_rss_kb() / 1024.0);

  VistaCruda vista(ruta, 2, frames);
  const auto t0 = std::chrono::steady_clock::now();
  const audio_tools::LoudnessResult r = audio_tools::sonoridad(vista, sr);
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("sonoridad: lufs %.3f  pico_db %.3f  lra %.3f  in %.1f s\n", r.lufs, r.pico_db, r.lra, segundos);
  std::printf("peak RSS: %.1f MB (target < 100 MB)\n", pico_rss_kb() / 1024.0);
  if (argc <= 2) core::remove_tree(carpeta);
  // The peak covers the whole process, writing included; 102400 kB or more gives exit status 1.
  return pico_rss_kb() < 100 * 1024 ? 0 : 1;
}
