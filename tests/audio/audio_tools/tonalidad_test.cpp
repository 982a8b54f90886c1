// Key estimation from a magnitude spectrogram.
#include "audio/audio_tools/tonalidad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <vector>

#include "audio/audio_tools/util.h"

namespace audio_tools {
namespace {

// A spectrogram of `frames` rows over the given bin frequencies, each row
// holding the given magnitudes at the given frequencies (exact matches).
struct Espectro {
  Espectrograma M;
  std::vector<double> f;
};

Espectro con_picos(const std::map<double, float>& picos, std::size_t frames = 3) {
  Espectro e;
  e.f = {0.0, 50.0, 99.9, 100.0, 2000.0, 2000.1, 3000.0};
  for (const auto& [hz, mag] : picos)
    if (std::find(e.f.begin(), e.f.end(), hz) == e.f.end()) e.f.push_back(hz);
  std::sort(e.f.begin(), e.f.end());
  e.M.frames = frames;
  e.M.bins = e.f.size();
  e.M.datos.assign(frames * e.f.size(), 0.0f);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t k = 0; k < e.f.size(); ++k) {
      auto it = picos.find(e.f[k]);
      if (it != picos.end()) e.M.datos[t * e.f.size() + k] = it->second;
    }
  return e;
}

KeyEstimate tonalidad_de(const std::map<double, float>& picos, std::size_t frames = 3) {
  Espectro e = con_picos(picos, frames);
  return _tonalidad(e.M, e.f);
}

TEST(Tonalidad, TablesAndCodes) {
  EXPECT_EQ(NOTAS[0], "Do");
  EXPECT_EQ(NOTAS[9], "La");
  EXPECT_EQ(codigo_camelot(0, true), "8B");
  EXPECT_EQ(codigo_camelot(9, false), "8A");
  EXPECT_EQ(codigo_camelot(1, false), "12A");
  EXPECT_EQ(codigo_camelot(11, true), "1B");
  // Relative keys share the wheel number: a minor key three semitones below its major.
  for (int t = 0; t < 12; ++t) EXPECT_EQ(_CAM_MAY[static_cast<std::size_t>(t)], _CAM_MEN[static_cast<std::size_t>((t + 9) % 12)]);
}

TEST(Tonalidad, LoneBinsAndTriads) {
  struct Caso {
    std::map<double, float> picos;
    const char* nombre;
    const char* camelot;
  };
  const std::vector<Caso> casos{
      {{{440.0, 1.0f}}, "La mayor", "11B"},
      {{{261.63, 1.0f}, {329.63, 1.0f}, {392.00, 1.0f}}, "Do mayor", "8B"},
      {{{440.00, 1.0f}, {261.63, 1.0f}, {329.63, 1.0f}}, "La menor", "8A"},
  };
  for (const Caso& c : casos) {
    KeyEstimate k = tonalidad_de(c.picos);
    EXPECT_EQ(k.nombre, c.nombre);
    EXPECT_EQ(k.camelot, c.camelot);
    EXPECT_EQ(k.nombre, k.tonica + " " + k.modo);
    EXPECT_GT(k.confianza, 0.0);
  }
  // The lone La: major wins over minor by the tonic weights' hair (6.35 vs 6.33).
  KeyEstimate la = tonalidad_de({{440.0, 1.0f}});
  EXPECT_EQ(la.tonica, "La");
  EXPECT_EQ(la.modo, "mayor");
  EXPECT_LT(la.confianza, 0.001);
  EXPECT_EQ(la.croma[9], 1.0);
  for (int i = 0; i < 12; ++i) {
    if (i != 9) {
      EXPECT_EQ(la.croma[static_cast<std::size_t>(i)], 0.0);
    }
  }
}

TEST(Tonalidad, OnlyBinsStrictlyBetween100And2000HzCount) {
  KeyEstimate solo = tonalidad_de({{261.63, 1.0f}, {329.63, 1.0f}, {392.00, 1.0f}});
  // Strong energy at and beyond the limits (bass, cymbals): nothing changes.
  Espectro e = con_picos({{261.63, 1.0f}, {329.63, 1.0f}, {392.00, 1.0f}});
  for (std::size_t t = 0; t < e.M.frames; ++t)
    for (std::size_t k = 0; k < e.f.size(); ++k)
      if (e.f[k] <= 100.0 || e.f[k] >= 2000.0) e.M.datos[t * e.M.bins + k] = 50.0f;
  KeyEstimate ruido = _tonalidad(e.M, e.f);
  EXPECT_EQ(ruido.nombre, solo.nombre);
  EXPECT_EQ(ruido.confianza, solo.confianza);
  EXPECT_EQ(ruido.croma, solo.croma);
}

TEST(Tonalidad, ChromaIsNormalisedAndRounded) {
  KeyEstimate k = tonalidad_de({{261.63, 1.0f}, {329.63, 2.0f}, {392.00, 0.5f}});
  double suma = 0.0;
  for (double c : k.croma) {
    suma += c;
    EXPECT_EQ(c, std::round(c * 10000.0) / 10000.0);
  }
  EXPECT_NEAR(suma, 1.0, 2e-4);
  // ln(1 + 10 m) per bin, then shares.
  const double a = std::log1p(10.0), b = std::log1p(20.0), c = std::log1p(5.0);
  EXPECT_NEAR(k.croma[4], b / (a + b + c), 1e-4);
  // Pitch classes fold octaves: Do one octave up lands on class 0 too.
  KeyEstimate oct = tonalidad_de({{523.25, 1.0f}, {130.81, 1.0f}});
  EXPECT_EQ(oct.croma[0], 1.0);
}

TEST(Tonalidad, SilenceGivesDoMayorWithNaNConfidence) {
  for (std::size_t frames : {0u, 5u}) {
    KeyEstimate k = tonalidad_de({}, frames);
    EXPECT_EQ(k.nombre, "Do mayor");
    EXPECT_EQ(k.camelot, "8B");
    EXPECT_TRUE(std::isnan(k.confianza));
    for (double c : k.croma) EXPECT_EQ(c, 0.0);
  }
}

// The key of a mono signal at 22050 Hz, through the analysis's own spectrogram.
KeyEstimate tonalidad_senal(const std::vector<float>& m) {
  const Onsets o = _onsets(m, 22050.0);
  return _tonalidad(o.M, o.f);
}

TEST(Tonalidad, NoiseHasAFlatChroma) {
  // The pitch classes own different numbers of bins; noise must not favour
  // the ones with more.
  const KeyEstimate k = tonalidad_senal(prueba::ruido_blanco(10 * 22050, 0.5, 11));
  const auto [lo, hi] = std::minmax_element(k.croma.begin(), k.croma.end());
  EXPECT_GT(*lo, 0.0);
  EXPECT_LE(*hi / *lo, 1.05) << "min " << *lo << " max " << *hi;
}

TEST(Tonalidad, PluckedProgressionInCMajor) {
  // I-IV-V-I in C, 2 s a chord, for 40 s: plucked triads whose notes carry
  // three harmonics.
  const double sr = 22050.0;
  const std::vector<std::vector<double>> acordes{
      {261.63, 329.63, 392.00}, {349.23, 440.00, 523.25}, {392.00, 493.88, 587.33}, {261.63, 329.63, 392.00}};
  std::vector<float> m(static_cast<std::size_t>(40 * sr));
  for (std::size_t i = 0; i < m.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    const auto n = static_cast<std::size_t>(t / 2.0);
    const double d = t - 2.0 * static_cast<double>(n);
    double v = 0.0;
    for (double f0 : acordes[n % 4])
      for (int h = 1; h <= 3; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * d) / h;
    m[i] = static_cast<float>(0.1 * v * std::exp(-2.5 * d) * std::min(1.0, d / 0.005));
  }
  const KeyEstimate k = tonalidad_senal(m);
  EXPECT_EQ(k.nombre, "Do mayor");
  EXPECT_EQ(k.camelot, "8B");
}

TEST(Tonalidad, OneFrequencyPerBin) {
  Espectro e = con_picos({{440.0, 1.0f}});
  e.f.pop_back();
  EXPECT_THROW(_tonalidad(e.M, e.f), std::invalid_argument);
}

}  // namespace
}  // namespace audio_tools
