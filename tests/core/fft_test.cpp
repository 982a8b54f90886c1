#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/fft.h"

using namespace core;

TEST(Fft, MatchesNumpyConventions) {
  std::vector<double> x{1, 2, 3, 4};
  auto X = fft::rfft(std::span<const double>(x));
  ASSERT_EQ(X.size(), 3u);
  EXPECT_DOUBLE_EQ(X[0].real(), 10);
  EXPECT_DOUBLE_EQ(X[1].real(), -2);
  EXPECT_DOUBLE_EQ(X[1].imag(), 2);
  EXPECT_DOUBLE_EQ(X[2].real(), -2);
  auto y = fft::irfft(std::span<const std::complex<double>>(X), 4);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], x[i], 1e-12);
  // zero padding by n, odd inverse length
  auto Xp = fft::rfft(std::span<const double>(x), 7);
  EXPECT_EQ(Xp.size(), 4u);
  auto yp = fft::irfft(std::span<const std::complex<double>>(Xp), 7);
  EXPECT_NEAR(yp[3], 4, 1e-12);
  EXPECT_NEAR(yp[6], 0, 1e-12);
  auto f = fft::rfftfreq(8, 0.5);
  EXPECT_EQ(f.size(), 5u);
  EXPECT_DOUBLE_EQ(f[4], 1.0);
}

TEST(Fft, FloatRoundTripAndInputPreserved) {
  std::vector<float> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * static_cast<float>(i * i));
  auto X = fft::rfft(std::span<const float>(x));
  auto keep = X;
  auto y = fft::irfft(std::span<const std::complex<float>>(X), 1000);
  EXPECT_EQ(X, keep);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-5);
}

TEST(Fft, ConcurrentUseOfManySizes) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([t, &bad] {
      for (int k = 0; k < 50; ++k) {
        std::size_t n = 64 + static_cast<std::size_t>((t * 50 + k) % 37);
        std::vector<double> x(n, 1.0);
        auto X = fft::rfft(std::span<const double>(x));
        if (std::abs(X[0].real() - static_cast<double>(n)) > 1e-9) ++bad;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}
