/*
 * Re-times audio by a clock factor into a file of raw floats, one block of output samples at a
 * time. Each block works out which input samples its positions touch, reads just those,
 * interpolates and writes at its own place in the file, so blocks share only the descriptor and
 * values that no longer change. Once all blocks are done the file is closed, with errors checked,
 * and then handed to a WarpedAudio that deletes it on destruction.
 */
#include "sync/align/warped_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace align {

// This body runs before raw_ is destroyed, so its path can still be read here.
WarpedAudio::~WarpedAudio() { ::unlink(raw_.path().c_str()); }

namespace {

// Output samples per block: 1 MB of floats, with about as much input, for
// each thread that computes blocks.
constexpr std::size_t kBlock = 1u << 18;

struct OutFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  explicit OutFile(const std::string& p) : path(p) {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A constructor that throws gets no destructor call, so a path that could not be opened is not
    // unlinked.
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se pudo escribir " + p);
  }
  ~OutFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
  // Writes n samples at sample position `at`; blocks may arrive in any order.
  void write_at(std::size_t at, const float* v, std::size_t n) const {
    // pwrite takes its own offset and leaves the shared file position alone, which lets several
    // threads use one descriptor. A short write moves all three counters on and loops for the
    // rest.
    const char* p = reinterpret_cast<const char*>(v);
    std::size_t left = n * sizeof(float);
    auto off = static_cast<off_t>(at * sizeof(float));
    while (left > 0) {
      ssize_t w = ::pwrite(fd, p, left, off);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "no se pudo escribir " + path);
      }
      p += w;
      off += static_cast<off_t>(w);
      left -= static_cast<std::size_t>(w);
    }
  }
  void finish() {
    int r = ::close(fd);
    // Cleared before the check so that the destructor cannot close the descriptor twice; if close
    // failed, keep stays false and the file is removed.
    fd = -1;
    if (r != 0) throw std::system_error(errno, std::generic_category(), "no se pudo escribir " + path);
    keep = true;
  }
};

}  // namespace

std::shared_ptr<const WarpedAudio> warp_audio_to_file(const media::AudioReader& x, double k,
                                                      const std::string& path,
                                                      const std::function<void()>& check,
                                                      const BlockRunner& run_blocks) {
  if (!std::isfinite(k) || !(k > 0.0))
    throw std::invalid_argument("warp_audio: the clock factor must be a positive number");
  const std::size_t L = x.size();
  const double len = std::trunc(static_cast<double>(L) / k);
  // Written as a negation so that an infinite length fails too; below this limit a double holds
  // whole numbers exactly.
  if (!(len < 9.0e15)) throw std::length_error("warp_audio: result too long");
  const auto n = static_cast<std::size_t>(len);
  OutFile out(path);
  // Rounded up: 600000 samples make 3 blocks, the last of 75712. Zero samples make none and leave
  // an empty file.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  float single = 0.0f;
  if (n > 0 && L == 1) x.read(0, 1, &single);
  // Same arithmetic as warp_audio, sample for sample; only the input is taken
  // from the range [lo, hi] that this block of output reads.
  auto block = [&](std::size_t b) {
    if (check) check();
    const std::size_t j0 = b * kBlock;
    const std::size_t j1 = std::min(n, j0 + kBlock);
    std::vector<float> y(j1 - j0);
    if (L == 1) {
      std::fill(y.begin(), y.end(), single);
    } else {
      const int64_t last = static_cast<int64_t>(L) - 2;
      int64_t lo = static_cast<int64_t>(static_cast<double>(j0) * k);
      // With k below 1 the last positions pass the final pair. For L = 10 and k = 0.5, j = 19
      // gives t = 9.5, i is held at 8 and w becomes 1.5.
      if (lo > last) lo = last;
      int64_t hi = static_cast<int64_t>(static_cast<double>(j1 - 1) * k);
      if (hi > last) hi = last;
      // Interpolation also reads the sample after i, so the inclusive range needs one more.
      hi += 1;
      std::vector<float> in(static_cast<std::size_t>(hi - lo + 1));
      std::size_t got = x.read(static_cast<std::size_t>(lo), in.size(), in.data());
      if (got != in.size()) throw std::runtime_error("warp_audio: short read of analysis audio");
      for (std::size_t j = j0; j < j1; ++j) {
        const double t = static_cast<double>(j) * k;
        int64_t i = static_cast<int64_t>(t);
        if (i > last) i = last;
        const float w = static_cast<float>(t - static_cast<double>(i));
        const auto r = static_cast<std::size_t>(i - lo);
        const float a = in[r] * (1.0f - w);
        const float c = in[r + 1] * w;
        y[j - j0] = a + c;
      }
    }
    out.write_at(j0, y.data(), y.size());
  };
  if (run_blocks) {
    run_blocks(blocks, block);
  } else {
    for (std::size_t b = 0; b < blocks; ++b) block(b);
  }
  // Closes the descriptor, so run_blocks must not return while a block is still writing.
  out.finish();
  return std::make_shared<const WarpedAudio>(path);
}

}  // namespace align
