#include "audio/mejoras/perfil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/mejoras/cancelado.h"

using mejoras::_perfil_por_trozos;

namespace {

// A generated recording that never exists whole: each sample comes from a
// function of its frame index; every read is logged.
class Sintetica final : public audio_tools::FrameSource {
 public:
  Sintetica(std::size_t n, int ch, std::function<float(std::size_t)> f) : n_(n), ch_(ch), f_(std::move(f)) {}
  std::size_t frames() const override { return n_; }
  int channels() const override { return ch_; }
  void read(std::size_t start, std::size_t n, float* out) const override {
    if (start + n > n_) throw std::out_of_range("fuera");
    lecturas.push_back({start, n});
    for (std::size_t i = 0; i < n; ++i)
      for (int c = 0; c < ch_; ++c) out[i * ch_ + c] = f_(start + i);
  }
  mutable std::vector<std::pair<std::size_t, std::size_t>> lecturas;

 private:
  std::size_t n_;
  int ch_;
  std::function<float(std::size_t)> f_;
};

// Deterministic 512-periodic pattern: frames that start a whole number of
// hops apart see the same samples, so they have the same spectrum.
float patron(std::size_t i) {
  uint32_t k = static_cast<uint32_t>(i % 512) * 2654435761u;
  return static_cast<float>((k >> 8) & 0xffff) / 65536.0f - 0.5f;
}

}  // namespace

TEST(PerfilPorTrozos, TwoHourRecordingReads36ChunksAndPoolsTheQuietest) {
  const std::size_t sr = 48000, L = 480000, n = 7200 * sr;
  // Chunk starts, evenly spread, the last ending at the end of the file.
  std::vector<std::size_t> inicios;
  for (int j = 0; j < 36; ++j) inicios.push_back(static_cast<std::size_t>(j * ((n - L) / 35.0)));
  inicios.back() = n - L;
  auto trozo_de = [&](std::size_t i) -> int {
    for (int j = 0; j < 36; ++j)
      if (i >= inicios[j] && i < inicios[j] + L) return j;
    return -1;
  };
  // Within a chunk the pattern restarts at the chunk's start, so all 934
  // frames of a chunk share one spectrum, scaled by the chunk's amplitude².
  auto amplitud = [](int j) { return j < 17 ? float(j + 1) : j == 17 ? 100.0f : 1000.0f; };

  Sintetica base(n, 2, [&](std::size_t i) {
    int j = trozo_de(i);
    return j < 0 ? 0.0f : patron(i - inicios[j]);
  });
  auto ref = _perfil_por_trozos(base, sr);
  ASSERT_EQ(base.lecturas.size(), 36u);
  for (int j = 0; j < 36; ++j) {
    EXPECT_EQ(base.lecturas[j].first, inicios[j]);
    EXPECT_EQ(base.lecturas[j].second, L);
  }

  Sintetica x(n, 2, [&](std::size_t i) {
    int j = trozo_de(i);
    return j < 0 ? 0.0f : amplitud(j) * patron(i - inicios[j]);
  });
  auto p = _perfil_por_trozos(x, sr);
  ASSERT_EQ(p.size(), 1025u);
  // 233 quiet frames kept per chunk, 8388 pooled, total 33552: the mean of the
  // 4026 quietest = 17 whole chunks (amplitudes 1..17) and 65 frames of the
  // chunk of amplitude 100.
  const double esperado = (233.0 * 1785.0 + 65.0 * 10000.0) / 4026.0;
  for (std::size_t b = 0; b < p.size(); ++b) {
    if (ref[b] < 1e-6) continue;
    ASSERT_NEAR(p[b] / (ref[b] - 1e-12), esperado, esperado * 1e-3) << "bin " << b;
  }
}

TEST(PerfilPorTrozos, ChunkPlacement) {
  const double sr = 1000;
  const std::size_t L = 10000;
  Sintetica dos(2 * L, 1, patron);
  _perfil_por_trozos(dos, sr);
  ASSERT_EQ(dos.lecturas.size(), 2u);
  EXPECT_EQ(dos.lecturas[0], (std::pair<std::size_t, std::size_t>(0, L)));
  EXPECT_EQ(dos.lecturas[1], (std::pair<std::size_t, std::size_t>(L, L)));

  Sintetica corta(7000, 1, patron);
  _perfil_por_trozos(corta, sr);
  ASSERT_EQ(corta.lecturas.size(), 1u);
  EXPECT_EQ(corta.lecturas[0], (std::pair<std::size_t, std::size_t>(0, 7000)));
}

TEST(PerfilPorTrozos, SilenceComesFirstAndEveryBinIsPositive) {
  // Noise with a silent stretch longer than the pooled share: the profile is
  // the floor value in every bin.
  Sintetica x(48000 * 60, 1, [](std::size_t i) { return i % 480000 < 200000 ? 0.0f : patron(i * 7); });
  auto p = _perfil_por_trozos(x, 48000);
  ASSERT_EQ(p.size(), 1025u);
  for (double v : p) EXPECT_EQ(v, 1e-12);

  Sintetica alta(96000 * 30, 1, [](std::size_t i) { return patron(i * 3); });
  auto q = _perfil_por_trozos(alta, 96000);
  ASSERT_EQ(q.size(), 2049u);
  for (double v : q) EXPECT_GE(v, 1e-12);
}

TEST(PerfilPorTrozos, TooShortFallsBackToWholeRecording) {
  Sintetica x(3000, 2, patron);
  auto p = _perfil_por_trozos(x, 48000);
  EXPECT_EQ(p.size(), 1025u);
  for (double v : p) EXPECT_GT(v, 0.0);
}

TEST(PerfilPorTrozos, CancelBeforeFirstRead) {
  Sintetica x(48000 * 60, 1, patron);
  core::CancelToken t;
  t.cancel();
  EXPECT_THROW(_perfil_por_trozos(x, 48000, &t), mejoras::Cancelado);
  EXPECT_TRUE(x.lecturas.empty());
}
