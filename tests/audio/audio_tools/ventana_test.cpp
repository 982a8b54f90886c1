#include "audio/audio_tools/ventana.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace audio_tools {
namespace {

TEST(VentanaMax, DocumentedExamples) {
  struct Caso {
    std::size_t w;
    std::vector<double> a, esperado;
  };
  std::vector<Caso> casos = {
      {4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {4, 4, 4, 5, 6, 7, 8, 9, 10, 11, 11}},
      {5, {0, 0, 0, 0, 0, 9, 0, 0, 0, 0}, {0, 0, 0, 9, 9, 9, 9, 9, 9, 9}},
      {3, {-5, -4, -3, -2, -1, -6, -7}, {-3, -3, -2, -1, -1, -1, -6}},
      {1, {3, -1, 2}, {3, -1, 2}},
      {10, {3, -1, 2}, {3, 3, 3}},
      {3, {}, {}},
  };
  for (const auto& c : casos) EXPECT_EQ(_ventana_max(c.a, c.w), c.esperado) << "w=" << c.w;
}

TEST(VentanaMax, ZeroWindowIsAnError) {
  std::vector<float> a = {1, 2};
  EXPECT_THROW(_ventana_max(a, 0), std::invalid_argument);
}

// The definition, position by position: the centred window, widened to the
// whole first block where it would start before 0 and to the whole last block
// where it would end past the last block.
template <class T>
std::vector<T> por_fuerza(const std::vector<T>& a, std::size_t w) {
  const std::size_t n = a.size(), k = (n + w - 1) / w, h = w / 2;
  std::vector<T> r(n);
  for (std::size_t i = 0; i < n; ++i) {
    long lo = long(i) - long(h), hi = long(i) - long(h) + long(w) - 1;
    if (lo < 0) {
      lo = 0;
      hi = std::max<long>(hi, long(std::min(w, n)) - 1);
    }
    if (hi > long(k * w) - 1) lo = std::min<long>(lo, long((k - 1) * w));
    hi = std::min<long>(hi, long(n) - 1);
    r[i] = *std::max_element(a.begin() + lo, a.begin() + hi + 1);
  }
  return r;
}

TEST(VentanaMax, MatchesBruteForceOnRandomInput) {
  std::mt19937 g(12345);
  std::normal_distribution<double> d(0.0, 1.0);
  for (int rep = 0; rep < 300; ++rep) {
    const std::size_t n = g() % 200, w = 1 + g() % 40;
    std::vector<double> a(n);
    for (auto& v : a) v = d(g);
    auto r = _ventana_max(a, w);
    ASSERT_EQ(r, por_fuerza(a, w)) << "n=" << n << " w=" << w;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_GE(r[i], a[i]);
      ASSERT_NE(std::find(a.begin(), a.end(), r[i]), a.end());  // only the input's own values
    }
    std::vector<float> f(a.begin(), a.end());
    std::vector<float> neg(n);
    for (std::size_t i = 0; i < n; ++i) neg[i] = -f[i];
    auto mn = _ventana_max(neg, w);
    for (std::size_t i = 0; i < n; ++i) ASSERT_LE(-mn[i], f[i]);  // a sliding minimum by negation
  }
}

TEST(VentanaMax, InteriorIsTheExactCentredWindow) {
  std::mt19937 g(7);
  std::vector<float> a(1000);
  for (auto& v : a) v = float(g() % 1000);
  const std::size_t w = 31, h = 15;
  auto r = _ventana_max(a, w);
  for (std::size_t i = h; i + w - h <= 992; ++i)
    ASSERT_EQ(r[i], *std::max_element(a.begin() + (i - h), a.begin() + (i - h + w))) << i;
}

}  // namespace
}  // namespace audio_tools
