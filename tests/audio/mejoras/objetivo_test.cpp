// A loudness target the limiter does not let the improvement reach is told
// to the user, with the level reached and why; one reached is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/mejoras/mejorar.h"
#include "audio/voz_con_golpes.h"
#include "temp_dir.h"

namespace {

TEST(MejorarObjetivo, AMissedTargetIsToldWithTheLevelReachedAndWhy) {
  mejoras_test::TempDir tmp;
  const std::vector<float> voz = kh_test::voz_espeak(tmp.path);
  ASSERT_FALSE(voz.empty());
  for (const kh_test::CasoVolumen& c : kh_test::CASOS_VOLUMEN) {
    SCOPED_TRACE(c.nombre);
    const std::string src = tmp / (std::string(c.nombre) + ".wav");
    kh_test::escribir_voz_con_golpes(src, voz, c.pico_voz, c.golpes);
    const mejoras::ImproveReport r = mejoras::mejorar_archivo(src, tmp / "salida", "", false, "redes");
    ASSERT_TRUE(r.despues_lufs.has_value());
    kh_test::comprobar_aviso_volumen(c, *r.despues_lufs, r.avisos);
    if (!r.avisos.empty()) {
      EXPECT_EQ(r.to_json()["avisos"], core::json(r.avisos));
    }
  }
}

}  // namespace
