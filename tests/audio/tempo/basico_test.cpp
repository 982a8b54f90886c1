// The classic tracker: bar phase from the bass and the onsets, its ties and
// edges, and whole runs on generated click tracks.
#include "audio/tempo/basico.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio/golpes_en_clics.h"
#include "audio/piezas_midi.h"
#include "audio/ruido_estable.h"
#include "core/numeric.h"
#include "herramientas.h"
#include "util.h"

namespace {

using tempo::_fase_compas;
using tempo::detectar_basico;

// An analysis of T frames at 8 fps with the bins 0, 20, 40, ..., 200 Hz:
// only the bins at 40 .. 140 Hz count as bass.
audio_tools::Onsets analisis(std::size_t T) {
  audio_tools::Onsets o;
  o.fps = 8.0;
  o.env.assign(T, 0.0);
  o.M.frames = T;
  o.M.bins = 11;
  o.M.datos.assign(T * o.M.bins, 0.0f);
  for (std::size_t k = 0; k < o.M.bins; ++k) o.f.push_back(20.0 * static_cast<double>(k));
  return o;
}

// Bass magnitude `v` in one bin of frame t; 30 Hz and 150 Hz themselves are no bass.
void graves(audio_tools::Onsets& o, std::size_t t, float v, std::size_t bin = 3) {
  o.M.datos[t * o.M.bins + bin] = v;
}

// Beats at frames 0, 2, 4, ... (0.25 s apart).
std::vector<double> beats(std::size_t n) {
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(0.25 * static_cast<double>(i));
  return v;
}

TEST(FaseCompas, BassRiseOnOnePhaseWins) {
  auto o = analisis(40);
  // A bass hit on beats 2, 6, 10, 14 (frames 4, 12, 20, 28).
  for (std::size_t t : {4u, 12u, 20u, 28u}) graves(o, t, 5.0f);
  EXPECT_EQ(_fase_compas(beats(16), o), 2);
}

TEST(FaseCompas, TiesGoToTheLowestPhase) {
  auto o = analisis(40);
  EXPECT_EQ(_fase_compas(beats(16), o), 0);  // nothing anywhere
  for (std::size_t t : {2u, 10u, 18u, 26u, 6u, 14u, 22u, 30u}) graves(o, t, 5.0f);  // phases 1 and 3 equal
  EXPECT_EQ(_fase_compas(beats(16), o), 1);
}

TEST(FaseCompas, WithoutBassTheOnsetsDecide) {
  auto o = analisis(40);
  // Energy at 10 and 160 Hz, outside the bass band, changes nothing.
  for (std::size_t t : {2u, 10u, 18u, 26u}) {
    graves(o, t, 9.0f, 0);
    graves(o, t, 9.0f, 8);
  }
  for (std::size_t t : {6u, 14u, 22u, 30u}) o.env[t] = 1.0;
  EXPECT_EQ(_fase_compas(beats(16), o), 3);
}

TEST(FaseCompas, OnlyARiseCounts) {
  auto o = analisis(40);
  // A held bass from frame 8 on rises once (at beat 4, phase 0) and then
  // counts nothing more, though it sounds under every later beat.
  for (std::size_t t = 8; t < 40; ++t) graves(o, t, 3.0f);
  for (std::size_t t : {2u, 10u}) o.env[t] = 0.5;  // phase 1 gets a little
  EXPECT_EQ(_fase_compas(beats(16), o), 0);
}

TEST(FaseCompas, BeatsPastTheLastFrameAreScoredAtIt) {
  auto o = analisis(10);
  graves(o, 9, 4.0f);
  // Beat 1 at 2.0 s (frame 16) is scored at frame 9, where the bass rises:
  // phase 1 (beats 1 and 5) wins.
  EXPECT_EQ(_fase_compas(std::vector<double>{0.0, 2.0, 0.25, 0.5, 0.75, 1.0, 0.375, 0.125}, o), 1);
}

// A click track at 22050 Hz: beats every 0.5 s, a bass thump on every fourth
// beat starting with beat `fase`.
std::vector<float> clics(double segundos, int fase) {
  const double sr = 22050.0;
  std::vector<float> x(static_cast<std::size_t>(segundos * sr));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    // Shifted so that the bar's first beat is the fase-th of the song.
    x[i] = tempo_test::compas(t + 0.5 * (4 - fase), 0.5, 4);
  }
  return x;
}

TEST(DetectarBasico, FollowsTheBeatAndFindsTheBarsInTheBass) {
  const auto r = detectar_basico(clics(10.0, 1), 22050.0);
  EXPECT_NEAR(r.bpm, 120.0, 3.0);
  ASSERT_GE(r.beats.size(), 16u);
  for (std::size_t i = 1; i < r.beats.size(); ++i) EXPECT_NEAR(r.beats[i] - r.beats[i - 1], 0.5, 0.03);
  // Every bar start is a beat, four beats apart, on a thump (1.5, 3.5, ... s).
  ASSERT_GE(r.downbeats.size(), 4u);
  for (const double d : r.downbeats) {
    EXPECT_NE(std::find(r.beats.begin(), r.beats.end(), d), r.beats.end());
    const double resto = std::fmod(d - 0.5, 2.0);
    EXPECT_TRUE(resto < 0.15 || resto > 1.85) << d;
  }
}

TEST(DetectarBasico, AtFortyFourKiloHertzTheSameRhythm) {
  // Above 30 kHz the signal is folded to 22050 Hz before the analysis: every
  // sample twice at 44100 Hz is the same signal.
  std::vector<float> x = clics(6.0, 0), y(x.size() * 2);
  for (std::size_t i = 0; i < x.size(); ++i) y[2 * i] = y[2 * i + 1] = x[i];
  const auto a = detectar_basico(x, 22050.0);
  const auto b = detectar_basico(y, 44100.0);
  EXPECT_EQ(a.beats, b.beats);
  EXPECT_EQ(a.downbeats, b.downbeats);
}

TEST(DetectarBasico, FewerThanEightBeatsSkipTheBarAnalysis) {
  // 2 s hold at most 7 beats even at 190 BPM; the thump on the second beat
  // would move the bars if they were analysed.
  const auto r = detectar_basico(clics(2.0, 1), 22050.0);
  ASSERT_GE(r.beats.size(), 1u);
  ASSERT_LT(r.beats.size(), 8u);
  std::vector<double> esperado;
  for (std::size_t i = 0; i < r.beats.size(); i += 4) esperado.push_back(r.beats[i]);
  EXPECT_EQ(r.downbeats, esperado);
}

TEST(DetectarBasico, TooShortForAnyTempoHasNoRhythm) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1000}}) {
    const auto r = detectar_basico(std::vector<float>(n, 0.1f), 22050.0);
    EXPECT_TRUE(r.beats.empty()) << n;
    EXPECT_TRUE(r.downbeats.empty()) << n;
    EXPECT_EQ(r.bpm, 0.0);
  }
}

}  // namespace

namespace {

// White noise of RMS `rms`.
std::vector<float> ruido(std::size_t n, double rms) {
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(-std::sqrt(3.0) * rms, std::sqrt(3.0) * rms);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(u(g));
  return v;
}

// Clicks at `bpm` from 0.25 s on at 22050 Hz (tempo_test::compas: a 1-kHz tick
// on every beat, a bass thump on every fourth); their times go to `tiempos`.
std::vector<float> pista_de_clics(double bpm, double segundos, std::vector<double>& tiempos) {
  const double sr = 22050.0, periodo = 60.0 / bpm, inicio = 0.25;
  std::vector<float> x(static_cast<std::size_t>(segundos * sr));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / sr - inicio;
    if (t >= 0.0) x[i] = tempo_test::compas(t, periodo, 4);
  }
  tiempos.clear();
  for (double t = inicio; t < segundos; t += periodo) tiempos.push_back(t);
  return x;
}

TEST(DetectarBasico, BeatsLieOnTheClicks) {
  // Off the 23-ms frame grid in every phase: each beat within 10 ms of a
  // click, and (the chain may join late) every click but the first has one.
  for (const double bpm : {97.0, 120.0, 143.0}) {
    SCOPED_TRACE(bpm);
    std::vector<double> clics;
    const auto r = detectar_basico(pista_de_clics(bpm, 12.0, clics), 22050.0);
    kh_test::golpes_en_los_clics(r.beats, clics);
  }
}

TEST(DetectarBasico, NoBeatInANoiseFloorBeforeTheSong) {
  // 8 s of noise at -80 dBFS before the clicks: the same beats, 8 s later.
  std::vector<double> clics;
  const auto x = pista_de_clics(120.0, 12.0, clics);
  std::vector<float> con = ruido(8 * 22050, 1e-4);
  con.insert(con.end(), x.begin(), x.end());
  const auto a = detectar_basico(x, 22050.0);
  const auto b = detectar_basico(con, 22050.0);
  ASSERT_EQ(b.beats.size(), a.beats.size());
  for (std::size_t i = 0; i < a.beats.size(); ++i) EXPECT_NEAR(b.beats[i], a.beats[i] + 8.0, 0.002) << i;
}

TEST(DetectarBasico, NoBeatInSteadyNoiseBeforeOrAfterTheSong) {
  // A tune at -23 dBFS RMS with steady noise clearly under it, alone for
  // 8 s before and after it and on under it: the noise has no onsets, so no
  // beat before the tune starts (at 8 s) or after it ends (at 28 s).
  ASSERT_TRUE(kh_test::instalado("fluidsynth"));
  tempo_test::TempDir d;
  const int sr = 44100;
  for (const char* pieza : {"banda", "piano"}) {
    std::vector<float> sola = kh_test::renderizar(kh_test::pieza_gm(pieza, 112.0, 20.0, 0.0), d / pieza, sr);
    sola.resize(20 * sr, 0.0f);
    double e = 0.0;
    for (const float v : sola) e += static_cast<double>(v) * v;
    const double k = std::pow(10.0, -23.0 / 20.0) / std::sqrt(e / static_cast<double>(sola.size()));
    for (float& v : sola) v = static_cast<float>(v * k);
    const auto a = detectar_basico(sola, sr);
    ASSERT_GE(a.beats.size(), 30u) << pieza;

    struct Caso {
      const char* color;
      double db;
    };
    for (const Caso c : {Caso{"rosa", -60.0}, Caso{"rosa", -50.0}, Caso{"blanco", -60.0}, Caso{"blanco", -50.0}}) {
      SCOPED_TRACE(std::string(pieza) + ", " + c.color + " " + std::to_string(c.db));
      std::vector<float> x = kh_test::ruido_estable(c.color, c.db, 36 * sr, 3);
      for (std::size_t i = 0; i < sola.size(); ++i) x[8 * sr + i] += sola[i];
      const auto r = detectar_basico(x, sr);
      std::size_t fuera = 0;
      for (const double b : r.beats) fuera += b < 8.0 - 0.01 || b > 28.0;
      EXPECT_EQ(fuera, 0u) << r.beats.front() << " .. " << r.beats.back();
      EXPECT_GE(r.beats.size(), a.beats.size() - 1);
    }
  }
}

TEST(DetectarBasico, ASoftIntroKeepsItsBeatsAndNoiseBeforeItStillHasNone) {
  // A band at 112 BPM whose first 12 s play 20 dB under the rest, a soft
  // intro as ceremony music often has: its quietest second is music, not a
  // floor of noise, so at least 80 % of the intro's beats are marked. With
  // 8 s of steady pink noise at -60 or -50 dBFS before it (and on under it)
  // no beat falls in the noise, and the intro keeps them.
  ASSERT_TRUE(kh_test::instalado("fluidsynth"));
  tempo_test::TempDir d;
  const int sr = 44100;
  const double retraso = kh_test::latencia_fluidsynth(d / "latencia", sr);
  const kh_test::PiezaMidi p = kh_test::pieza_gm("banda", 112.0, 32.0);
  std::vector<float> cancion = kh_test::renderizar(p, d / "banda", sr);
  cancion.resize(32 * sr, 0.0f);
  // The loud part at -20 dBFS RMS, the intro 20 dB under it.
  double e = 0.0;
  for (std::size_t i = 12u * sr; i < cancion.size(); ++i) e += static_cast<double>(cancion[i]) * cancion[i];
  const double k = std::pow(10.0, -20.0 / 20.0) / std::sqrt(e / (20.0 * sr));
  for (std::size_t i = 0; i < cancion.size(); ++i) cancion[i] = static_cast<float>(cancion[i] * (i < 12u * sr ? 0.1 * k : k));
  auto marcados_en_la_intro = [&](const std::vector<double>& beats, double desde) {
    std::size_t n = 0, intro = 0;
    for (const double v : p.golpes) {
      if (v >= 12.0) break;
      ++intro;
      for (const double b : beats) n += std::fabs(b - (desde + v + retraso)) <= 0.070 ? 1 : 0;
    }
    return static_cast<double>(n) / static_cast<double>(intro);
  };
  EXPECT_GE(marcados_en_la_intro(detectar_basico(cancion, sr).beats, 0.0), 0.8);
  for (const double db : {-60.0, -50.0}) {
    SCOPED_TRACE(db);
    std::vector<float> x = kh_test::ruido_estable("rosa", db, 40 * sr, 5);
    for (std::size_t i = 0; i < cancion.size(); ++i) x[8 * sr + i] += cancion[i];
    const auto r = detectar_basico(x, sr);
    ASSERT_FALSE(r.beats.empty());
    EXPECT_GE(r.beats.front(), 8.0 - 0.01);
    EXPECT_GE(marcados_en_la_intro(r.beats, 8.0), 0.8);
  }
}

TEST(DetectarBasico, ACheckThatThrowsEndsTheAnalysisWherever) {
  // A minute of clicks: the analysis calls its check all along, and what the
  // check throws at any of those calls ends it, first to last.
  const int sr = 22050;
  std::vector<float> x(60 * sr);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = tempo_test::compas(static_cast<double>(i) / sr, 0.5, 4);
  std::size_t llamadas = 0;
  const auto r = detectar_basico(x, sr, [&] { ++llamadas; });
  ASSERT_GE(r.beats.size(), 100u);
  // At least one call for every few hundred analysis frames.
  ASSERT_GE(llamadas, 4 * (60 * sr / 512) / audio_tools::CADA_COMPROBAR);
  struct Basta {};
  for (const std::size_t k : {std::size_t{1}, llamadas / 3, 2 * llamadas / 3, llamadas}) {
    SCOPED_TRACE(k);
    std::size_t n = 0;
    EXPECT_THROW(detectar_basico(x, sr,
                                 [&] {
                                   if (++n == k) throw Basta{};
                                 }),
                 Basta);
    EXPECT_EQ(n, k);
  }
}

TEST(DetectarBasico, BeatsStartWithThePianosNotes) {
  // A piano at 100 BPM rendered from MIDI: a beat lies where its note's
  // sound begins (the MIDI time and fluidsynth's own delay), not near the
  // top of the note's attack some 15-40 ms later.
  ASSERT_TRUE(kh_test::instalado("fluidsynth"));
  tempo_test::TempDir d;
  const int sr = 44100;
  const double retraso = kh_test::latencia_fluidsynth(d / "latencia", sr);
  const kh_test::PiezaMidi p = kh_test::pieza_gm("piano", 100.0, 16.0);
  const auto r = detectar_basico(kh_test::renderizar(p, d / "piano", sr), sr);
  std::vector<double> verdad = p.golpes;
  for (double& v : verdad) v += retraso;
  const std::vector<double> e = kh_test::errores_golpes(r.beats, verdad);
  ASSERT_GE(e.size(), verdad.size() - 2);
  EXPECT_LE(std::fabs(core::median(e)), 0.006);
  EXPECT_GE(kh_test::f_medida(r.beats, verdad), 0.9);
}

}  // namespace
