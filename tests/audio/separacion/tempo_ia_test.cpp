// The AI beat tracking over the fake beat package: what the model is built
// with and where, what it hears, what comes back, the shared lock, and the
// whole-file road with its temporary sample file.
#include "audio/separacion/tempo_ia.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "audio/sonido_generado.h"
#include "audio/separacion/modelo.h"
#include "audio/separacion/motor_falso.h"
#include "audio/separacion/ritmo_falso.h"
#include "carpeta_temporal.h"
#include "herramientas.h"
#include "temp_dir.h"

namespace {

using separacion::Ritmo;
using separacion_test::ia_lock_tomado;
using separacion_test::RitmoFalso;

class TempoIA : public separacion_test::ConMotorFalso {
 protected:
  void SetUp() override {
    ConMotorFalso::SetUp();
    ritmo_ = RitmoFalso::instalar();
  }
  void TearDown() override {
    separacion::usar_paquete_ritmo(nullptr);
    ConMotorFalso::TearDown();
  }
  std::shared_ptr<RitmoFalso> ritmo_;
};

TEST_F(TempoIA, TheModelsAnswerComesBackUnchanged) {
  const std::vector<Ritmo> respuestas{
      {{0.5, 1.0, 1.5, 2.0, 2.5}, {0.5, 2.0}},
      // Out of order and inexact values stay as the model gave them.
      {{2.5, 0.1 + 0.2, 1e-05}, {2.5}},
      // No beats is no error here: the caller judges.
      {{}, {}},
      {{0.25}, {}},
  };
  const std::vector<float> x{0.0f, 0.5f, -0.25f, 1.0f, 0.125f};
  for (const Ritmo& r : respuestas) {
    ritmo_->responde(r);
    EXPECT_EQ(separacion::tempo_ia(x, 22050), r);
  }
  // Built once, outside the lock, on the chosen device, without the DBN.
  const auto c = ritmo_->construcciones();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].checkpoint, "final0");
  EXPECT_EQ(c[0].device, "cpu");
  EXPECT_FALSE(c[0].dbn);
  EXPECT_FALSE(c[0].con_lock);
  EXPECT_EQ(ritmo_->cargas(), 1);
  EXPECT_EQ(motor_->hilos(), std::vector<int>{separacion::_hilos_ia()});
  // Every call heard the samples and their rate as given, under the lock.
  const auto ll = ritmo_->llamadas();
  ASSERT_EQ(ll.size(), respuestas.size());
  for (const auto& l : ll) {
    EXPECT_EQ(l.x, x);
    EXPECT_EQ(l.sr, 22050);
    EXPECT_TRUE(l.con_lock);
  }
  EXPECT_FALSE(ia_lock_tomado());
}

TEST_F(TempoIA, ADeviceThatRefusesTheModelLeavesItOnTheProcessor) {
  ::setenv(separacion::VAR_DISPOSITIVO, "cuda", 1);
  ritmo_->no_construye_en("cuda");
  ritmo_->responde({{1.0}, {1.0}});
  EXPECT_EQ(separacion::tempo_ia(std::vector<float>(10, 0.1f), 44100), (Ritmo{{1.0}, {1.0}}));
  EXPECT_EQ(separacion::tempo_ia(std::vector<float>(10, 0.1f), 44100), (Ritmo{{1.0}, {1.0}}));
  const auto c = ritmo_->construcciones();
  ASSERT_EQ(c.size(), 2u) << "the second call uses the processor's model without trying the device again";
  EXPECT_EQ(c[0].device, "cuda");
  EXPECT_EQ(c[1].device, "cpu");
  EXPECT_FALSE(c[0].con_lock);
  EXPECT_FALSE(c[1].con_lock);
  for (const auto& l : ritmo_->llamadas()) EXPECT_EQ(l.device, "cpu");
  // The separation's device stays what it chose.
  EXPECT_EQ(separacion::_MODELO().obtener<std::string>("disp"), std::optional<std::string>("cuda"));
}

TEST_F(TempoIA, AModelBuiltNowhereIsAnErrorAndNothingIsKept) {
  ::setenv(separacion::VAR_DISPOSITIVO, "cuda", 1);
  ritmo_->no_construye_en("cuda");
  ritmo_->no_construye_en("cpu");
  EXPECT_THROW(separacion::tempo_ia(std::vector<float>(4, 0.0f), 22050), std::runtime_error);
  EXPECT_EQ(ritmo_->construcciones().size(), 2u);
  EXPECT_FALSE(ia_lock_tomado());
  // The next call tries again.
  EXPECT_THROW(separacion::tempo_ia(std::vector<float>(4, 0.0f), 22050), std::runtime_error);
  EXPECT_EQ(ritmo_->construcciones().size(), 4u);
  EXPECT_TRUE(ritmo_->llamadas().empty());
}

TEST_F(TempoIA, ErrorsPassOnAndNeverLeaveTheLockHeld) {
  struct Caso {
    const char* que;
    std::function<void(separacion_test::MotorFalso&, RitmoFalso&)> preparar;
  };
  const std::vector<Caso> casos{
      {"the beat package does not load", [](auto&, RitmoFalso& r) { r.falla_carga(true); }},
      {"the tensor library does not load for the device choice",
       [](separacion_test::MotorFalso& m, auto&) { m.falla_carga(true); }},
      {"the model fails on the song", [](auto&, RitmoFalso& r) { r.falla_llamada(true); }},
  };
  for (const auto& c : casos) {
    motor_ = separacion_test::MotorFalso::instalar();
    ritmo_ = RitmoFalso::instalar();
    c.preparar(*motor_, *ritmo_);
    EXPECT_THROW(separacion::tempo_ia(std::vector<float>(4, 0.0f), 22050), std::runtime_error) << c.que;
    EXPECT_FALSE(ia_lock_tomado()) << c.que;
  }
  // A model that failed on one song is kept and serves the next.
  ritmo_->falla_llamada(false);
  ritmo_->responde({{0.5}, {}});
  EXPECT_EQ(separacion::tempo_ia(std::vector<float>(4, 0.0f), 22050), (Ritmo{{0.5}, {}}));
  EXPECT_EQ(ritmo_->construcciones().size(), 1u);
}

TEST_F(TempoIA, AThreadCountTheLibraryRefusesIsIgnored) {
  motor_->falla_hilos(true);
  ritmo_->responde({{0.5, 1.0}, {0.5}});
  EXPECT_EQ(separacion::tempo_ia(std::vector<float>(4, 0.0f), 22050), (Ritmo{{0.5, 1.0}, {0.5}}));
}

TEST(TempoIASinPaquete, ThisBuildHasNoBeatModel) {
  separacion::usar_paquete_ritmo(nullptr);
  try {
    separacion::tempo_ia(std::vector<float>(4, 0.0f), 22050);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "el modelo de ritmo de la IA no está disponible en este programa");
  }
  EXPECT_THROW(separacion::_cargar_ritmo(), std::runtime_error);
  EXPECT_FALSE(ia_lock_tomado());
}

class TempoIARuta : public TempoIA {
 protected:
  void SetUp() override {
    TempoIA::SetUp();
    cancion_ = d_ / "canción.wav";
    // One second of stereo noise at 44.1 kHz.
    kh_test::escribir_wav(cancion_, 44100, 2, 44100,
                          [](int64_t i, int c) { return 0.3f * kh_test::ruido(static_cast<uint64_t>(2 * i + c)); });
  }
  separacion_test::TempDir d_;
  std::string cancion_;
};

TEST_F(TempoIARuta, TheSongIsHeardAsMonoAt22050ThroughAFileThatGoesAway) {
  const std::string carpeta = d_ / "nueva/dentro";
  const std::string raw = carpeta + "/" + std::to_string(::getpid()) + "_tempo_ia.f32";
  bool estaba = false;
  ritmo_->durante_llamada([&] { estaba = kh_test::existe(raw); });
  ritmo_->responde({{0.5, 1.0, 0.1 + 0.2}, {0.5}});
  const core::json r = separacion::tempo_ia_ruta(cancion_, carpeta);
  EXPECT_EQ(core::py_json_dumps(r), R"({"beats": [0.5, 1.0, 0.30000000000000004], "downbeats": [0.5]})");
  EXPECT_TRUE(estaba) << "the samples pass through <carpeta>/<pid>_tempo_ia.f32";
  const auto ll = ritmo_->llamadas();
  ASSERT_EQ(ll.size(), 1u);
  EXPECT_EQ(ll[0].sr, 22050);
  EXPECT_NEAR(static_cast<double>(ll[0].x.size()), 22050.0, 64.0);
  // The folders were made for the samples alone: left empty, they go.
  EXPECT_FALSE(kh_test::existe(d_ / "nueva"));

  // No beats: two empty lists, no error.
  ritmo_->responde({{}, {}});
  EXPECT_EQ(core::py_json_dumps(separacion::tempo_ia_ruta(cancion_, carpeta)), R"({"beats": [], "downbeats": []})");
  EXPECT_TRUE(kh_test::contenido(carpeta).empty());
}

TEST_F(TempoIARuta, FailuresLeaveNoSampleFile) {
  ASSERT_TRUE(kh_test::instalado("ffmpeg"));
  const std::string mudo = d_ / "mudo.mp4";
  kh_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", mudo});
  const std::string carpeta = d_ / "trabajo";
  try {
    separacion::tempo_ia_ruta(mudo, carpeta);
    ADD_FAILURE() << "a file without sound was tracked";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "el archivo no tiene audio");
  }
  EXPECT_TRUE(kh_test::contenido(carpeta).empty());
  EXPECT_THROW(separacion::tempo_ia_ruta(d_ / "no existe.wav", carpeta), std::exception);
  EXPECT_TRUE(kh_test::contenido(carpeta).empty());
  EXPECT_TRUE(ritmo_->llamadas().empty());

  ritmo_->falla_llamada(true);
  EXPECT_THROW(separacion::tempo_ia_ruta(cancion_, carpeta), std::runtime_error);
  EXPECT_EQ(ritmo_->llamadas().size(), 1u);
  EXPECT_TRUE(kh_test::contenido(carpeta).empty());
  EXPECT_FALSE(ia_lock_tomado());
}

}  // namespace
