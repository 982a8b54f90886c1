// A loudness target the limiter does not let the improvement reach is told
// to the user, with the level reached and why; one reached is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/mejoras/mejorar.h"
#include "herramientas.h"
#include "temp_dir.h"
#include "audio/voz_con_golpes.h"

namespace {

TEST(MejorarObjetivo, AMissedTargetIsToldWithTheLevelReachedAndWhy) {
  ASSERT_TRUE(kh_test::instalado("ffmpeg"));
  ASSERT_TRUE(kh_test::instalado("espeak-ng"));
  mejoras_test::TempDir tmp;
  const std::vector<float> voz = kh_test::voz_espeak(tmp.path);
  ASSERT_GT(voz.size(), static_cast<std::size_t>(5 * kh_test::kSrGolpes));

  struct Caso {
    const char* nombre;
    double pico_voz;
    bool golpes;
    const char* porque;  // the reason's words when the target is missed; "" must reach it
  };
  const Caso casos[] = {
      {"voz floja y golpes", 0.15, true, "los picos ya llegan al máximo permitido (-1.0 dB)"},
      {"voz sola", 0.5, false, ""},
      {"voz casi muda", 0.003, false, "tan flojo que no se ha podido subir más"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const std::string src = tmp / (std::string(c.nombre) + ".wav");
    kh_test::escribir_voz_con_golpes(src, voz, c.pico_voz, c.golpes);
    const mejoras::ImproveReport r = mejoras::mejorar_archivo(src, tmp / "salida", "", false, "redes");
    ASSERT_TRUE(r.despues_lufs.has_value());
    if (*c.porque == '\0') {
      EXPECT_NEAR(*r.despues_lufs, -14.0, 1.0);
    }
    kh_test::comprobar_aviso_volumen(*r.despues_lufs, -14.0, r.avisos, c.porque);
    if (!r.avisos.empty()) {
      EXPECT_EQ(r.to_json()["avisos"], core::json(r.avisos));
    }
  }
}

}  // namespace
