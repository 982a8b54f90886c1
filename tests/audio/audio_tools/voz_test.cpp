#include "audio/audio_tools/voz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/audio_tools/util.h"

namespace audio_tools {
namespace {

using prueba::componente;
using prueba::ruido_blanco;
using prueba::seno;

double db(double g) { return 20.0 * std::log10(g); }

TEST(Campana, CurveValuesOfTheDefaults) {
  struct Caso {
    double hz, db;
  };
  std::vector<double> f;
  std::vector<Caso> casos = {{100, -0.57}, {300, -1.97}, {600, -0.93}, {1000, 0.52},  {2000, 2.44},
                             {3200, 2.99}, {5000, 2.54}, {8000, 1.48}, {12000, 0.69}};
  for (auto c : casos) f.push_back(c.hz);
  auto p = campana(f, 3200, 0.9, 3.0), m = campana(f, 300, 1.0, -2.0);
  for (std::size_t i = 0; i < casos.size(); ++i) EXPECT_NEAR(db(p[i] * m[i]), casos[i].db, 0.006) << casos[i].hz;
  // Bin 0 is taken at 1 Hz, far below both bells.
  std::vector<double> cero = {0.0};
  EXPECT_NEAR(campana(cero, 300, 1.0, -2.0)[0], 1.0, 1e-6);
  // Half the gain 1.1774/q octaves from the centre.
  std::vector<double> media = {3200.0 * std::pow(2.0, 1.1774 / 0.9)};
  EXPECT_NEAR(db(campana(media, 3200, 0.9, 3.0)[0]), 1.5, 0.001);
}

TEST(RealzarVoz, SteadySinesAreLiftedAndCutWithoutDelay) {
  for (double sr : {44100.0, 48000.0, 96000.0}) {
    struct Caso {
      double hz, db;
    };
    for (Caso c : {Caso{3200, 2.99}, Caso{300, -1.97}}) {
      const std::size_t N = static_cast<std::size_t>(3 * sr);
      auto x = seno(c.hz, sr, N, 0.25);
      Buffer y = realzar_voz(Buffer::mono(x), sr);
      ASSERT_EQ(y.frames, N);
      auto r = componente(y.data, c.hz, sr, N / 4, 3 * N / 4) / componente(x, c.hz, sr, N / 4, 3 * N / 4);
      EXPECT_NEAR(db(std::abs(r)), c.db, 0.02) << c.hz << " Hz at " << sr;
      EXPECT_NEAR(std::arg(r), 0.0, 1e-3) << c.hz << " Hz at " << sr;
    }
  }
}

TEST(RealzarVoz, FullScaleIsNotClipped) {
  auto x = seno(3200, 48000, 48000, 1.0);
  Buffer y = realzar_voz(Buffer::mono(x), 48000);
  float pico = 0;
  for (std::size_t i = 8000; i < 40000; ++i) pico = std::max(pico, std::fabs(y.data[i]));
  EXPECT_NEAR(pico, std::pow(10.0, 2.99 / 20), 0.01);
}

TEST(RealzarVoz, FlatCurveReturnsTheInput) {
  auto x = ruido_blanco(20000, 0.9, 4);
  Buffer y = realzar_voz(Buffer::mono(x), 48000, 0.0, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y.data[i], x[i], 2e-6);
}

TEST(RealzarVoz, ShapesSilenceAndChannels) {
  Buffer silencio = Buffer::interleaved(std::vector<float>(3 * 5000, 0.0f), 3);
  Buffer y = realzar_voz(silencio, 48000);
  EXPECT_EQ(y.channels, 3);
  EXPECT_FALSE(y.one_dim);
  EXPECT_TRUE(std::all_of(y.data.begin(), y.data.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(realzar_voz(Buffer::mono({}), 48000).frames, 0u);
  EXPECT_TRUE(realzar_voz(Buffer::mono({0.1f, 0.2f}), 48000).one_dim);

  // Each channel is processed on its own: a stereo pair equals two mono runs.
  auto a = ruido_blanco(7000, 0.5, 1), b = ruido_blanco(7000, 0.5, 2);
  std::vector<float> st(14000);
  for (std::size_t i = 0; i < 7000; ++i) {
    st[2 * i] = a[i];
    st[2 * i + 1] = b[i];
  }
  Buffer yst = realzar_voz(Buffer::interleaved(st, 2), 48000);
  EXPECT_EQ(yst.column(0), realzar_voz(Buffer::mono(a), 48000).data);
  EXPECT_EQ(yst.column(1), realzar_voz(Buffer::mono(b), 48000).data);
}

}  // namespace
}  // namespace audio_tools
