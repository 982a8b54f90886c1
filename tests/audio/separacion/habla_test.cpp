#include "audio/separacion/habla.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "audio/audio_tools/frames.h"
#include "audio/separacion/pesos_habla.h"
#include "pesos_sinteticos.h"
#include "servidor_falso.h"
#include "temp_dir.h"

namespace separacion {
namespace {

// A classifier with scripted answers: window i (counted over the whole call)
// gets speech score H[i] on one speech class, singing score C[i] on one
// singing class, 0.5 for music and zeros elsewhere. It keeps the windows it saw.
struct Guion {
  std::vector<double> H, C;
  std::vector<std::vector<float>> ventanas;
  std::vector<int64_t> lotes;
  Clasificador red() {
    return [this](const float* v, int64_t B) {
      lotes.push_back(B);
      std::vector<float> out(static_cast<std::size_t>(B * HABLA_SALIDAS), 0.0f);
      for (int64_t b = 0; b < B; ++b) {
        const std::size_t i = ventanas.size();
        ventanas.emplace_back(v + b * HABLA_VENTANA, v + (b + 1) * HABLA_VENTANA);
        float* fila = out.data() + b * HABLA_SALIDAS;
        fila[HABLA_CLASES[i % HABLA_CLASES.size()]] = static_cast<float>(i < H.size() ? H[i] : 0.0);
        fila[CANTO_CLASES[i % CANTO_CLASES.size()]] = static_cast<float>(i < C.size() ? C[i] : 0.0);
        fila[MUSICA_CLASE] = 0.5f;
      }
      return out;
    };
  }
};

struct Llamada {
  double f;
  std::string m;
};

std::vector<bool> decidir(const std::vector<double>& H, std::vector<double> C = {}) {
  C.resize(H.size(), 0.0);
  return decidir_habla(H, C);
}

TEST(DecidirHabla, RunsAndGaps) {
  using B = std::vector<bool>;
  struct Caso {
    const char* que;
    std::vector<double> H;
    std::vector<bool> on;
  };
  const std::vector<Caso> casos{
      {"three steps at the threshold stay", {0, 0.35, 0.35, 0.35, 0}, {0, 1, 1, 1, 0}},
      {"a run of three stays whatever its scores", {0.36, 0.36, 0.36}, {1, 1, 1}},
      {"a single step at 0.69 goes", {0, 0, 0.69, 0, 0}, {0, 0, 0, 0, 0}},
      {"a single step at 0.7 stays", {0, 0, 0.7, 0, 0}, {0, 0, 1, 0, 0}},
      {"two weak steps go", {0, 0.5, 0.6, 0}, {0, 0, 0, 0}},
      {"two steps with a peak of 0.7 stay", {0, 0.5, 0.7, 0}, {0, 1, 1, 0}},
      {"one off step between is bridged", {0.8, 0, 0.8}, {1, 1, 1}},
      {"two off steps between are bridged", {0.8, 0, 0, 0.8}, {1, 1, 1, 1}},
      {"three off steps between are not", {0.8, 0, 0, 0, 0.8}, {1, 0, 0, 0, 1}},
      {"weak short runs are removed before bridging", {0.5, 0, 0.5}, {0, 0, 0}},
      {"runs at both ends are judged alike", {0.5, 0.5, 0, 0, 0, 0.9}, {0, 0, 0, 0, 0, 1}},
      {"off steps outside the speech are never bridged", {0, 0.8, 0.8, 0.8, 0}, {0, 1, 1, 1, 0}},
      {"below the threshold everywhere", {0.34, 0.2, 0.1}, {0, 0, 0}},
      {"empty", {}, {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    EXPECT_EQ(decidir(c.H), B(c.on));
  }
  // Singing weighs against speech: 0.6 - 0.7 x 0.5 = 0.25.
  EXPECT_EQ(decidir_habla({0.6, 0.6, 0.6}, {0.5, 0.5, 0.5}), B({0, 0, 0}));
  EXPECT_EQ(decidir_habla({0.6, 0.6, 0.6}, {0.35, 0.35, 0.35}), B({1, 1, 1}));
  // Half-second steps: runs of 2 need no confirmation (1.5 to even), one off step is bridged.
  EXPECT_EQ(decidir_habla({0.4, 0.4, 0, 0.8, 0, 0, 0.8}, std::vector<double>(7, 0.0), 0.5), B({1, 1, 1, 1, 0, 0, 1}));
  EXPECT_THROW(decidir_habla({0.5}, {}), std::invalid_argument);
}

TEST(ProbsPaso, TenSecondsAt44100) {
  Guion g;
  std::vector<Llamada> llamadas;
  const int sr = 44100;
  const int64_t n = 10 * sr;
  std::vector<float> x(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(0.001 * i));
  std::vector<std::pair<int64_t, int64_t>> leidos;
  const LectorMono leer = [&](int64_t a, int64_t b) {
    leidos.emplace_back(a, b);
    return std::vector<float>(x.begin() + a, x.begin() + b);
  };
  g.H.assign(40, 0.0);
  for (int i = 0; i < 40; ++i) g.H[i] = i / 40.0;
  const PasosHabla p = _probs_paso(g.red(), leer, n, sr, HABLA_PASO, nullptr,
                                   [&](double f, const std::string& m) { llamadas.push_back({f, m}); });
  ASSERT_EQ(p.H.size(), 40u);
  ASSERT_EQ(p.C.size(), 40u);
  EXPECT_EQ(g.lotes, (std::vector<int64_t>{32, 8}));
  for (int i = 0; i < 40; ++i) EXPECT_DOUBLE_EQ(p.H[i], static_cast<float>(i / 40.0));
  ASSERT_EQ(llamadas.size(), 1u);
  EXPECT_DOUBLE_EQ(llamadas[0].f, 31.0 / 40.0);
  EXPECT_EQ(llamadas[0].m, "Dejando en las voces sólo el habla… 77 %");
  // The first window starts 38587 frames before the stem (truncated toward zero).
  EXPECT_EQ(leidos[0], (std::pair<int64_t, int64_t>{0, 49613}));
  EXPECT_EQ(leidos[4], (std::pair<int64_t, int64_t>{5512, 93712}));
  EXPECT_EQ(leidos.back(), (std::pair<int64_t, int64_t>{391387, n}));
  // Windows are interpolated from 88200 samples to 64000, without filtering.
  for (int t : {0, 4, 39}) {
    const auto a = static_cast<int64_t>(((t + 0.5) * HABLA_PASO - 1.0) * sr);
    const std::vector<float>& w = g.ventanas[static_cast<std::size_t>(t)];
    for (int64_t k : {0, 1, 7, 12345, 63999}) {
      const double pos = static_cast<double>(k * sr) / HABLA_SR;
      const auto j = static_cast<int64_t>(std::floor(pos));
      auto en = [&](int64_t q) -> double {
        const int64_t i = a + q;
        return i >= 0 && i < n ? x[static_cast<std::size_t>(i)] : 0.0;
      };
      const double want = en(j) + (en(j + 1) - en(j)) * (pos - static_cast<double>(j));
      EXPECT_NEAR(w[static_cast<std::size_t>(k)], want, 1e-6) << t << " " << k;
    }
  }
  // Windows a step apart hold the very same values where they overlap, so
  // the classifier can share their work; all but the fourth and the fifth:
  // truncating toward zero starts the fourth, the last before the stem, a
  // sample late.
  for (int t = 0; t + 1 < 40; ++t) {
    const float* a = g.ventanas[static_cast<std::size_t>(t)].data();
    const float* b = g.ventanas[static_cast<std::size_t>(t + 1)].data();
    EXPECT_EQ(std::memcmp(a + 8000, b, 56000 * sizeof(float)) == 0, t != 3) << t;
  }
}

TEST(ProbsPaso, At32000TheWindowsAreTheSamplesAndProgressTwiceFor64Steps) {
  Guion g;
  std::vector<Llamada> llamadas;
  const int64_t n = 16 * HABLA_SR;  // 64 steps
  const LectorMono leer = [](int64_t a, int64_t b) {
    std::vector<float> v(static_cast<std::size_t>(b - a));
    for (int64_t i = a; i < b; ++i) v[static_cast<std::size_t>(i - a)] = static_cast<float>(i % 1000) / 1000.0f;
    return v;
  };
  const PasosHabla p = _probs_paso(g.red(), leer, n, HABLA_SR, HABLA_PASO, nullptr,
                                   [&](double f, const std::string& m) { llamadas.push_back({f, m}); });
  EXPECT_EQ(p.H.size(), 64u);
  ASSERT_EQ(llamadas.size(), 2u);
  EXPECT_DOUBLE_EQ(llamadas[0].f, 31.0 / 64.0);
  EXPECT_EQ(llamadas[0].m, "Dejando en las voces sólo el habla… 48 %");
  EXPECT_DOUBLE_EQ(llamadas[1].f, 63.0 / 64.0);
  EXPECT_EQ(llamadas[1].m, "Dejando en las voces sólo el habla… 98 %");
  // Step 0: 28000 zeros, then the stem from its start.
  const std::vector<float>& w0 = g.ventanas[0];
  EXPECT_EQ(w0[27999], 0.0f);
  EXPECT_EQ(w0[28000], 0.0f);
  EXPECT_EQ(w0[28001], 0.001f);
  EXPECT_EQ(w0[63999], static_cast<float>(35999 % 1000) / 1000.0f);
  // The last step's window runs past the end into zeros.
  const std::vector<float>& w63 = g.ventanas[63];
  const int64_t a63 = static_cast<int64_t>((63.5 * HABLA_PASO - 1.0) * HABLA_SR);
  EXPECT_EQ(w63[static_cast<std::size_t>(n - 1 - a63)], static_cast<float>((n - 1) % 1000) / 1000.0f);
  EXPECT_EQ(w63[static_cast<std::size_t>(n - a63)], 0.0f);
}

TEST(ProbsPaso, EmptyStemAndCancellation) {
  Guion g;
  int lecturas = 0;
  const LectorMono leer = [&](int64_t, int64_t) {
    ++lecturas;
    return std::vector<float>{};
  };
  const PasosHabla p = _probs_paso(g.red(), leer, 0, 44100, HABLA_PASO);
  EXPECT_EQ(p.H.size(), 1u);
  EXPECT_EQ(lecturas, 0);
  ASSERT_EQ(g.ventanas.size(), 1u);
  EXPECT_EQ(g.ventanas[0], std::vector<float>(HABLA_VENTANA, 0.0f));

  core::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(_probs_paso(g.red(), leer, 44100, 44100, HABLA_PASO, &cancel), mejoras::Cancelado);
  EXPECT_EQ(g.lotes.size(), 1u);
}

TEST(MascaraHabla, GainCurveOfTenSeconds) {
  Guion g;
  g.H.assign(40, 0.0);
  // Steps 8 to 10 are speech (a run of three), then 36 to 39 up to the end.
  for (int i : {8, 9, 10, 36, 37, 38, 39}) g.H[static_cast<std::size_t>(i)] = 0.5;
  const int sr = 44100;
  audio_tools::Buffer V = audio_tools::Buffer::interleaved(std::vector<float>(2 * 10 * sr, 0.0f), 2);
  for (std::size_t i = 0; i < V.frames; ++i) {
    V.at(i, 0) = 0.25f;
    V.at(i, 1) = 0.75f;
  }
  std::vector<Llamada> llamadas;
  const std::vector<float> curva =
      mascara_habla(g.red(), audio_tools::BufferFrames(V), 10 * sr, sr, nullptr,
                    [&](double f, const std::string& m) { llamadas.push_back({f, m}); });
  ASSERT_EQ(curva.size(), 1001u);
  ASSERT_EQ(llamadas.size(), 1u);
  EXPECT_EQ(llamadas[0].m, "Dejando en las voces sólo el habla… 77 %");
  // Channels are averaged to mono.
  EXPECT_EQ(g.ventanas[20][32000], 0.5f);
  // Step 8 begins at point 200: fades over points 189 to 210, symmetric about 199.5.
  EXPECT_EQ(curva[188], 0.0f);
  EXPECT_GT(curva[189], 0.0f);
  EXPECT_LT(curva[210], 1.0f);
  EXPECT_EQ(curva[211], 1.0f);
  for (int k = 0; k < 11; ++k) EXPECT_NEAR(curva[199 - k] + curva[200 + k], 1.0, 1e-6);
  // Step 11 is off from point 275.
  EXPECT_EQ(curva[263], 1.0f);
  EXPECT_LT(curva[264], 1.0f);
  EXPECT_EQ(curva[286], 0.0f);
  // The last point, at 10.00 s, belongs to step 39; the end is not faded.
  EXPECT_EQ(curva[1000], 1.0f);
  EXPECT_EQ(curva[990], 1.0f);
  for (float v : curva) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
}

TEST(MascaraHabla, WholeStemsOfSpeechOrNone) {
  const int sr = 44100;
  struct Caso {
    const char* que;
    int64_t n;
    std::vector<double> H;
    float valor;
  };
  const std::vector<Caso> casos{
      // Scores reach the decision as 32-bit floats: 0.375 and 0.75 are exact.
      {"all speech: exactly one, no fade at the ends", 3 * sr, std::vector<double>(12, 0.375), 1.0f},
      {"no speech: zeros", 3 * sr, std::vector<double>(12, 0.3), 0.0f},
      {"one weak step", sr / 4, {0.5}, 0.0f},
      {"one strong step", sr / 4, {0.75}, 1.0f},
      {"empty stem", 0, {0.75}, 1.0f},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    Guion g;
    g.H = c.H;
    const audio_tools::Buffer V = audio_tools::Buffer::mono(std::vector<float>(static_cast<std::size_t>(c.n), 0.1f));
    const std::vector<float> curva = mascara_habla(g.red(), audio_tools::BufferFrames(V), c.n, sr);
    EXPECT_EQ(g.ventanas.size(), c.H.size());
    EXPECT_EQ(curva.size(), static_cast<std::size_t>(std::ceil(c.n * 100.0 / sr)) + 1);
    for (float v : curva) ASSERT_EQ(v, c.valor);
  }
}

TEST(GananciaMuestras, InterpolatesPerFrameAndHoldsTheLastPoint) {
  const std::vector<float> g{0.0f, 1.0f, 0.5f};
  const int sr = 44100;
  const std::vector<float> a = _ganancia_muestras(g, 0, 3 * 441, sr);
  ASSERT_EQ(a.size(), 3u * 441u);
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_NEAR(a[220], 220.0 / 441.0, 1e-6);
  EXPECT_NEAR(a[441], 1.0, 1e-6);
  EXPECT_NEAR(a[441 + 147], 1.0 - 0.5 / 3.0, 1e-6);
  EXPECT_EQ(a[882], 0.5f);
  EXPECT_EQ(a.back(), 0.5f);
  const std::vector<float> b = _ganancia_muestras(g, 10 * sr, 10 * sr + 5, sr);
  EXPECT_EQ(b, std::vector<float>(5, 0.5f));
  EXPECT_TRUE(_ganancia_muestras(g, 7, 7, sr).empty());
  EXPECT_TRUE(_ganancia_muestras(g, 9, 7, sr).empty());
  // A block in the middle equals the same frames of a longer request.
  const std::vector<float> c = _ganancia_muestras(g, 300, 700, sr);
  EXPECT_EQ(c, std::vector<float>(a.begin() + 300, a.begin() + 700));
}

// The classifier obtained from the model cache before the first cancellation
// poll, its weights fetched from a fake hub.
TEST(MascaraHabla, ACancelledCallStillBuildsTheClassifierFirst) {
  separacion_test::TempDir d;
  separacion_test::ServidorFalso servidor;
  const separacion_test::PesosCnn10 pesos = separacion_test::pesos_aleatorios(DimsCnn10{}, 41);
  const std::string cuerpo = separacion_test::archivo_st(separacion_test::entradas_cnn10(pesos, true, true));
  separacion_test::escribir_bytes(d / "cuerpo", cuerpo);
  servidor.responder("/w", {200, cuerpo});
  separacion_test::Entorno torch("TORCH_HOME", (d / "t").c_str());
  separacion_test::Entorno url("KORRELHAVEN_HABLA_URL", (servidor.base() + "/w").c_str());
  separacion_test::Entorno sha("KORRELHAVEN_HABLA_SHA256", _sha256_archivo(d / "cuerpo").c_str());
  _olvidar_modelo_habla();
  const audio_tools::Buffer V = audio_tools::Buffer::mono(std::vector<float>(44100, 0.1f));
  core::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(mascara_habla(audio_tools::BufferFrames(V), 44100, 44100, &cancel), mejoras::Cancelado);
  EXPECT_EQ(servidor.peticiones().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(d / "t/hub/checkpoints/panns_cnn10.safetensors"));

  // Not cancelled: the real network scores two steps of a 32-kHz stem.
  const LectorMono leer = [](int64_t a, int64_t b) { return std::vector<float>(static_cast<std::size_t>(b - a), 0.2f); };
  const PasosHabla p = _probs_paso(leer, HABLA_SR / 2, HABLA_SR, HABLA_PASO);
  ASSERT_EQ(p.H.size(), 2u);
  for (double v : p.H) EXPECT_TRUE(v > 0.0 && v < 1.0);
  EXPECT_EQ(servidor.peticiones().size(), 1u);
  _olvidar_modelo_habla();
}

}  // namespace
}  // namespace separacion
