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
  ASSERT_TRUE(kh_test::instalado("ffmpeg"));
  ASSERT_TRUE(kh_test::instalado("espeak-ng"));
  master_test::TempDir tmp;
  const std::vector<float> voz = kh_test::voz_espeak(tmp.path);
  ASSERT_GT(voz.size(), static_cast<std::size_t>(5 * kh_test::kSrGolpes));

  struct Caso {
    const char* nombre;
    double pico_voz;
    bool golpes;
  };
  for (const Caso& c : {Caso{"voz floja y golpes", 0.15, true}, Caso{"voz sola", 0.5, false}}) {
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
    if (!c.golpes) {
      EXPECT_NEAR(r.despues_lufs, -14.0, 1.0);
    }
    kh_test::comprobar_aviso_volumen(r.despues_lufs, -14.0, otros, "los picos ya llegan al máximo permitido (-1.0 dB)");
  }
}

}  // namespace
