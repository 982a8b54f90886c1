// What the decoder takes from the file and what from the sound itself:
// samples that are not numbers become silence, the size limit is held to what
// is really written, and a file that cannot be read is opened only once to
// find out why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/mejoras/decodificar.h"
#include "audio/mejoras/vistas.h"
#include "herramientas.h"
#include "media/av_input.h"
#include "media/hung_reads.h"
#include "media/tools.h"
#include "temp_dir.h"
#include "wav_float.h"

namespace {

int64_t tamano(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Motor {
  const char* nombre;
  bool av;
};
const Motor kMotores[] = {{"libraries", true}, {"program", false}};

class Limites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    ASSERT_TRUE(kh_test::instalado("ffprobe"));
  }
  void TearDown() override { media::reset_backend_for_tests(); }
  mejoras_test::TempDir tmp_;
};

TEST_F(Limites, SamplesThatAreNotNumbersAreWrittenAsSilenceAndCounted) {
  struct Caso {
    std::size_t malo;  // in kh_test::no_numeros()
    bool av;
    int rate;  // 0: as it is; else through the resampler, whose taps would spread them
  };
  const Caso casos[] = {{0, true, 0}, {1, true, 44100}, {2, true, 0}, {0, false, 44100}, {2, false, 0}};
  for (const Caso& c : casos) {
    const auto& [nombre, malo] = kh_test::no_numeros()[c.malo];
    SCOPED_TRACE(std::string(nombre) + (c.av ? " libraries " : " program ") + std::to_string(c.rate));
    const std::string src = tmp_ / "tono.wav";
    kh_test::wav_float(src, 48000, 2, 3 * 48000, kh_test::tono_con_malos(48000, malo));
    media::set_backend_for_tests(c.av);
    const std::string raw = tmp_ / "x.f32";
    const mejoras::Decodificado d = mejoras::decodificar(src, raw, c.rate, 0);
    EXPECT_EQ(d.segundos_no_numeros, 3);
    const audio_tools::Buffer x = mejoras::_Raw(raw, d.canales).leer(mejoras::Corte::todo());
    ASSERT_EQ(x.data.size(), static_cast<std::size_t>(d.frames * 2));
    double pico = 0.0;
    for (float v : x.data) {
      ASSERT_TRUE(std::isfinite(v));
      pico = std::max(pico, std::fabs(static_cast<double>(v)));
    }
    // The tone's peak (a resampler rings a little at each silenced sample).
    EXPECT_GE(pico, 0.49);
    EXPECT_LE(pico, 0.6);
  }
}

TEST_F(Limites, TheLimitStopsTheDecodeOnTheSamplesReallyWritten) {
  const std::string src = tmp_ / "dos.wav";
  kh_test::wav_float(src, 48000, 1, 2 * 48000, [](int64_t i, int) { return 0.5 * std::sin(0.05 * i); });
  for (const Motor& m : kMotores) {
    SCOPED_TRACE(m.nombre);
    media::set_backend_for_tests(m.av);
    const std::string raw = tmp_ / "x.f32";
    // Exactly the sound's samples fit; one fewer does not.
    EXPECT_EQ(mejoras::decodificar(src, raw, 0, 0, nullptr, 2 * 48000).frames, 2 * 48000);
    EXPECT_EQ(mejoras::decodificar(src, raw, 0, 2, nullptr, 4 * 48000).frames, 2 * 48000);
    try {
      mejoras::decodificar(src, raw, 0, 2, nullptr, 4 * 48000 - 1);
      ADD_FAILURE() << "sin error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), mejoras::WAV_GRANDE);
    }
    try {
      mejoras::decodificar(src, raw, 0, 0, nullptr, 48000);
      ADD_FAILURE() << "sin error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), mejoras::WAV_GRANDE);
    }
    // Stopped there, not at the end of the sound.
    if (m.av) {
      EXPECT_LE(tamano(raw), 48000 * 4);
    }
  }
}

TEST_F(Limites, AStatedLengthIsNotTheSoundsLength) {
  // A float file's "fact" chunk claims about 25 hours over 3 s of sound:
  // decoding is neither refused for the disk nor for the limit.
  const std::string src = tmp_ / "miente.wav";
  kh_test::wav_float(src, 48000, 2, 3 * 48000, [](int64_t i, int) { return 0.5 * std::sin(0.05 * i); }, 32,
                     0xFFFFFFF0u);
  const mejoras::Decodificado d =
      mejoras::decodificar(src, tmp_ / "x.f32", 0, 0, nullptr, mejoras::MAX_MUESTRAS_WAV24);
  EXPECT_EQ(d.frames, 3 * 48000);
}

TEST_F(Limites, AFileThatStopsAnsweringIsWaitedForOnce) {
  const std::string src = tmp_ / "colgado.wav";
  kh_test::wav_float(src, 48000, 1, 48000, [](int64_t, int) { return 0.1; });
  hung_reads::HungReads lecturas("colgado", 0, 1.0);
  try {
    mejoras::probar(src, nullptr);
    ADD_FAILURE() << "sin error";
  } catch (const media::AvError& e) {
    EXPECT_NE(e.motivo().find("no responde"), std::string::npos) << e.motivo();
  }
  // One open, one stalled read: the reason is the first failure's.
  EXPECT_EQ(lecturas.entered(), 1);
}

}  // namespace
