// The default AI analysis of the mastering job: the real availability check
// and the real film analysis, reached here through a fake installed AI module
// whose helper hands back stems the test made.
#include "audio/master/ia.h"

#include <gtest/gtest.h>

#include "audio/master/masterizar_pelicula.h"
#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/modulo_falso.h"
#include "fixtures.h"

using namespace master_test;

namespace {

TEST(AnalisisDeJson, LasDosFormas) {
  const master::FilmSpeechAnalysis con = master::_analisis_de_json(core::json::parse(
      R"({"origen": "/p.mp4", "voces": "/t/v.wav", "musica": "/t/m.wav", "rate": 44100, "habla": [0.5, 1, 0.0]})"));
  EXPECT_EQ(con.voces, std::optional<std::string>("/t/v.wav"));
  EXPECT_EQ(con.musica, std::optional<std::string>("/t/m.wav"));
  EXPECT_EQ(con.habla, (std::vector<double>{0.5, 1.0, 0.0}));
  EXPECT_FALSE(con.sin_dialogos);

  const master::FilmSpeechAnalysis sin = master::_analisis_de_json(
      core::json::parse(R"({"voces": null, "musica": null, "habla": [], "sin_dialogos": true})"));
  EXPECT_FALSE(sin.voces);
  EXPECT_FALSE(sin.musica);
  EXPECT_TRUE(sin.habla.empty());
  EXPECT_TRUE(sin.sin_dialogos);
}

class AnalizadorPorDefecto : public ::testing::Test {
 protected:
  void SetUp() override { separacion::olvidar_disponibilidad(); }
  void TearDown() override { separacion::olvidar_disponibilidad(); }
  TempDir tmp_;
};

TEST_F(AnalizadorPorDefecto, SinModuloNoHayIA) {
  separacion_test::ModuloFalso sin_instalar;
  const master::AnalizadorIA a = master::analizador_por_defecto();
  ASSERT_TRUE(a.puede_analizar());
  EXPECT_FALSE(a.disponible());
}

TEST_F(AnalizadorPorDefecto, LaPeliculaSeMasterizaConLosDialogosDelModulo) {
  const int64_t n = 4LL * kSr;
  auto voz = [](int64_t i, int) { return static_cast<float>(0.05 * (seno(500, i) + seno(1200, i))); };
  const std::string src = tmp_ / "pelicula.wav", v = tmp_ / "v.wav", m = tmp_ / "m.wav";
  escribir_wav(src, kSr, 2, n, voz);
  escribir_wav(v, kSr, 2, n, voz);
  escribir_wav(m, kSr, 2, n, [](int64_t, int) { return 0.0f; });

  // The import test passes; the helper puts the stems into the folder it is
  // given and answers with the dialogue shape.
  separacion_test::ModuloFalso modulo;
  modulo.instalar(R"sh(if [ "$1" = "-c" ]; then exit 0; fi
printf '%s' "$5" > ")sh" + modulo.nota("args.txt") + R"sh("
dir=$(printf '%s' "$5" | sed -n 's/.*"carpeta": "\([^"]*\)".*/\1/p')
mkdir -p "$dir" && cp ")sh" + v + R"sh(" "$dir/v.wav" && cp ")sh" + m + R"sh(" "$dir/m.wav" || exit 1
printf 'P 0.5000 Separando voces y música… 50 %%\n'
printf 'R {"voces": "%s/v.wav", "musica": "%s/m.wav", "canales": 2, "habla": [1.0, 1.0, 1.0, 1.0]}\n' "$dir" "$dir")sh");

  const std::string carpeta = tmp_ / "salida";
  std::vector<std::pair<double, std::string>> pasos;
  const master::MasterReport r = master::masterizar_pelicula(
      src, carpeta, "redes", true, "", {}, [&](double f, const std::string& t) { pasos.emplace_back(f, t); });
  EXPECT_TRUE(r.dialogos);
  for (const auto& a : r.avisos) EXPECT_NE(a.texto, master::AVISO_SIN_IA);
  const std::string args = leer_bytes(modulo.nota("args.txt"));
  EXPECT_EQ(args.rfind(R"({"_fn": "pelicula", "src": ")" + src + R"(", "carpeta": ")" + carpeta + "/.velmorante_tmp/",
                       0),
            0u)
      << args;
  // The helper's progress inside the job's share for the analysis.
  EXPECT_NE(std::find(pasos.begin(), pasos.end(),
                      std::pair<double, std::string>{0.03 + 0.55 * 0.5, "Separando voces y música… 50 %"}),
            pasos.end());
  // The stems and the analysis folder went with the work files.
  EXPECT_EQ(contenido(carpeta), std::vector<std::string>{r.nombre_audio});
}

}  // namespace
