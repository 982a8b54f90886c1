#include "audio/audio_tools/limitador.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_tools/masterizar.h"
#include "audio/audio_tools/util.h"

namespace audio_tools {
namespace {

using prueba::ruido_blanco;
using prueba::seno;

TEST(Limitar, WindowSizes) {
  struct Caso {
    double sr;
    std::size_t w, r;
  };
  for (Caso c : {Caso{44100, 221, 3528}, Caso{48000, 241, 3840}, Caso{96000, 481, 7680}}) {
    EXPECT_EQ(limitar_ataque(c.sr), c.w);
    EXPECT_EQ(limitar_suelta(c.sr), c.r);
  }
  EXPECT_EQ(limitar_ataque(100), 3u);
  EXPECT_EQ(limitar_suelta(10), 3u);
}

TEST(Limitar, UnderTheCeilingIsBitIdentical) {
  // True peaks just under -1 dBFS, the very last frame on one too (white
  // noise at such sample peaks rises well above them between samples).
  std::vector<float> v(2 * 30000);
  for (std::size_t i = 0; i < 30000; ++i) {
    const double d = static_cast<double>(29999 - i);
    v[2 * i] = static_cast<float>(-0.89 * std::cos(2 * M_PI * 997.0 * d / 48000.0));
    v[2 * i + 1] = static_cast<float>(0.6 * std::sin(2 * M_PI * 3001.0 * d / 48000.0));
  }
  Buffer x = Buffer::interleaved(v, 2);
  Buffer y = limitar(x, 48000);
  EXPECT_EQ(y.data, x.data);
  EXPECT_EQ(y.channels, 2);
  Buffer m = Buffer::mono(ruido_blanco(1000, 0.5, 4));
  Buffer ym = limitar(m, 44100);
  EXPECT_TRUE(ym.one_dim);
  EXPECT_EQ(ym.data, m.data);
}

TEST(Limitar, TruePeaksBetweenSamplesAreHeldToo) {
  // A sine at a quarter of the rate, 45 degrees off the samples: every sample
  // is at 0.707 of a full-scale peak that lies between them. Two consecutive
  // samples of such a sine give its amplitude exactly, hypot(y[i], y[i+1]).
  const std::size_t N = 48000;
  const auto techo = static_cast<float>(std::pow(10.0, -1.0 / 20.0));
  for (const double amp : {1.0, 1.2}) {
    const auto v = seno(12000, 48000, N, amp, M_PI / 4);
    const Buffer y = limitar(Buffer::mono(v), 48000);
    for (std::size_t i = 2000; i + 2001 < N; ++i) {
      const double a = std::hypot(y.data[i], y.data[i + 1]);
      ASSERT_LE(a, techo * 1.001) << amp << " at " << i;
      ASSERT_GE(a, techo * 0.99) << amp << " at " << i;  // no more than needed
    }
  }
}

TEST(Limitar, SingleSpikeInAConstantSignal) {
  const std::size_t N = 48000, p = 20000;
  std::vector<float> v(N, 0.1f);
  v[p] = 2.0f;
  Buffer y = limitar(Buffer::mono(v), 48000);
  const auto techo = static_cast<float>(std::pow(10.0, -1.0 / 20.0));
  ASSERT_EQ(y.frames, N);
  // The spike itself lands on the ceiling, -1 dBFS.
  EXPECT_NEAR(y.data[p], 0.8912509f, 1e-6);
  const std::size_t w = 241, lejos = 241 + 3840 / 2;  // 2161
  for (std::size_t i = 0; i < N; ++i) {
    ASSERT_LE(std::fabs(y.data[i]), techo) << i;
    ASSERT_LE(std::fabs(y.data[i]), std::fabs(v[i])) << i;  // never raised
    const std::size_t d = i > p ? i - p : p - i;
    if (d <= 2 * w) {
      const float g = techo / 2.0f;
      ASSERT_EQ(y.data[i], v[i] * g) << i;
    } else if (d > lejos) {
      ASSERT_EQ(y.data[i], 0.1f) << i;
    } else {
      ASSERT_LT(y.data[i], 0.1f) << i;
    }
  }
  EXPECT_EQ(y.data[p], techo);
}

TEST(Limitar, OneGainForAllChannels) {
  const std::size_t N = 20000;
  auto l = seno(440, 48000, N, 0.5), r = seno(660, 48000, N, 0.3);
  l[10000] = 1.8f;
  std::vector<float> v(2 * N);
  for (std::size_t i = 0; i < N; ++i) {
    v[2 * i] = l[i];
    v[2 * i + 1] = r[i];
  }
  Buffer y = limitar(Buffer::interleaved(v, 2), 48000, -3.0);
  bool reducido = false;
  for (std::size_t i = 0; i < N; ++i) {
    if (l[i] == 0.0f || r[i] == 0.0f) continue;
    const float gl = y.data[2 * i] / l[i], gr = y.data[2 * i + 1] / r[i];
    ASSERT_NEAR(gl, gr, 1e-6) << i;
    reducido |= gr < 0.99f;
  }
  EXPECT_TRUE(reducido);
  EXPECT_LE(y.data[2 * 10000], float(std::pow(10.0, -3.0 / 20.0)));
}

TEST(Limitar, LoudNoiseStaysUnderTheCeilingEverywhere) {
  for (double techo_db : {-1.0, -1.3, -0.3}) {
    auto v = ruido_blanco(3 * 20000, 1.6, 8);
    Buffer y = limitar(Buffer::interleaved(v, 3), 44100, techo_db);
    const auto techo = static_cast<float>(std::pow(10.0, techo_db / 20.0));
    for (float s : y.data) ASSERT_LE(std::fabs(s), techo);
  }
}

TEST(Limitar, EmptyInput) {
  EXPECT_EQ(limitar(Buffer::mono({}), 48000).frames, 0u);
  EXPECT_EQ(limitar(Buffer::interleaved({}, 2), 48000).channels, 2);
}

// The stream fed in pieces of the given sizes (cycled), the output collected.
std::vector<float> en_trozos(const std::vector<float>& v, int C, double sr, const std::vector<std::size_t>& trozos,
                             double techo_db = -1.0) {
  Limitador lim(C, sr, techo_db);
  std::vector<float> out;
  const std::size_t N = v.size() / static_cast<std::size_t>(C);
  for (std::size_t p = 0, k = 0; p < N; ++k) {
    const std::size_t m = std::min(N - p, trozos[k % trozos.size()]);
    lim.procesar(std::span<const float>(v).subspan(p * C, m * C), out);
    EXPECT_LE(out.size(), (p + m) * C);  // nothing comes out before it went in
    p += m;
  }
  lim.terminar(out);
  return out;
}

TEST(Limitar, AStreamInPiecesIsTheWholeLimitedAtOnce) {
  // Peaks everywhere, on the joins too; lengths under and over the windows'
  // reach; pieces of one frame, odd sizes, and the whole at once.
  const auto ruido = ruido_blanco(3 * 30011, 0.7, 5);
  struct Caso {
    std::size_t frames;
    int C;
    double sr;
  };
  for (const Caso c : {Caso{30011, 3, 48000}, Caso{700, 1, 48000}, Caso{5, 2, 44100}, Caso{30011, 1, 8000}}) {
    std::vector<float> v(ruido.begin(), ruido.begin() + static_cast<std::ptrdiff_t>(c.frames * c.C));
    for (std::size_t i = 0; i < v.size(); i += 997) v[i] = 2.5f;
    const std::vector<float> entero = limitar(Buffer::interleaved(v, c.C), c.sr).data;
    for (const std::vector<std::size_t>& trozos :
         {std::vector<std::size_t>{1}, {241, 3, 4096}, {5000}, {c.frames}, {100000}}) {
      SCOPED_TRACE(std::to_string(c.frames) + " frames, first piece " + std::to_string(trozos[0]));
      EXPECT_EQ(en_trozos(v, c.C, c.sr, trozos), entero);
    }
  }
}

TEST(Limitar, APeakOnAJoinOfTheStreamIsHeld) {
  // A burst of a sine at a quarter of the rate, its peaks between samples,
  // 30 % over full scale, centred on the join of two pieces (and starting
  // right on one): each side needs the other's peaks to hold the ceiling.
  const std::size_t N = 48000, junta = 24000;
  const auto techo = static_cast<float>(std::pow(10.0, -1.0 / 20.0));
  auto v = seno(12000, 48000, N, 0.05, M_PI / 4);
  const auto fuerte = seno(12000, 48000, N, 1.3, M_PI / 4);
  for (const std::size_t desde : {junta - 100, junta}) {
    SCOPED_TRACE(desde);
    std::vector<float> x = v;
    std::copy(fuerte.begin() + static_cast<std::ptrdiff_t>(desde), fuerte.begin() + static_cast<std::ptrdiff_t>(desde + 200),
              x.begin() + static_cast<std::ptrdiff_t>(desde));
    const std::vector<float> y = en_trozos(x, 1, 48000, {junta, N});
    ASSERT_EQ(y.size(), N);
    for (std::size_t i = 0; i + 1 < N; ++i) {
      ASSERT_LE(std::fabs(y[i]), techo) << i;
      // Two consecutive samples of this sine give its amplitude.
      ASSERT_LE(std::hypot(y[i], y[i + 1]), techo * 1.001) << i;
    }
    // No more than needed (the burst's sudden edges rise a little higher).
    EXPECT_GE(std::hypot(y[desde + 100], y[desde + 101]), techo * 0.98);
  }
}

TEST(Masterizar, Targets) {
  using V = std::variant<std::string, double>;
  EXPECT_EQ(objetivo_lufs(V{std::string("redes")}), -14.0);
  EXPECT_EQ(objetivo_lufs(V{std::string("web")}), -16.0);
  EXPECT_EQ(objetivo_lufs(V{std::string("tv")}), -23.0);
  EXPECT_EQ(objetivo_lufs(V{std::string("cine")}), -27.0);
  EXPECT_EQ(objetivo_lufs(V{std::string("radio")}), -14.0);
  EXPECT_EQ(objetivo_lufs(V{-18.5}), -18.5);
}

TEST(Masterizar, ReachesTheTargetWithoutCorrectionWhenNoLimitingIsNeeded) {
  auto s = seno(997, 48000, 10 * 48000, 1.0);  // -3.01 LUFS
  Buffer x = Buffer::mono(s);
  auto [y, inf] = masterizar(x, 48000, std::string("tv"));
  EXPECT_EQ(inf.objetivo, -23.0);
  EXPECT_NEAR(inf.antes.lufs, -3.01, 0.01);
  EXPECT_NEAR(inf.ganancia_db, -19.99, 0.01);
  EXPECT_NEAR(inf.despues.lufs, -23.0, 0.01);
  EXPECT_TRUE(y.one_dim);
  // No correction pass: the output is the first gain and limiting alone.
  Buffer una = x;
  const auto f = static_cast<float>(std::pow(10.0, inf.ganancia_db / 20.0));
  for (float& v : una.data) v *= f;
  EXPECT_EQ(y.data, limitar(una, 48000).data);

  auto [y2, inf2] = masterizar(x, 48000, -18.5);
  EXPECT_EQ(inf2.objetivo, -18.5);
  EXPECT_NEAR(inf2.despues.lufs, -18.5, 0.05);
  auto [y3, inf3] = masterizar(x, 48000, std::string("cine"));
  EXPECT_NEAR(inf3.despues.lufs, -27.0, 0.05);
  auto [y4, inf4] = masterizar(x, 48000, "desconocido");
  EXPECT_EQ(inf4.objetivo, -14.0);
}

TEST(Masterizar, LimitedPeaksGetCorrectedTowardsTheTarget) {
  // Sparse loud clicks over a quiet tone: the limiter eats part of the gain,
  // the correction passes win it back within 0.2 LU.
  auto s = seno(440, 48000, 12 * 48000, 0.02);
  for (std::size_t i = 0; i < s.size(); i += 24000) s[i] = 0.9f;
  auto [y, inf] = masterizar(Buffer::mono(s), 48000, std::string("redes"));
  EXPECT_NEAR(inf.despues.lufs, -14.0, 0.25);
  for (float v : y.data) ASSERT_LE(std::fabs(v), float(std::pow(10.0, -1.0 / 20.0)));
}

TEST(Masterizar, SilenceStaysSilent) {
  Buffer x = Buffer::interleaved(std::vector<float>(2 * 48000, 0.0f), 2);
  auto [y, inf] = masterizar(x, 48000);
  EXPECT_EQ(inf.ganancia_db, 30.0);
  EXPECT_EQ(inf.despues.lufs, -70.0);
  EXPECT_EQ(y.data, x.data);
}

}  // namespace
}  // namespace audio_tools
