#include "color/fotogramas.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "color/cancelado.h"
#include "color/distintos.h"
#include "media/av_input.h"
#include "medios.h"
#include "temp_dir.h"

using namespace color;
using color_test::medio;
using color_test::TempDir;

namespace {

Frame rayas(int h, int w, int desde, int hasta, float v = 0.5f) {
  Frame f(h, w, 0.0f);
  for (int y = desde; y <= hasta; ++y)
    for (int x = 0; x < w; ++x) f.at(y, x) = {v, v, v};
  return f;
}

// Replaces the input layer's reads for the life of the object.
struct LecturaFalsa {
  explicit LecturaFalsa(media::av_input_testing::ReadFn fn) { media::av_input_testing::set_read(std::move(fn)); }
  ~LecturaFalsa() { media::av_input_testing::set_read({}); }
};

}  // namespace

TEST(QuitarBandas, OuterDarkBandsGoOnAllFourSides) {
  // Letterbox: rows 0..21 and 158..179 black.
  const auto c = _quitar_bandas(rayas(180, 320, 22, 157));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->h, 136);
  EXPECT_EQ(c->w, 320);
  // Pillarbox, with a dark column inside the picture that stays.
  Frame p(100, 200, 0.0f);
  for (int y = 0; y < 100; ++y)
    for (int x = 30; x < 170; ++x) p.at(y, x) = x == 100 ? Rgb32{0, 0, 0} : Rgb32{0.6f, 0.4f, 0.2f};
  const auto q = _quitar_bandas(p);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->w, 140);
  EXPECT_EQ(q->h, 100);
  EXPECT_EQ(q->at(0, 70)[0], 0.0f);
}

TEST(QuitarBandas, TooLittlePictureIsNone) {
  EXPECT_FALSE(_quitar_bandas(rayas(180, 320, 0, 34)));  // 35 rows: 36 are needed
  const auto ok = _quitar_bandas(rayas(180, 320, 0, 35));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->h, 36);
  EXPECT_FALSE(_quitar_bandas(Frame(50, 50, 0.035f)));
  EXPECT_TRUE(_quitar_bandas(Frame(50, 50, 0.036f)));
}

TEST(Fotogramas, SampleSizesFollowTheStreamShape) {
  struct Caso {
    std::string archivo;
    int w, h;
  };
  for (const Caso& c : std::vector<Caso>{{"ancho.mp4", 320, 134}, {"raro.mp4", 320, 180}, {"peli.mp4", 320, 180}}) {
    const FrameList fs = fotogramas(medio(c.archivo), 4);
    ASSERT_EQ(fs.size(), 4u) << c.archivo;
    for (const Frame& f : fs) {
      EXPECT_EQ(f.w, c.w) << c.archivo;
      EXPECT_EQ(f.h, c.h) << c.archivo;
    }
  }
}

TEST(Fotogramas, AFilmOfTenHoursIsSampledBySeeking) {
  // Ten hours of a small grey picture, one frame a second, a key frame every
  // ten minutes: only the samples are decoded.
  TempDir d;
  const std::string p = d / "diez horas.mp4";
  color_test::ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=64x36:r=1", "-t", "36000", "-c:v", "libx264", "-preset",
                      "ultrafast", "-g", "600", p});
  const FrameList fs = fotogramas(p, 12);
  ASSERT_EQ(fs.size(), 12u);
  EXPECT_EQ(fs[0].w, 320);
}

TEST(Fotogramas, LetterboxBarsAreRemoved) {
  const FrameList fs = fotogramas(medio("bandas.mp4"), 5);
  ASSERT_EQ(fs.size(), 5u);
  for (const Frame& f : fs) {
    EXPECT_EQ(f.w, 320);
    EXPECT_NEAR(f.h, 136, 2);
  }
}

TEST(Fotogramas, ProgressOncePerTimeAndShortVideosGiveOnePicture) {
  std::vector<double> visto;
  const FrameList fs = fotogramas(medio("peli.mp4"), 6, 320, nullptr, [&](double f) { visto.push_back(f); });
  EXPECT_EQ(fs.size(), 6u);
  ASSERT_EQ(visto.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(visto[i], (i + 1) / 6.0);
  // The samples differ: the pattern moves.
  EXPECT_GT(distintos(fs).size(), 1u);

  visto.clear();
  EXPECT_EQ(fotogramas(medio("corto.mp4"), 36, 320, nullptr, [&](double f) { visto.push_back(f); }).size(), 1u);
  EXPECT_EQ(visto, std::vector<double>{1.0});
}

TEST(Fotogramas, BlackSamplesAreDroppedButStillReported) {
  int llamadas = 0;
  EXPECT_TRUE(fotogramas(medio("negro.mp4"), 5, 320, nullptr, [&](double) { ++llamadas; }).empty());
  EXPECT_EQ(llamadas, 5);
}

TEST(Fotogramas, AnUnreadableSampleIsSkippedInProgress) {
  const std::string peli = medio("peli.mp4");
  std::atomic<bool> fallar{false};
  std::atomic<int> fallidas{0};
  LecturaFalsa seam([&](const std::string& path, int64_t, uint8_t*, int) -> std::optional<long> {
    if (path == peli && fallar.exchange(false)) {
      ++fallidas;
      return -EIO;
    }
    return std::nullopt;
  });
  std::vector<double> visto;
  const FrameList fs = fotogramas(peli, 6, 320, nullptr, [&](double f) {
    visto.push_back(f);
    // The next read of the file, the second time's, fails.
    if (visto.size() == 1) fallar = true;
  });
  ASSERT_GT(fallidas.load(), 0);
  ASSERT_FALSE(visto.empty());
  EXPECT_DOUBLE_EQ(visto[0], 1.0 / 6);
  ASSERT_GE(visto.size(), 2u);
  EXPECT_DOUBLE_EQ(visto[1], 3.0 / 6);
  EXPECT_EQ(fs.size(), visto.size());
}

TEST(Fotogramas, CancellationBeforeAndBetweenSeeks) {
  core::CancelToken ya;
  ya.cancel();
  EXPECT_THROW(fotogramas(medio("peli.mp4"), 6, 320, &ya), Cancelado);
  core::CancelToken luego;
  int llamadas = 0;
  EXPECT_THROW(fotogramas(medio("peli.mp4"), 6, 320, &luego,
                          [&](double) {
                            ++llamadas;
                            luego.cancel();
                          }),
               Cancelado);
  EXPECT_EQ(llamadas, 1);
}

TEST(Fotogramas, AHungReadEndsWithTheCancellation) {
  const std::string peli = medio("peli.mp4");
  core::CancelToken cancel;
  std::atomic<bool> colgar{false};
  std::atomic<bool> soltar{false};
  {
    LecturaFalsa seam([&](const std::string& path, int64_t, uint8_t*, int) -> std::optional<long> {
      if (path == peli && colgar.load()) {
        cancel.cancel();  // the user gives up while the read hangs
        while (!soltar.load()) ::usleep(1000);
        return -EIO;
      }
      return std::nullopt;
    });
    EXPECT_THROW(fotogramas(peli, 6, 320, &cancel, [&](double) { colgar = true; }), Cancelado);
  }
  soltar = true;
}

TEST(Fotogramas, FilesWithoutPictureAreErrors) {
  EXPECT_THROW(fotogramas(medio("sonido.wav")), media::AvError);
  EXPECT_THROW(fotogramas("/no/existe/peli.mp4"), media::AvError);
}

TEST(Fotogramas, StillImagesByExtensionInAnyCase) {
  TempDir t;
  ASSERT_EQ(::symlink(medio("Atardecer.jpg").c_str(), (t / "FOTO.JPG").c_str()), 0);
  int llamadas = 0;
  const FrameList fs = fotogramas(t / "FOTO.JPG", 36, 320, nullptr, [&](double) { ++llamadas; });
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].w, 640);
  EXPECT_EQ(fs[0].h, 360);
  EXPECT_EQ(llamadas, 0);
  EXPECT_EQ(fotogramas(medio("retrato.jpg"), 36, 100).front().h, 200);
  color_test::escribir_bytes(t / "roto.png", "no");
  EXPECT_TRUE(fotogramas(t / "roto.png").empty());
}
