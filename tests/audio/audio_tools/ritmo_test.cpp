// The rhythm front end: channel fold, onset envelope, tempo and beats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <limits>
#include <numbers>
#include <vector>

#include "audio/audio_tools/golpes.h"
#include "audio/audio_tools/mono22.h"
#include "audio/audio_tools/musica.h"
#include "audio/audio_tools/onsets.h"
#include "audio/audio_tools/tempo.h"
#include "audio/audio_tools/util.h"
#include "audio/golpes_en_clics.h"
#include "audio/ruido_estable.h"

namespace audio_tools {
namespace {

constexpr double kFps = 43.06640625;  // 22050 / 512

TEST(Mono22, FoldsChannelsAndDecimatesByWholeFactors) {
  // Two channels at 22050 Hz: the mean of each frame, the rate untouched.
  SenalMono a = _mono22(Buffer::interleaved({1, 3, 2, 4, -1, 1}, 2), 22050);
  EXPECT_EQ(a.m, (std::vector<float>{2, 3, 0}));
  EXPECT_EQ(a.sr2, 22050.0);

  // 44100: pairs averaged, the odd sample dropped.
  SenalMono b = _mono22(Buffer::mono({1, 3, 5, 7, 100}), 44100);
  EXPECT_EQ(b.m, (std::vector<float>{2, 6}));
  EXPECT_EQ(b.sr2, 22050.0);

  struct Caso {
    double sr;
    std::size_t k;
    double sr2;
  };
  for (const Caso& c : {Caso{48000, 2, 24000.0}, Caso{32000, 1, 32000.0}, Caso{33075, 2, 16537.5},
                        Caso{30000, 1, 30000.0}, Caso{96000, 4, 24000.0}, Caso{192000, 9, 192000.0 / 9}}) {
    std::vector<float> v(20);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    SenalMono r = _mono22(Buffer::mono(v), c.sr);
    EXPECT_EQ(r.sr2, c.sr2) << c.sr;
    ASSERT_EQ(r.m.size(), 20 / c.k) << c.sr;
    // The mean of samples 0 .. k-1 is (k - 1) / 2.
    EXPECT_FLOAT_EQ(r.m[0], static_cast<float>(c.k - 1) / 2.0f) << c.sr;
  }
}

TEST(Onsets, SilenceEmptyAndFrameCount) {
  Onsets e = _onsets({}, 22050);
  EXPECT_EQ(e.env, std::vector<double>(6, 0.0));
  EXPECT_EQ(e.M.frames, 6u);
  EXPECT_EQ(e.M.bins, 1025u);
  EXPECT_EQ(e.fps, kFps);
  ASSERT_EQ(e.f.size(), 1025u);
  EXPECT_EQ(e.f[1024], 11025.0);
  EXPECT_EQ(e.f[1], 22050.0 / 2048.0);

  Onsets s = _onsets(std::vector<float>(22050 * 4, 0.0f), 22050);
  EXPECT_EQ(s.env.size(), 22050u * 4 / 512 + 6);
  for (double v : s.env) ASSERT_EQ(v, 0.0);
}

TEST(Onsets, LocalMeanOnlyBeyondThreeWindows) {
  // 129 frames (= 3 windows of 43) keep the raw flux, rounded to 32-bit
  // floats; 130 frames have the local mean taken out, which zeroes a good
  // share of a noise envelope.
  auto ceros = [](const Onsets& o) {
    std::size_t z = 0;
    for (double v : o.env) z += v == 0.0;
    return z;
  };
  Onsets corto = _onsets(prueba::ruido_blanco(62976 + 511, 0.5, 3), 22050);
  ASSERT_EQ(corto.env.size(), 129u);
  EXPECT_LE(ceros(corto), 2u);
  for (double v : corto.env) ASSERT_EQ(v, static_cast<double>(static_cast<float>(v)));

  Onsets largo = _onsets(prueba::ruido_blanco(63488, 0.5, 3), 22050);
  ASSERT_EQ(largo.env.size(), 130u);
  EXPECT_GT(ceros(largo), 20u);
  // Unit standard deviation either way.
  for (const Onsets* o : {&corto, &largo}) {
    double m = 0, q = 0;
    for (double v : o->env) m += v;
    m /= static_cast<double>(o->env.size());
    for (double v : o->env) q += (v - m) * (v - m);
    EXPECT_NEAR(std::sqrt(q / static_cast<double>(o->env.size())), 1.0, 1e-6);
  }
}

TEST(Tempo, AllZeroEnvelopeGivesTheShortestLagInRange) {
  for (std::size_t n : {15u, 19u, 20u, 44u, 500u}) {
    TempoEstimate t = _tempo(std::vector<double>(n, 0.0), kFps);
    EXPECT_EQ(t.bpm, 184.5703125) << n;
    EXPECT_EQ(t.conf, 0.0) << n;
  }
}

TEST(Tempo, RefusesWhatHasNoTempo) {
  EXPECT_THROW(_tempo(std::vector<double>{}, kFps), std::invalid_argument);
  // 14 frames: lag 14 (the fastest tempo in range) is not in the envelope.
  EXPECT_THROW(_tempo(std::vector<double>(14, 0.0), kFps), std::invalid_argument);
}

std::vector<double> impulsos(std::size_t n, std::size_t periodo, std::size_t desde = 0) {
  std::vector<double> e(n, 0.0);
  for (std::size_t i = desde; i < n; i += periodo) e[i] = 1.0;
  return e;
}

TEST(Tempo, ImpulseTrainsAndTheOctaveStep) {
  // Period 20 frames: 129.2 BPM.
  TempoEstimate a = _tempo(impulsos(1000, 20), kFps);
  EXPECT_NEAR(a.bpm, 60.0 * kFps / 20.0, 0.01);
  EXPECT_GT(a.conf, 3.0);

  // Period 16 at 42 fps (157.5 BPM): the prior prefers the double lag (78.75
  // BPM), and the octave step brings it back to the half lag, allowed up to
  // min(hi, 160).
  EXPECT_NEAR(_tempo(impulsos(2000, 16), 42.0).bpm, 157.5, 0.01);
  EXPECT_NEAR(_tempo(impulsos(2000, 16), 42.0, 60.0, 159.0).bpm, 157.5, 0.01);
  // Out of range and beyond the step's ceiling: the double lag stays.
  EXPECT_NEAR(_tempo(impulsos(2000, 16), 42.0, 60.0, 157.0).bpm, 78.75, 0.01);
}

TEST(Tempo, OctaveStepEndsAtLowFrameRates) {
  // At 5 fps a pulse every 3 frames is 100 BPM; the half lag (2, 150 BPM) is
  // allowed and its neighbour 3 wins again, over and over: the step must end.
  TempoEstimate t = _tempo(impulsos(60, 3), 5.0);
  EXPECT_NEAR(t.bpm, 100.0, 0.5);
  EXPECT_EQ(t.conf, 0.0);  // four lags in range
}

TEST(Tempo, RefinementFallsBackToTheWholeLag) {
  // A parabola through the lags 4, 5, 6: a concave peak gives a fractional lag.
  std::vector<double> ac{1.0, 0.1, 0.0, 0.1, 0.5, 0.9, 0.7, 0.0};
  const double fps = 10.0;  // lag 5 = 120 BPM
  const double kf = 5.0 + 0.5 * (0.5 - 0.7) / (0.5 - 1.8 + 0.7);
  EXPECT_DOUBLE_EQ(tempo_refinado(ac, 5, fps, 60.0, 190.0), 600.0 / kf);
  // Neighbour out of range or not concave: the whole lag.
  EXPECT_EQ(tempo_refinado(ac, 5, fps, 60.0, 110.0), 120.0);
  EXPECT_EQ(tempo_refinado(std::vector<double>{1.0, 0.1, 0.0, 0.1, 0.5, 0.6, 0.7, 0.0}, 5, fps, 60.0, 190.0), 120.0);
  // A nearly flat peak whose parabola puts the lag at or below zero: the
  // refined tempo would be negative or infinite, so the whole lag is kept.
  std::vector<double> plano{1.0, 0.1, 0.0, 0.1, 0.9, 0.45 + 1e-12, 0.0, 0.0};
  EXPECT_EQ(tempo_refinado(plano, 5, fps, 60.0, 190.0), 120.0);
  // The same shape with a clear peak refines as computed, offset unlimited.
  std::vector<double> pico{1.0, 0.1, 0.0, 0.1, 0.9, 0.55, 0.0, 0.0};
  EXPECT_DOUBLE_EQ(tempo_refinado(pico, 5, fps, 60.0, 250.0), 600.0 / (5.0 + 0.5 * 0.9 / (0.9 - 1.1)));
}

std::vector<long> como_frames(const std::vector<double>& t, double fps) {
  std::vector<long> f;
  for (double s : t) f.push_back(std::lround(s * fps));
  return f;
}

TEST(Beats, ZeroEnvelopeAtAPeriodOfFourteenFrames) {
  for (std::size_t n : {28u, 29u, 40u, 100u, 337u}) {
    auto b = como_frames(_beats(std::vector<double>(n, 0.0), kFps, 184.5703125), kFps);
    ASSERT_GE(b.size(), 2u) << n;
    EXPECT_GE(b.front(), 0) << n;
    EXPECT_LE(b.front(), 6) << n;
    for (std::size_t i = 1; i < b.size(); ++i) EXPECT_EQ(b[i] - b[i - 1], 14) << n;
    EXPECT_GT(b.back(), static_cast<long>(n) - 15) << n;
  }
}

TEST(Beats, TiesGoToTheEarliestCandidateAndFrame) {
  // Without the tempo penalty every candidate ties: the earliest (the longest
  // interval, round(2 * period)) wins, and the last beat is the first frame
  // of the final period.
  auto b = como_frames(_beats(std::vector<double>(100, 0.0), 10.0, 60.0, 0.0), 10.0);
  EXPECT_EQ(b, (std::vector<long>{0, 10, 30, 50, 70, 90}));
}

TEST(Beats, ShortEnvelopeStartsAtItsBestFrame) {
  std::vector<double> env(10, 0.0);
  env[6] = 1.0;  // before lo = 7: no predecessor
  auto b = _beats(env, kFps, 184.5703125);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], 6.0 / kFps);
}

TEST(Beats, FollowsAPulseAndRefusesPeriodsOfAFrameOrLess) {
  auto b = como_frames(_beats(impulsos(400, 20, 5), kFps, 60.0 * kFps / 20.0), kFps);
  ASSERT_GE(b.size(), 19u);
  for (long f : b) EXPECT_EQ((f - 5) % 20, 0) << f;

  EXPECT_THROW(_beats(std::vector<double>{}, kFps, 120.0), std::invalid_argument);
  for (double bpm : {60.0 * kFps, 4 * 60.0 * kFps, 0.0, -120.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()})
    EXPECT_THROW(_beats(std::vector<double>(50, 0.0), kFps, bpm), std::invalid_argument) << bpm;
  // Just above one frame the chain still ends.
  auto c = _beats(std::vector<double>(50, 1.0), kFps, 60.0 * kFps / 1.2);
  EXPECT_FALSE(c.empty());
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_GT(c[i], c[i - 1]);
}

// 20 s of a song at 22050 Hz, 100 BPM: a kick on every beat, a hi-hat
// between beats and a plucked chord on every bar, starting on the first sample.
std::vector<float> cancion() {
  const double sr = 22050.0, periodo = 0.6;
  const auto hat = prueba::ruido_blanco(static_cast<std::size_t>(0.03 * sr), 1.0, 5);
  std::vector<float> v(static_cast<std::size_t>(20 * sr));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    const auto k = static_cast<long>(t / periodo);
    const double d = t - static_cast<double>(k) * periodo;
    double s = 0.6 * std::sin(2 * std::numbers::pi * 60.0 * d) * std::exp(-20.0 * d);
    const double dh = d - periodo / 2.0;
    if (dh >= 0.0 && dh < 0.03) s += 0.2 * hat[static_cast<std::size_t>(dh * sr)] * std::exp(-100.0 * dh);
    const double dc = t - 4.0 * periodo * std::floor(t / (4.0 * periodo));
    for (double f : {220.0, 277.18, 329.63}) s += 0.08 * std::sin(2 * std::numbers::pi * f * t) * std::exp(-1.5 * dc);
    v[i] = static_cast<float>(s);
  }
  return v;
}

// 8 s of a floor: digital zeros, pink noise at an RMS of `db` dBFS, or the
// triangular dither of 16-bit sound (one step either way).
std::vector<float> suelo(const std::string& tipo, double db, unsigned semilla) {
  const std::size_t n = 8 * 22050;
  std::mt19937 g(semilla);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<float> v(n, 0.0f);
  if (tipo == "dither") {
    for (auto& x : v) x = static_cast<float>((u(g) + u(g)) / 32768.0);
  } else if (tipo == "rosa") {
    v = kh_test::ruido_estable("rosa", db, n, semilla);
  }
  return v;
}

TEST(Beats, NoneInAQuietLeadInOrTail) {
  // A floor 40 dB or more under the song's loud parts is no music, whatever
  // its onset envelope looks like: the song's beats, 8 s later, and none in
  // the floor before or after it.
  const double sr = 22050.0, pausa = 8.0;
  const std::vector<float> sola = cancion();
  const MusicAnalysis a = analizar_musica(Buffer::mono(sola), sr);
  ASSERT_GE(a.golpes_s.size(), 30u);
  struct Caso {
    const char* tipo;
    double db;
  };
  for (const Caso c : {Caso{"ceros", 0.0}, Caso{"rosa", -90.0}, Caso{"rosa", -80.0}, Caso{"rosa", -60.0},
                       Caso{"dither", 0.0}}) {
    SCOPED_TRACE(std::string(c.tipo) + " " + std::to_string(c.db));
    std::vector<float> con = suelo(c.tipo, c.db, 1);
    con.insert(con.end(), sola.begin(), sola.end());
    const std::vector<float> cola = suelo(c.tipo, c.db, 2);
    con.insert(con.end(), cola.begin(), cola.end());

    const MusicAnalysis b = analizar_musica(Buffer::mono(con), sr);
    EXPECT_NEAR(b.bpm, a.bpm, 0.5);
    ASSERT_EQ(b.golpes_s.size(), a.golpes_s.size());
    for (std::size_t i = 0; i < a.golpes_s.size(); ++i) EXPECT_NEAR(b.golpes_s[i], a.golpes_s[i] + pausa, 0.003) << i;
    EXPECT_GE(b.golpes_s.front(), pausa - 0.001);
    EXPECT_LT(b.golpes_s.back(), pausa + 20.0);
  }
}

TEST(DondeSuena, NothingPlaysUnderTheAbsoluteFloor) {
  // Steady white noise alone is its own loud part; 6 dB either side of the
  // floor it is sound, or silence whatever the relative rule says.
  for (const double db : {SUELO_DBFS - 6.0, SUELO_DBFS + 6.0}) {
    SCOPED_TRACE(db);
    const double amp = std::pow(10.0, db / 20.0) * std::sqrt(3.0);
    const Onsets o = _onsets(prueba::ruido_blanco(5 * 22050, amp, 4), 22050.0);
    EXPECT_EQ(_donde_suena(o).has_value(), db > SUELO_DBFS);
  }
}

TEST(Beats, OnTheClicksOffTheFrameGrid) {
  // A click every beat from 0.3 s on: each beat of the analysis within 10 ms
  // of a click, every click but the first with a beat.
  const double sr = 22050.0;
  for (const double bpm : {97.0, 120.0, 143.0}) {
    SCOPED_TRACE(bpm);
    const double periodo = 60.0 / bpm;
    std::vector<float> x(static_cast<std::size_t>(15 * sr), 0.0f);
    std::vector<double> clics;
    for (double t = 0.3; t < 14.9; t += periodo) {
      clics.push_back(t);
      const auto i0 = static_cast<std::size_t>(std::ceil(t * sr));
      for (std::size_t i = i0; i < i0 + static_cast<std::size_t>(0.02 * sr); ++i) {
        const double d = static_cast<double>(i) / sr - t;
        x[i] += static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1500.0 * d) * std::exp(-150.0 * d));
      }
    }
    const MusicAnalysis a = analizar_musica(Buffer::mono(x), sr);
    kh_test::golpes_en_los_clics(a.golpes_s, clics);
  }
}

}  // namespace
}  // namespace audio_tools
