// A loudness target the final limiter does not let the mastering reach is
// told to the user, with the level reached and why; one reached is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/master/masterizar_pelicula.h"
#include "audio/voz_con_golpes.h"
#include "util.h"

namespace {

TEST(MasterObjetivo, AMissedTargetIsToldWithTheLevelReachedAndWhy) {
  master_test::TempDir tmp;
  const std::vector<float> voz = kh_test::voz_espeak(tmp.path);
  ASSERT_FALSE(voz.empty());
  for (const kh_test::CasoVolumen& c : kh_test::CASOS_VOLUMEN) {
    SCOPED_TRACE(c.nombre);
    const std::string src = tmp / (std::string(c.nombre) + ".wav");
    kh_test::escribir_voz_con_golpes(src, voz, c.pico_voz, c.golpes);
    const master::MasterReport r = master::masterizar_pelicula(src, tmp / "salida", "redes", false);
    // The full-scale clinks also bring the saturated original's notice.
    std::vector<std::string> otros;
    bool saturada = false;
    for (const master::Notice& a : r.avisos) {
      EXPECT_FALSE(a.t.has_value());
      if (a.texto == master::AVISO_SATURADA)
        saturada = true;
      else
        otros.push_back(a.texto);
    }
    EXPECT_EQ(saturada, c.golpes);
    kh_test::comprobar_aviso_volumen(c, r.despues_lufs, otros);
  }
}

}  // namespace
