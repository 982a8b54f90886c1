#include "media/fragmento.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>

#include "core/paths.h"

#include "media/tools.h"
#include "music/canciones/errores.h"
#include "music/canciones/medios.h"

using namespace media;

namespace {

// Runs the body once per back end.
class Fragmentos : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = canciones_test::medios();
    media::set_backend_for_tests(GetParam());
  }
  void TearDown() override { media::reset_backend_for_tests(); }
  std::string ruta(const std::string& n) const { return dir_ + "/" + n; }
  std::string dir_;
};

std::string nombre(const ::testing::TestParamInfo<bool>& i) { return i.param ? "Bibliotecas" : "Programa"; }

// Index of the first sample above the level.
std::ptrdiff_t primera_sobre(const std::vector<float>& x, float nivel) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > nivel) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

}  // namespace

TEST_P(Fragmentos, SampleExactOnAWavAtTheListeningRate) {
  const std::vector<float> ref = canciones_test::muestras_wav(ruta("f32.wav"));
  ASSERT_EQ(ref.size(), 20u * 22050u);
  // 1.0 is no seek at all (the first second is cut by timestamps); 1.5 and 5
  // seek to a point before the start.
  for (double ss : {0.0, 1.0, 1.5, 5.0}) {
    SCOPED_TRACE(ss);
    const Fragmento f = fragmento(ruta("f32.wav"), ss, 12.0);
    EXPECT_EQ(f.sr, 22050);
    ASSERT_EQ(f.x.size(), 264600u);
    const auto a = static_cast<std::size_t>(ss * 22050);
    EXPECT_TRUE(std::equal(f.x.begin(), f.x.end(), ref.begin() + static_cast<std::ptrdiff_t>(a)));
  }
  // Past the end of the sound: shorter, or nothing.
  EXPECT_EQ(fragmento(ruta("f32.wav"), 15.0, 12.0).x.size(), 5u * 22050u);
  EXPECT_TRUE(fragmento(ruta("f32.wav"), 30.0, 12.0).x.empty());
}

TEST_P(Fragmentos, SampleExactOnAacAndResampledSound) {
  for (double ss : {0.5, 5.0}) {
    SCOPED_TRACE(ss);
    const Fragmento f = fragmento(ruta("clic.m4a"), ss, 12.0);
    ASSERT_EQ(f.x.size(), 264600u);
    // The tone starts at 6.0 s of the file, so at (6 - ss) s of the fragment.
    const double esperado = (6.0 - ss) * 22050;
    EXPECT_NEAR(static_cast<double>(primera_sobre(f.x, 0.05f)), esperado, 60.0);
  }
  const Fragmento e = fragmento(ruta("estereo.wav"), 3.25, 12.0);
  ASSERT_EQ(e.x.size(), 264600u);
  // Both channels' tones, averaged: never beyond their sum.
  float pico = 0;
  for (float v : e.x) pico = std::max(pico, std::fabs(v));
  EXPECT_GT(pico, 0.2f);
  EXPECT_LT(pico, 0.61f);
  EXPECT_EQ(fragmento(ruta("estereo.wav"), 2.0, 1.0, 8000).x.size(), 8000u);
}

INSTANTIATE_TEST_SUITE_P(Canciones, Fragmentos, ::testing::Values(true, false), nombre);

TEST(Fragmento, AFileWithoutSoundFailsOnTheLibrariesAndIsEmptyThroughTheProgram) {
  const std::string v = canciones_test::medios() + "/video.mp4";
  EXPECT_THROW(fragmento(v, 0.0, 1.0), std::runtime_error);
  media::set_backend_for_tests(false);
  const Fragmento f = fragmento(v, 0.0, 1.0);
  media::reset_backend_for_tests();
  EXPECT_TRUE(f.x.empty());
  EXPECT_THROW(fragmento("/no/existe.wav", 0.0, 1.0), std::runtime_error);
}

TEST(Fragmento, ACancelledReadEndsWithCancelado) {
  const std::string w = canciones_test::medios() + "/f32.wav";
  core::CancelToken c;
  c.cancel();
  EXPECT_THROW(fragmento(w, 0.0, 12.0, 22050, &c), Cancelado);
  media::set_backend_for_tests(false);
  EXPECT_THROW(fragmento(w, 0.0, 12.0, 22050, &c), Cancelado);
  media::reset_backend_for_tests();
}

TEST(Fragmento, StreamedPiecesAddUpToTheFragment) {
  const std::string w = canciones_test::medios() + "/estereo.wav";
  std::vector<float> junto;
  std::size_t trozos = 0;
  const int sr = _escuchar(w, 2.0, 10.0, 22050, [&](const float* p, std::size_t n) {
    junto.insert(junto.end(), p, p + n);
    ++trozos;
  });
  EXPECT_EQ(sr, 22050);
  EXPECT_GT(trozos, 1u);
  EXPECT_EQ(junto, fragmento(w, 2.0, 10.0).x);
}

TEST(Fragmento, ProgramArgumentsSeekBeforeTheInputInShortestNumbers) {
  EXPECT_EQ(_args_fragmento("/boda/a b.mp4", 12.0, 12.0, 22050),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-ss", "12.0", "-t", "12.0", "-protocol_whitelist",
                                      "file", "-i", "file:/boda/a b.mp4", "-vn", "-ac", "1", "-ar", "22050", "-f",
                                      "f32le", "-"}));
  const auto a = _args_fragmento("rel/x.wav", 0.1, 601.0, 16000);
  EXPECT_EQ(a[4], "0.1");
  EXPECT_EQ(a[6], "601.0");
  EXPECT_EQ(a[10], "file:" + core::abspath("rel/x.wav"));
}
