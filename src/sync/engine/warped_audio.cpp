/*
 * Resamples analysis audio by a clock factor with linear interpolation and streams it as raw
 * floats to a file, so only one block of output and the input it needs are buffered here.
 * warp_audio_to_file writes through OutFile, which deletes the file unless finish succeeds. The
 * WarpedAudio it returns then takes the path and deletes the file when destroyed. The caller's
 * check runs before each block and can stop the work by throwing.
 */
#include "sync/engine/warped_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace engine {

WarpedAudio::~WarpedAudio() { ::unlink(raw_.path().c_str()); }

namespace {

// Output samples per block: 4 MB of floats, with about as much input.
constexpr std::size_t kBlock = 1u << 20;

struct OutFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  explicit OutFile(const std::string& p) : path(p) {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se pudo escribir " + p);
  }
  ~OutFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
  void write_all(const float* v, std::size_t n) {
    const char* p = reinterpret_cast<const char*>(v);
    std::size_t left = n * sizeof(float);
    while (left > 0) {
      // write may take fewer bytes than asked, so the loop advances by what was taken.
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "no se pudo escribir " + path);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  void finish() {
    // Some filesystems report write errors only on close, so its result decides whether the file
    // is kept. fd is cleared either way so that the destructor does not close it again.
    int r = ::close(fd);
    fd = -1;
    if (r != 0) throw std::system_error(errno, std::generic_category(), "no se pudo escribir " + path);
    keep = true;
  }
};

}  // namespace

std::shared_ptr<const WarpedAudio> warp_audio_to_file(const AudioReader& x, double k,
                                                      const std::string& path,
                                                      const std::function<void()>& check) {
  if (!std::isfinite(k) || !(k > 0.0))
    throw std::invalid_argument("warp_audio: the clock factor must be a positive number");
  const std::size_t L = x.size();
  const double len = std::trunc(static_cast<double>(L) / k);
  // A tiny k can make the quotient huge or infinite; it is refused before the integer cast, which
  // would be undefined.
  if (!(len < 9.0e15)) throw std::length_error("warp_audio: result too long");
  const auto n = static_cast<std::size_t>(len);
  OutFile out(path);
  std::vector<float> y;
  std::vector<float> in;
  // A single sample has no neighbour to interpolate with, so its value fills the output.
  if (n > 0 && L == 1) {
    float v = 0.0f;
    x.read(0, 1, &v);
    y.assign(std::min(n, kBlock), v);
    for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
      if (check) check();
      out.write_all(y.data(), std::min(kBlock, n - j0));
    }
  } else if (n > 0) {
    // Same arithmetic as warp_audio, sample for sample; only the input is
    // taken from the block [lo, hi] that this block of output reads.
    const int64_t last = static_cast<int64_t>(L) - 2;
    for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
      if (check) check();
      const std::size_t j1 = std::min(n, j0 + kBlock);
      int64_t lo = static_cast<int64_t>(static_cast<double>(j0) * k);
      if (lo > last) lo = last;
      int64_t hi = static_cast<int64_t>(static_cast<double>(j1 - 1) * k);
      if (hi > last) hi = last;
      // Each output mixes in[r] and in[r + 1], so one sample past the last index is read.
      hi += 1;
      in.resize(static_cast<std::size_t>(hi - lo + 1));
      std::size_t got = x.read(static_cast<std::size_t>(lo), in.size(), in.data());
      if (got != in.size()) throw std::runtime_error("warp_audio: short read of analysis audio");
      y.resize(j1 - j0);
      for (std::size_t j = j0; j < j1; ++j) {
        const double t = static_cast<double>(j) * k;
        int64_t i = static_cast<int64_t>(t);
        // The clamp keeps in[r + 1] inside the input. With L = 10 and k = 0.5, output 19 falls at
        // 9.5, uses samples 8 and 9 with w = 1.5 and so extends their line past the end.
        if (i > last) i = last;
        const float w = static_cast<float>(t - static_cast<double>(i));
        const auto r = static_cast<std::size_t>(i - lo);
        const float a = in[r] * (1.0f - w);
        const float b = in[r + 1] * w;
        y[j - j0] = a + b;
      }
      out.write_all(y.data(), y.size());
    }
  }
  out.finish();
  return std::make_shared<const WarpedAudio>(path);
}

}  // namespace engine
