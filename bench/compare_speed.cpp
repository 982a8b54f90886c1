// Speed of the fingerprint comparison: two three-hour fingerprints on one
// thread, and one three-hour recording against 200 five-minute clips (one
// thread, then the job's worker count). Prints its figures; never run as a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/pool.h"
#include "media/audio_reader.h"
#include "sync/align/compare.h"
#include "sync/align/fingerprint.h"

using namespace align;
using namespace media;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = std::clamp(nd(rng), -6.0f, 6.0f);
  return v;
}

// Columns [c0, c0 + cols) of f with a little independent noise on top.
Fingerprint excerpt(const Fingerprint& f, std::size_t c0, std::size_t cols, std::uint32_t seed) {
  // v starts as unit noise and is overwritten in place by half of it plus the excerpt. Values are
  // laid out band after band, column t of band b at b * cols + t. The caller must keep c0 + cols
  // within f.
  auto v = noise(f.bands() * cols, seed);
  for (std::size_t b = 0; b < f.bands(); ++b)
    for (std::size_t t = 0; t < cols; ++t) v[b * cols + t] = 0.5f * v[b * cols + t] + f.at(b, c0 + t);
  return Fingerprint(f.bands(), cols, std::move(v));
}

}  // namespace

int main() {
  // Fingerprints are counted at 100 columns per second, so three hours are 1,080,000 columns.
  const std::size_t three_h = 3 * 3600 * 100;  // columns
  const std::size_t five_min = 5 * 60 * 100;
  // Line buffering makes each figure appear as soon as it is printed, even when the output goes to
  // a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("engine::compare speed\n");

  {
    const std::size_t n = std::size_t{8000} * 600;  // 10 min of audio
    FloatAudio a(noise(n, 99));
    auto t0 = Clock::now();
    auto fp = fingerprint(a);
    const double t = seconds_since(t0);
    std::printf("fingerprint of 10 min of audio (one thread): %.3f s (%zu columns; %.2f s per hour)\n", t,
                fp ? fp->cols() : 0, t * 6);
    t0 = Clock::now();
    // Six identical jobs read the same audio; with perfect scaling this would take as long as the
    // single run above.
    core::parallel_for(6, 6, [&](std::size_t) { (void)fingerprint(a); });
    std::printf("fingerprint of 10 min of audio on 6 threads at once: %.3f s for all six\n", seconds_since(t0));
  }

  const Fingerprint rec(12, three_h, noise(12 * three_h, 1));
  {
    // B: the recording from 1000 s on, then 1000 s of other sound.
    const Fingerprint other(12, 100000, noise(12 * 100000, 2));
    std::vector<float> v(12 * three_h);
    for (std::size_t b = 0; b < 12; ++b) {
      // Column t of B is column t + 100000 of rec for the first 980,000 columns, so the offset to
      // expect is 1000 s. The last 100,000 columns match nothing in rec.
      std::copy(rec.row(b) + 100000, rec.row(b) + three_h, v.begin() + b * three_h);
      std::copy(other.row(b), other.row(b) + 100000, v.begin() + b * three_h + (three_h - 100000));
    }
    const Fingerprint b(12, three_h, std::move(v));
    for (int run = 1; run <= 3; ++run) {
      auto t0 = Clock::now();
      auto r = compare(rec, b);
      const double t = seconds_since(t0);
      std::printf("3 h against 3 h, run %d (one thread): %.3f s  off=%.3f z=%.1f ratio=%.2f  [target < 2 s]\n",
                  run, t, r ? r->off : 0.0, r ? r->z : 0.0, r ? r->ratio : 0.0);
    }
  }

  std::vector<Fingerprint> clips;
  // Clips start 50 s apart and last 300 s, so neighbours overlap. The last starts at column 199 *
  // 5000 + 123 = 995,123 and ends at 1,025,123, still inside rec.
  for (int i = 0; i < 200; ++i)
    clips.push_back(excerpt(rec, static_cast<std::size_t>(i) * 5000 + 123, five_min, 1000 + i));

  auto batch = [&](unsigned workers, const char* label) {
    // Workers write their own elements at the same time. int keeps these separate in memory,
    // whereas vector<bool> would pack several into one word and make the writes race.
    std::vector<int> found(clips.size(), 0);
    auto t0 = Clock::now();
    core::parallel_for(clips.size(), workers, [&](std::size_t i) {
      auto r = compare(rec, clips[i]);
      // The clip's first column in seconds: clip 10 starts at column 50,123, so 501.23 s.
      const double want = (static_cast<double>(i) * 5000 + 123) / 100.0;
      // A clip counts as found only if there is a result, it is accepted and its offset lies
      // within 0.02 s, two columns, of the true one.
      found[i] = r && _acepta(r) && std::abs(r->off - want) < 0.02;
    });
    const double t = seconds_since(t0);
    int ok = 0;
    for (int f : found) ok += f;
    std::printf("3 h against 200 x 5 min, %s, %u thread(s): %.2f s (%.3f s per clip), %d/200 found\n", label,
                workers, t, t / clips.size(), ok);
  };
  set_spectra_cache_budget(0);
  batch(1, "no transform cache");
  set_spectra_cache_budget(std::size_t{256} << 20);
  // Emptied so that the one-thread batch starts cold. Nothing clears it before the six-thread
  // batch, which can use whatever is still cached, so those two times differ by more than the
  // thread count.
  clear_spectra_cache();
  batch(1, "transform cache 256 MB");
  batch(6, "transform cache 256 MB");
  return 0;
}
