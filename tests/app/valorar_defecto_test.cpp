// The rating worker over the default separation entry: the file is rated by
// the AI code, here through a fake installed AI module, and the record is
// kept without its excerpts.
#include <gtest/gtest.h>

#include "app/records.h"
#include "app/separar.h"
#include "audio/separacion/modulo_falso.h"
#include "audio/sonido_generado.h"
#include "carpeta_temporal.h"
#include "herramientas_fixture.h"

using namespace korrelhaven;

namespace {

json valoracion(const std::string& path) {
  const auto f = _firma(path);
  std::lock_guard<std::mutex> g(VALORA_LOCK);
  const auto it = f ? VALORA.res.find(*f) : VALORA.res.end();
  return it == VALORA.res.end() ? json() : it->second;
}

class ValorarPorDefecto : public ::testing::Test {
 protected:
  void SetUp() override {
    usar_separador(std::nullopt);
    std::lock_guard<std::mutex> g(VALORA_LOCK);
    VALORA.res.clear();
    VALORA.cola.clear();
  }
  void TearDown() override {
    EXPECT_TRUE(kh_herr::esperar([] {
      std::lock_guard<std::mutex> g(VALORA_LOCK);
      return !VALORA.hilo;
    }));
    std::lock_guard<std::mutex> g(VALORA_LOCK);
    VALORA.res.clear();
  }
  kh_test::TempDir tmp_{"kh_valorar_defecto_"};
};

TEST_F(ValorarPorDefecto, ElModuloValoraYSeGuardaSinTrozos) {
  separacion_test::ModuloFalso modulo;
  modulo.instalar(R"(printf '%s' "$5" > ")" + modulo.nota("args.txt") + R"("
printf 'R {"nota": "buena", "avisos": ["Hay voces con m\\u00fasica de fondo: aqu\\u00ed es donde m\\u00e1s ayuda separar."], "trozos": [{"ss": 0.0}], "musica_pct": 100, "voz_pct": 100}\n')");
  const std::string a = tmp_ / "toma.wav";
  kh_test::escribir_wav(a, 44100, 1, 44100, [](int64_t i, int) { return 0.1f * static_cast<float>(i % 50) / 50.0f; });

  EXPECT_EQ(valorar({a}), (json{{a, {{"nota", "pendiente"}}}}));
  ASSERT_TRUE(kh_herr::esperar([&] { return !valoracion(a).is_null(); }));
  EXPECT_EQ(valoracion(a),
            (json{{"nota", "buena"},
                  {"avisos", {"Hay voces con música de fondo: aquí es donde más ayuda separar."}},
                  {"musica_pct", 100},
                  {"voz_pct", 100}}));
  EXPECT_EQ(kh_test::leer_bytes(modulo.nota("args.txt")),
            R"({"_fn": "valorar", "src": ")" + a + R"(", "carpeta": "", "originales": [], "trozo_s": 0, "solape_s": 0})");
}

TEST_F(ValorarPorDefecto, SinIANingunaValoracion) {
  separacion_test::ModuloFalso sin_modulo;
  const std::string a = tmp_ / "toma.wav";
  kh_test::escribir_wav(a, 44100, 1, 44100, [](int64_t i, int) { return 0.1f * static_cast<float>(i % 50) / 50.0f; });
  valorar({a});
  ASSERT_TRUE(kh_herr::esperar([&] { return !valoracion(a).is_null(); }));
  EXPECT_EQ(valoracion(a), (json{{"nota", "error"},
                                 {"avisos", json::array()},
                                 {"error", "la biblioteca de IA no está disponible en este programa"}}));
}

}  // namespace
