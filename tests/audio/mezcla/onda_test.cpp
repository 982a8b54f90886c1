#include "audio/mezcla/onda.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <latch>
#include <limits>
#include <system_error>
#include <thread>

#include "acortar_al_leer.h"
#include "audio/mezcla/errores.h"
#include "audio/mezcla/info.h"
#include "core/numeric.h"
#include "util.h"
#include "wav_largo.h"

using mezcla::_info;
using mezcla::_picos;
using mezcla::onda;
using namespace mezcla_test;

namespace {

constexpr int kSr = 48000;
constexpr int kBloque = 480;

// One sample per 10-ms block stands out, in either channel, of either sign.
float valor(int64_t b) { return static_cast<float>((b * 37) % 1000) / 1000.0f * (b % 3 == 0 ? -1.0f : 1.0f); }
float diez_segundos(int64_t i, int c) {
  const int64_t b = i / kBloque;
  return i == b * kBloque + (b * 7) % kBloque && c == b % 2 ? valor(b) : 0.0f;
}
std::vector<double> picos_esperados(int64_t bloques) {
  std::vector<double> v;
  for (int64_t b = 0; b < bloques; ++b) v.push_back(std::fabs(guardado(valor(b))));
  return v;
}
double r4(double x) { return core::round_to(x, 4); }

class Onda : public ::testing::Test {
 protected:
  void SetUp() override { escribir_wav(wav, kSr, 2, 10 * kSr, diez_segundos); }
  TempDir d;
  std::string wav = d / "voces.wav";
  std::vector<double> P = picos_esperados(1000);
};

}  // namespace

TEST_F(Onda, WholeFileAndWindowsOfEveryShape) {
  const auto todo = onda(wav, 0, 1e9, 1000);
  EXPECT_EQ(todo.dur, 10.0);
  ASSERT_EQ(todo.picos.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(todo.picos[i], r4(P[i])) << i;
  EXPECT_EQ(core::py_json_dumps(mezcla::a_json(onda(wav, 9.999, 1e9, 10))),
            R"({"dur": 10.0, "picos": [0.963, 0.963, 0.963, 0.963, 0.963, 0.963, 0.963, 0.963, 0.963, 0.963]})");

  // Starting at the end: nothing; just before it: the last peak n times.
  EXPECT_TRUE(onda(wav, 10.0, 1e9, 1000).picos.empty());
  EXPECT_EQ(onda(wav, 10.0, 1e9, 1000).dur, 10.0);
  EXPECT_EQ(onda(wav, 9.999, 1e9, 1000).picos, std::vector<double>(1000, r4(P[999])));

  // The point count is clamped to 10..4000 and truncated.
  EXPECT_EQ(onda(wav, 0, 1e9, 3).picos.size(), 10u);
  EXPECT_EQ(onda(wav, 0, 1e9, 9000).picos.size(), 4000u);
  EXPECT_EQ(onda(wav, 0, 1e9, 10.9).picos.size(), 10u);
  EXPECT_EQ(onda(wav, -5, 1e9, 1000).picos, todo.picos);

  // 999 peaks for 500 points: groups of one, the first 500 as they are.
  const auto k1 = onda(wav, 0, 9.99, 500).picos;
  ASSERT_EQ(k1.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(k1[i], r4(P[i]));
  // 1000 peaks for 250 points: the largest of each group of four.
  const auto k4 = onda(wav, 0, 1e9, 250).picos;
  ASSERT_EQ(k4.size(), 250u);
  for (int j = 0; j < 250; ++j)
    ASSERT_EQ(k4[j], r4(std::max({P[4 * j], P[4 * j + 1], P[4 * j + 2], P[4 * j + 3]}))) << j;
  // 1000 peaks for 300 points: k = 3, the last 100 peaks unused.
  const auto k3 = onda(wav, 0, 1e9, 300).picos;
  EXPECT_EQ(k3.back(), r4(std::max({P[897], P[898], P[899]})));

  // Two peaks for ten points: a straight line between them.
  const auto dos = onda(wav, 1.0, 1.02, 10).picos;
  ASSERT_EQ(dos.size(), 10u);
  for (int j = 0; j < 10; ++j) EXPECT_NEAR(dos[j], P[100] + (P[101] - P[100]) * j / 9.0, 0.5e-4 + 1e-12) << j;
  EXPECT_EQ(dos.front(), r4(P[100]));
  EXPECT_EQ(dos.back(), r4(P[101]));

  // An end before the start widens the window to 0.01 s.
  const auto estrecha = onda(wav, 2.0, 1.0, 50).picos;
  ASSERT_EQ(estrecha.size(), 50u);
  EXPECT_EQ(estrecha.front(), r4(P[200]));
}

TEST_F(Onda, RepeatedCallReadsNoSamplesAndANewVersionIsReadAgain) {
  const auto primero = _picos(wav);
  const auto antes = onda(wav, 0, 1e9, 1000);
  EXPECT_EQ(_picos(wav), primero);  // the very record, not a copy

  // Other samples, same size, same modification second: still the old
  // record, so the second call did not read the samples.
  struct stat st;
  ASSERT_EQ(::stat(wav.c_str(), &st), 0);
  escribir_wav(wav, kSr, 2, 10 * kSr, [](int64_t, int) { return 0.25f; });
  const struct timespec tiempos[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, wav.c_str(), tiempos, 0), 0);
  EXPECT_EQ(onda(wav, 0, 1e9, 1000).picos, antes.picos);

  // Another size: new peaks.
  escribir_wav(wav, kSr, 2, 5 * kSr, [](int64_t, int) { return 0.25f; });
  const auto nuevo = onda(wav, 0, 1e9, 1000);
  EXPECT_EQ(nuevo.dur, 5.0);
  EXPECT_EQ(nuevo.picos, std::vector<double>(1000, r4(guardado(0.25f))));
}

// A stem rewritten again and again (its modification second moving each
// time) keeps one entry: the older versions' peaks go.
TEST_F(Onda, TheCacheKeepsOneVersionOfAStem) {
  onda(wav, 0, 1e9, 1000);
  const mezcla::CachePicos antes = mezcla::_cache_picos();
  ASSERT_GE(antes.bytes, 1000 * sizeof(float));
  struct stat st;
  ASSERT_EQ(::stat(wav.c_str(), &st), 0);
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    const float v = 0.1f * static_cast<float>(k);
    escribir_wav(wav, kSr, 2, 10 * kSr, [v](int64_t, int) { return v; });
    struct timespec tiempos[2] = {st.st_atim, st.st_mtim};
    tiempos[1].tv_sec += k;
    ASSERT_EQ(::utimensat(AT_FDCWD, wav.c_str(), tiempos, 0), 0);
    EXPECT_EQ(onda(wav, 0, 1e9, 10).picos, std::vector<double>(10, r4(guardado(v))));
    EXPECT_EQ(mezcla::_versiones_en_cache(wav), 1u);
    EXPECT_EQ(mezcla::_cache_picos().entradas, antes.entradas);
    EXPECT_EQ(mezcla::_cache_picos().bytes, antes.bytes);
  }
}

TEST_F(Onda, ConcurrentFirstRequestsAgree) {
  const auto esperado = onda(wav, 1.5, 7.25, 333);
  const std::string otro = d / "otro.wav";
  escribir_wav(otro, kSr, 2, 10 * kSr, diez_segundos);  // not yet in the cache
  constexpr int kHilos = 8;
  std::latch salida(kHilos);
  std::vector<mezcla::WaveformPeaks> r(kHilos);
  std::vector<std::thread> hilos;
  for (int i = 0; i < kHilos; ++i)
    hilos.emplace_back([&, i] {
      salida.arrive_and_wait();
      r[i] = onda(i % 2 ? otro : d.path + "/./otro.wav", 1.5, 7.25, 333);
    });
  for (auto& h : hilos) h.join();
  for (const auto& x : r) {
    EXPECT_EQ(x.dur, 10.0);
    EXPECT_EQ(x.picos, esperado.picos);
  }
}

// A stem cut short during its first drawing: that request fails naming it,
// nothing is kept for it, and the shortened file is refused afterwards.
TEST_F(Onda, AStemCutShortWhileReadFailsThatRequestAlone) {
  {
    kh_test::AcortarAlLeer acortar("/voces.wav", 2);
    try {
      onda(wav, 0, 1e9, 1000);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(mejoras::LECTURA_INTERRUMPIDA) + ": " + wav);
    }
    EXPECT_TRUE(acortar.cortado());
  }
  EXPECT_THROW(onda(wav, 0, 1e9, 1000), std::runtime_error);
  escribir_wav(wav, kSr, 2, 10 * kSr, diez_segundos);
  EXPECT_EQ(onda(wav, 0, 1e9, 1000).dur, 10.0);
}

TEST_F(Onda, NonFiniteBoundsAndCountAreInputErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Caso {
    double desde, hasta, n;
  };
  for (const Caso& c : {Caso{nan, 1e9, 1000}, Caso{inf, 1e9, 1000}, Caso{0, nan, 1000}, Caso{0, inf, 1000},
                        Caso{-inf, 1, 10}, Caso{0, 1, nan}, Caso{0, 1, inf}}) {
    EXPECT_THROW(onda(wav, c.desde, c.hasta, c.n), mezcla::NoFinito);
    // Refused before the file is looked at.
    EXPECT_THROW(onda(d / "no_existe.wav", c.desde, c.hasta, c.n), std::invalid_argument);
  }
  // A huge but finite start is simply past the end.
  EXPECT_TRUE(onda(wav, 1e300, 1e301, 1000).picos.empty());
}

TEST(OndaArchivos, SilenceEmptyFullScaleAndOtherRates) {
  TempDir d;
  escribir_wav(d / "silencio.wav", kSr, 1, kSr, [](int64_t, int) { return 0.0f; });
  EXPECT_EQ(onda(d / "silencio.wav", 0, 1e9, 100).picos, std::vector<double>(100, 0.0));

  escribir_wav(d / "vacio.wav", kSr, 2, 0, [](int64_t, int) { return 0.0f; });
  for (double desde : {0.0, 1.0}) {
    const auto v = onda(d / "vacio.wav", desde, 1e9, 1000);
    EXPECT_EQ(v.dur, 0.0);
    EXPECT_TRUE(v.picos.empty());
  }

  // -8388608, the one sample beyond full scale, reads a hair above 1.
  std::string datos;
  for (int i = 0; i < 960; ++i) datos += le(i == 100 || i == 500 ? 0x800000u : 0u, 3);
  escribir_bytes(d / "negativo.wav", riff(trozo("fmt ", fmt_pcm(1, 1, kSr, 24)) + trozo("data", datos)));
  const auto neg = onda(d / "negativo.wav", 0, 1e9, 10).picos;
  EXPECT_EQ(neg, std::vector<double>(10, 1.0));
  EXPECT_GT(_picos(d / "negativo.wav")->picos[1], 1.0f);

  // 22050 Hz: blocks of 220 frames; [10, 20] s picks peaks 1000..1999.
  const int sr = 22050;
  auto f = [](int64_t i, int) { return i % 220 == 13 ? valor(i / 220) : (i == 551249 ? -0.875f : 0.0f); };
  escribir_wav(d / "22k.wav", sr, 1, 25LL * sr, f);
  const auto p = _picos(d / "22k.wav");
  EXPECT_EQ(p->sr, sr);
  EXPECT_EQ(p->dur, 25.0);
  ASSERT_EQ(p->picos.size(), 2506u);  // the last block is short
  EXPECT_EQ(p->picos.back(), std::fabs(guardado(-0.875f)));
  const auto w = onda(d / "22k.wav", 10, 20, 1000).picos;
  const auto P = picos_esperados(2000);
  ASSERT_EQ(w.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(w[i], r4(P[1000 + i])) << i;
}

TEST(OndaArchivos, TenHoursAreReadPieceByPiece) {
  // Ten hours of silence as a 24-bit stem (a hole in the file, no disk):
  // the peaks of the whole length, never the samples held at once.
  TempDir d;
  kh_test::wav_largo(d / "diez horas.wav", 10 * 3600.0, 8000, 1, 24);
  const auto v = onda(d / "diez horas.wav", 0, 1e9, 500);
  EXPECT_EQ(v.dur, 36000.0);
  EXPECT_EQ(v.picos, std::vector<double>(500, 0.0));
}

TEST(OndaArchivos, SamplesStartWhereTheChunkWalkSaysAndOnly24BitIsRead) {
  TempDir d;
  // A chunk before the samples holds the bytes "data": the samples are found
  // by walking the chunks, not by looking for the word.
  std::string datos;
  for (int i = 0; i < 4800; ++i) datos += le(i == 1234 ? 0x400000u : 0u, 3);
  const std::string ruta = d / "trozos.wav";
  escribir_bytes(ruta, riff(trozo("fmt ", fmt_pcm(1, 1, kSr, 24)) + trozo("LIST", "xxdata" + le(16, 4)) +
                            trozo("data", datos)));
  const auto p = _picos(ruta);
  ASSERT_EQ(p->picos.size(), 10u);
  for (int b = 0; b < 10; ++b) EXPECT_EQ(p->picos[b], b == 2 ? 0x400000 / 8388607.0f : 0.0f) << b;

  // A 16-bit WAV has a header, but its samples are not what the reader reads.
  const std::string w16 = d / "16.wav";
  escribir_bytes(w16, riff(trozo("fmt ", fmt_pcm(1, 1, kSr, 16)) + trozo("data", std::string(9600, '\x10'))));
  EXPECT_EQ(_info(w16).bits, 16);
  EXPECT_THROW(onda(w16, 0, 1e9, 10), std::runtime_error);
  EXPECT_THROW(onda(d / "no_existe.wav", 0, 1e9, 10), std::system_error);
}

TEST(Info, HeadersReadAndRefused) {
  TempDir d;
  escribir_wav(d / "normal.wav", 44100, 2, 1000, [](int64_t, int) { return 0.1f; });
  const auto n = _info(d / "normal.wav");
  EXPECT_EQ(n.rate, 44100);
  EXPECT_EQ(n.canales, 2);
  EXPECT_EQ(n.tramas, 1000);
  EXPECT_EQ(n.bits, 24);

  const std::string guid_pcm("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  std::string guid_float = guid_pcm;
  guid_float[0] = 3;
  auto extensible = [&](const std::string& guid) {
    return fmt_pcm(0xFFFE, 2, 48000, 24) + le(22, 2) + le(24, 2) + le(3, 4) + guid;
  };
  const std::string fmt24 = trozo("fmt ", fmt_pcm(1, 2, 48000, 24));
  const std::string data = trozo("data", std::string(6 * 7 + 5, '\0'));  // 7 frames and a remainder

  struct Caso {
    const char* nombre;
    std::string bytes;
    bool vale;
  };
  const Caso casos[] = {
      {"trozos raros", riff(trozo("JUNK", "abc") + fmt24 + trozo("LIST", "x") + data), true},
      {"extensible PCM", riff(trozo("fmt ", extensible(guid_pcm)) + data), true},
      {"extensible float", riff(trozo("fmt ", extensible(guid_float)) + data), false},
      {"float", riff(trozo("fmt ", fmt_pcm(3, 2, 48000, 32)) + data), false},
      {"data antes", riff(data + fmt24), false},
      {"sin data", riff(fmt24 + trozo("LIST", "abcd")), false},
      {"sin fmt", riff(trozo("LIST", "abcd")), false},
      {"no RIFF", "RIFX" + riff(fmt24 + data).substr(4), false},
      {"no WAVE", riff(fmt24 + data).replace(8, 4, "AVI "), false},
      {"sin canales", riff(trozo("fmt ", fmt_pcm(1, 0, 48000, 24)) + data), false},
      {"sin bits", riff(trozo("fmt ", fmt_pcm(1, 2, 48000, 0)) + data), false},
      {"fmt corto", riff(trozo("fmt ", fmt_pcm(1, 2, 48000, 24).substr(0, 12))), false},
      {"cortado", riff(fmt24).substr(0, 30), false},
      {"vacío", "", false},
  };
  for (const auto& c : casos) {
    const std::string ruta = d / "caso.wav";
    escribir_bytes(ruta, c.bytes);
    if (c.vale) {
      const auto i = _info(ruta);
      EXPECT_EQ(i.rate, 48000) << c.nombre;
      EXPECT_EQ(i.canales, 2) << c.nombre;
      EXPECT_EQ(i.tramas, 7) << c.nombre;
    } else {
      EXPECT_THROW(_info(ruta), std::runtime_error) << c.nombre;
    }
  }
  EXPECT_THROW(_info(d / "no_existe.wav"), std::system_error);
}
