#include "sync/align/fingerprint.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

#include "core/fft.h"
#include "core/numeric.h"
#include "sync/align/band_spectra.h"
#include "sync/align/constants.h"

namespace align {


namespace {

constexpr std::size_t kBins = WIN / 2 + 1;
constexpr std::size_t kChunk = 20000;  // frames per range read (~200 s of audio)
// Frames per range read when the runs are spread over threads: each thread
// holds one run's audio, so the runs are smaller (~20 s of audio).
constexpr std::size_t kSpreadChunk = 2000;
constexpr int kMinFrames = 100;

BandMatrix build_band_matrix() {
  BandMatrix bm;
  double edge[NB + 1];
  for (int i = 0; i <= NB; ++i)
    edge[i] = 120.0 * std::pow(3800.0 / 120.0, static_cast<double>(i) / NB);
  // The geometric formula lands within rounding of the intended end points.
  edge[0] = 120.0;
  edge[NB] = 3800.0;
  for (std::size_t j = 0; j < kBins; ++j) {
    const double f = static_cast<double>(j) * media::SR / WIN;
    for (int i = 0; i < NB; ++i)
      if (edge[i] <= f && f < edge[i + 1]) bm.m[j * NB + i] = 1.0f;
  }
  return bm;
}

std::atomic<std::uint64_t> g_next_id{1};

// Floats in an order-keeping unsigned form: comparing keys compares values
// (-0 just below +0).
inline std::uint32_t order_key(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

inline float from_key(std::uint32_t k) {
  const std::uint32_t b = (k & 0x80000000u) ? (k & 0x7fffffffu) : ~k;
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// The values of rank r0 and r0 + 1 (from 0, in increasing order) of v[0..n),
// found by counting the keys' top halves and then, within the bucket that
// holds a rank, their bottom halves: no copy of the values, whose number
// reaches millions for a recording of hours.
std::pair<float, float> ranks(const float* v, std::size_t n, std::size_t r0) {
  std::vector<std::size_t> count(1u << 16);
  for (std::size_t i = 0; i < n; ++i) ++count[order_key(v[i]) >> 16];
  auto rank = [&](std::size_t r) {
    std::uint32_t top = 0;
    std::size_t below = 0;
    while (below + count[top] <= r) below += count[top++];
    std::vector<std::size_t> low(1u << 16);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t k = order_key(v[i]);
      if ((k >> 16) == top) ++low[k & 0xffffu];
    }
    std::uint32_t bottom = 0;
    while (below + low[bottom] <= r) below += low[bottom++];
    return from_key((top << 16) | bottom);
  };
  const float a = rank(r0);
  return {a, r0 + 1 < n ? rank(r0 + 1) : a};
}

}  // namespace

// The values of the two ranks around the position, then core::percentile's
// arithmetic in double.
double _band_percentile(const float* v, std::size_t n, double q) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(v[i])) return std::numeric_limits<double>::quiet_NaN();
  const double count = static_cast<double>(n);
  double pos = q / 100.0 * (count - 1);
  if (pos < 0) pos = 0;
  if (pos > count - 1) pos = count - 1;
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto [fa, fb] = ranks(v, n, lo);
  const double a = fa;
  const double b = fb;
  const double frac = pos - static_cast<double>(lo);
  if (frac == 0) return a;
  if (frac >= 0.5) return b - (b - a) * (1 - frac);
  return a + (b - a) * frac;
}

const BandMatrix& _band_matrix() {
  static std::once_flag once;
  static BandMatrix matrix;
  std::call_once(once, [] { matrix = build_band_matrix(); });
  return matrix;
}

// ---------------------------------------------------------------- containers

struct Fingerprint::Impl {
  std::size_t bands = 0;
  std::size_t cols = 0;
  std::vector<float> values;
  std::uint64_t id = 0;
  ~Impl() { detail::forget_spectra(id); }
};

Fingerprint::Fingerprint() : Fingerprint(NB, 0, {}) {}

Fingerprint::Fingerprint(std::size_t bands, std::size_t cols, std::vector<float> values) {
  auto p = std::make_shared<Impl>();
  p->bands = bands;
  p->cols = cols;
  values.resize(bands * cols, 0.0f);
  p->values = std::move(values);
  p->id = g_next_id.fetch_add(1);
  impl_ = std::move(p);
}

std::size_t Fingerprint::bands() const { return impl_->bands; }
std::size_t Fingerprint::cols() const { return impl_->cols; }
const float* Fingerprint::data() const { return impl_->values.data(); }
std::span<const float> Fingerprint::values() const { return impl_->values; }
std::uint64_t Fingerprint::id() const { return impl_->id; }

FingerprintView::FingerprintView(const Fingerprint& f)
    : data(f.data()), bands(f.bands()), cols(f.cols()), stride(f.cols()), key(f.id()), col0(0) {}

FingerprintView FingerprintView::columns(std::size_t c0, std::size_t c1) const {
  c1 = std::min(c1, cols);
  c0 = std::min(c0, c1);
  FingerprintView v = *this;
  v.data = data + c0;
  v.cols = c1 - c0;
  v.col0 = col0 + c0;
  return v;
}

// ---------------------------------------------------------------- fingerprint

std::optional<Fingerprint> fingerprint(const media::AudioReader& x, const BlockRunner& run_blocks) {
  const auto N = static_cast<std::int64_t>(x.size());
  const std::int64_t nf = core::floordiv(N - WIN, HOP) + 1;
  if (nf < kMinFrames) return std::nullopt;
  const auto n = static_cast<std::size_t>(nf);
  auto run = [&](std::size_t count, const std::function<void(std::size_t)>& fn) {
    if (run_blocks && count > 1) {
      run_blocks(count, fn);
    } else {
      for (std::size_t i = 0; i < count; ++i) fn(i);
    }
  };

  const BandMatrix& M = _band_matrix();
  // Bins of each band (the matrix is an indicator, so a band's energy is the
  // plain sum of its bins' powers).
  std::size_t bin_lo[NB], bin_hi[NB];
  for (int b = 0; b < NB; ++b) {
    bin_lo[b] = kBins;
    bin_hi[b] = 0;
    for (std::size_t j = 0; j < kBins; ++j)
      if (M.at(j, b) != 0.0f) {
        bin_lo[b] = std::min(bin_lo[b], j);
        bin_hi[b] = j + 1;
      }
  }

  float w[WIN];
  for (int j = 0; j < WIN; ++j)
    w[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / (WIN - 1)));

  // Band energies, band-major (each band's n values contiguous): every later
  // step works along time within one band. Each run of frames reads its own
  // stretch of audio; a frame depends on its own samples only.
  std::vector<float> E(static_cast<std::size_t>(NB) * n);
  const std::size_t per = run_blocks && n > kChunk ? kSpreadChunk : kChunk;
  run((n + per - 1) / per, [&](std::size_t c) {
    const std::size_t s = c * per;
    const std::size_t e = std::min(n, s + per);
    const std::size_t a0 = s * HOP;
    const std::size_t len = (e - 1) * HOP + WIN - a0;
    std::vector<float> chunk(len, 0.0f);
    float frame[WIN];
    std::complex<float> X[kBins];
    float P[kBins];
    x.read(a0, len, chunk.data());
    for (std::size_t i = s; i < e; ++i) {
      const float* src = chunk.data() + (i - s) * HOP;
      for (int j = 0; j < WIN; ++j) frame[j] = src[j] * w[j];
      core::fft::rfft_into(frame, WIN, X);
      for (std::size_t j = 0; j < kBins; ++j) P[j] = X[j].real() * X[j].real() + X[j].imag() * X[j].imag();
      for (int b = 0; b < NB; ++b) {
        float acc = 0.0f;
        for (std::size_t j = bin_lo[b]; j < bin_hi[b]; ++j) acc += P[j];
        E[static_cast<std::size_t>(b) * n + i] = acc;
      }
    }
  });

  const std::size_t k = static_cast<std::size_t>(core::py_int(2 * ENV_RATE));  // 200 frames
  const bool local_mean = n > 2 * k;

  // Each band on its own.
  run(NB, [&](std::size_t b) {
    float* L = E.data() + b * n;
    // Levels in dB; a band without energy sits at -120 dB.
    for (std::size_t i = 0; i < n; ++i) L[i] = 10.0f * std::log10(L[i] + 1e-12f);
    // Cut the quiet floor: nothing below the 30th percentile + 3 dB counts.
    const float F = static_cast<float>(_band_percentile(L, n, 30.0)) + 3.0f;
    for (std::size_t i = 0; i < n; ++i) L[i] = std::max(L[i], F);
    // Rises only: first difference (the first frame against itself), rectified.
    float prev = L[0];
    L[0] = 0.0f;
    for (std::size_t i = 1; i < n; ++i) {
      const float cur = L[i];
      L[i] = std::max(cur - prev, 0.0f);
      prev = cur;
    }
    // Smooth along time with 1/4, 1/2, 1/4 (the end frames keep their values).
    {
      float before = L[0];
      for (std::size_t i = 1; i + 1 < n; ++i) {
        const float cur = L[i];
        L[i] = 0.25f * before + 0.5f * cur + 0.25f * L[i + 1];
        before = cur;
      }
    }
    float* out = L;
    if (local_mean) {
      // Remove slow changes: the mean of 200 frames before to 199 after,
      // from the running sums C[i] = L[0] + ... + L[i-1] (in float, added one
      // after another). Each pass below runs through them again and keeps
      // only the 2k + 1 around the frame it is at, so a band needs no array
      // beside its own however long the recording.
      const std::size_t ring = 2 * k + 2;
      std::vector<float> C(ring);
      std::size_t next = 0;  // the next running sum to work out
      auto sum_to = [&](std::size_t j) {
        for (; next <= j; ++next) C[next % ring] = next == 0 ? 0.0f : C[(next - 1) % ring] + L[next - 1];
        return C[j % ring];
      };
      // A frame less its local mean, in double.
      auto detrended = [&](std::size_t i) {
        const std::size_t lo = i >= k ? i - k : 0;
        const std::size_t hi = std::min(i + k, n);
        const float upper = sum_to(hi);
        const float sum = upper - C[lo % ring];
        return static_cast<double>(L[i]) - static_cast<double>(sum) / static_cast<double>(hi - lo);
      };
      double mu = 0.0;
      for (std::size_t i = 0; i < n; ++i) mu += detrended(i);
      mu /= static_cast<double>(n);
      double ss = 0.0;
      next = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = detrended(i) - mu;
        ss += d * d;
      }
      const double sd = std::sqrt(ss / static_cast<double>(n)) + 1e-6;
      // In place: the running sums reach k frames ahead of the one written,
      // so every frame they add is still its own value when it is added.
      next = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = detrended(i) - mu;
        out[i] = static_cast<float>(std::clamp(d / sd, -6.0, 6.0));
      }
    } else {
      const float mu = static_cast<float>(core::mean(std::span<const float>(L, n)));
      for (std::size_t i = 0; i < n; ++i) L[i] -= mu;
      const float sd = static_cast<float>(core::pstdev(std::span<const float>(L, n))) + 1e-6f;
      for (std::size_t i = 0; i < n; ++i) out[i] = std::clamp(L[i] / sd, -6.0f, 6.0f);
    }
  });
  return Fingerprint(NB, n, std::move(E));
}

}  // namespace align
