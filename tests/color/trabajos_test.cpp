// The colour jobs end to end on generated films and pictures: the looks
// pack, the colour job in look and reference mode, the LUT from references.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "color/cancelado.h"
#include "color/crear.h"
#include "color/imagen.h"
#include "color/pack_looks.h"
#include "color/referencia.h"
#include "media/av_input.h"
#include "medios.h"
#include "temp_dir.h"

using namespace color;
using color_test::medio;
using color_test::enlazar;
using color_test::TempDir;
namespace fs = std::filesystem;

namespace {

struct Informe {
  double f;
  std::string m;
};

std::set<std::string> archivos(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::pair<int, int> tamano(const std::string& jpg) {
  const auto im = _leer_imagen(jpg, 10000);
  if (!im) return {0, 0};
  return {im->w, im->h};
}

std::vector<std::string> claves(const core::json& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.items()) out.push_back(k);
  return out;
}

}  // namespace

TEST(Neutro, FixedNeutralStatistics) {
  ColourStats a = neutro();
  ASSERT_EQ(a.L.size(), 4000u);
  EXPECT_DOUBLE_EQ(a.L.front(), 0.0672);
  EXPECT_DOUBLE_EQ(a.L.back(), 1.0);
  EXPECT_NEAR(a.L[1], 0.06897, 1e-5);
  EXPECT_NEAR(a.L[2000], 0.46779, 1e-5);
  for (const auto& t : a.tinte) EXPECT_EQ(t, (Tinte{0.0, 0.0}));
  EXPECT_EQ(a.sat, (std::array<double, 3>{0.0139, 0.0346, 0.0251}));
  EXPECT_FALSE(a.n);
  a.L[0] = 5;
  a.tinte[0][0] = 1;
  EXPECT_DOUBLE_EQ(neutro().L[0], 0.0672);
  EXPECT_EQ(neutro().tinte[0][0], 0.0);
}

TEST(CrearLooks, PackOnAFilmAndAgainWithoutCopies) {
  TempDir t;
  std::vector<Informe> visto;
  const core::json r = crear_looks(medio("peli.mp4"), t.path, [&](double f, const std::string& m) {
    visto.push_back({f, m});
  });
  const std::string dir = t / CARPETA_LOOKS;
  EXPECT_EQ(r["carpeta"], dir);
  const std::set<std::string> hay = archivos(dir);
  EXPECT_EQ(hay.size(), 17u);
  for (const char* n : {"Velmorante - Teal y orange.cube", "Velmorante - Íntimo (moody).cube",
                        "Velmorante - Cine natural - vista previa.jpg", "Original - vista previa.jpg"})
    EXPECT_EQ(hay.count(n), 1u) << n;
  std::vector<std::string> orden;
  for (const auto& l : r["looks"]) {
    orden.push_back(l["clave"]);
    EXPECT_EQ(tamano(l["vista"].get<std::string>()), std::make_pair(972, 180)) << l["clave"];
  }
  EXPECT_EQ(orden, (std::vector<std::string>{"natural", "pelicula", "teal_orange", "pastel", "dorado", "moody",
                                             "bleach", "byn"}));
  EXPECT_EQ(r["looks"][2]["nombre"], "Teal & orange");
  EXPECT_EQ(tamano(r["original"].get<std::string>()), std::make_pair(972, 180));
  // Frames first (up to 0.4), then one report per look.
  std::size_t i = 0;
  while (i < visto.size() && visto[i].m == "Mirando tu película…") EXPECT_LE(visto[i++].f, 0.4);
  ASSERT_EQ(visto.size() - i, 8u);
  EXPECT_DOUBLE_EQ(visto[i].f, 0.475);
  EXPECT_EQ(visto[i].m, "Creando looks… 1 de 8");
  EXPECT_DOUBLE_EQ(visto.back().f, 1.0);
  EXPECT_EQ(visto.back().m, "Creando looks… 8 de 8");

  crear_looks(medio("peli.mp4"), t.path);
  EXPECT_EQ(archivos(dir), hay);
}

TEST(CrearLooks, WithoutAFilmOnlyTheLuts) {
  TempDir t;
  std::vector<Informe> visto;
  const core::json r = crear_looks("", t.path, [&](double f, const std::string& m) { visto.push_back({f, m}); });
  EXPECT_EQ(archivos(t / CARPETA_LOOKS).size(), 8u);
  for (const auto& l : r["looks"]) EXPECT_TRUE(l["vista"].is_null());
  EXPECT_TRUE(r["original"].is_null());
  ASSERT_EQ(visto.size(), 8u);
  EXPECT_DOUBLE_EQ(visto[0].f, 0.475);
  // A film that gives no usable frame: the same.
  const core::json negro = crear_looks(medio("negro.mp4"), t.path);
  EXPECT_TRUE(negro["original"].is_null());
}

TEST(CrearLooks, CancelDuringTheThirdLookKeepsThreeLooks) {
  TempDir t;
  core::CancelToken c;
  EXPECT_THROW(crear_looks("", t.path,
                           [&](double, const std::string& m) {
                             if (m == "Creando looks… 3 de 8") c.cancel();
                           },
                           &c),
               Cancelado);
  EXPECT_EQ(archivos(t / CARPETA_LOOKS).size(), 3u);
}

TEST(Crear, LookJobWithoutAFilm) {
  TempDir t;
  const std::string dir = t / "salida/nueva";
  const core::json r = crear("", dir, "look", {}, "teal_orange");
  EXPECT_EQ(r["nombre_cube"], "Velmorante - Teal y orange.cube");
  EXPECT_EQ(r["vista"], dir + "/Velmorante - Teal y orange - vista previa.jpg");
  EXPECT_EQ(tamano(r["vista"].get<std::string>()), std::make_pair(390, 452));
  EXPECT_EQ(r["como"], "Teal & orange");
  EXPECT_EQ(r["filas"], 2);
  EXPECT_TRUE(r["video"].is_null());
  EXPECT_EQ(claves(r), (std::vector<std::string>{"cube", "nombre_cube", "vista", "como", "filas", "video", "tiempo_s"}));
  EXPECT_NE(color_test::leer_bytes(r["cube"].get<std::string>()).find("TITLE \"Velmorante - Teal & orange\""),
            std::string::npos);

  const core::json otra = crear("", dir, "look", {}, "teal_orange");
  EXPECT_EQ(otra["nombre_cube"], "Velmorante - Teal y orange 2.cube");
  EXPECT_EQ(otra["vista"], dir + "/Velmorante - Teal y orange 2 - vista previa.jpg");
  EXPECT_EQ(crear("", dir, "look", {}, "no-existe")["como"], "Cine natural");

  try {
    crear("", t / "otra", "look", {}, "natural", 0.8, true, std::nullopt, "video");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "para aplicarlo directamente hay que elegir tu vídeo (paso 1)");
  }
  // Nothing was written: the folder the job made goes with it.
  EXPECT_FALSE(fs::exists(t / "otra"));
}

TEST(Crear, LookJobOnAFilm) {
  TempDir t;
  const std::string boda = enlazar(t, medio("peli.mp4"), "Boda.mp4");
  std::vector<Informe> visto;
  const core::json r = crear(boda, t.path, "look", {}, "teal_orange", 0.8, true, std::nullopt, "lut", "mp4",
                             [&](double f, const std::string& m) { visto.push_back({f, m}); });
  EXPECT_EQ(r["nombre_cube"], "Boda - Teal y orange Velmorante.cube");
  EXPECT_EQ(tamano(r["vista"].get<std::string>()), std::make_pair(1182, 452));
  ASSERT_GE(visto.size(), 3u);
  EXPECT_EQ(visto.front().f, 0.0);
  EXPECT_EQ(visto.front().m, "Mirando tu película…");
  EXPECT_DOUBLE_EQ(visto[visto.size() - 2].f, 0.8);
  EXPECT_EQ(visto.back().f, 1.0);
  EXPECT_EQ(visto.back().m, "Hecho");
}

TEST(Crear, ReferenceJobWithoutAFilm) {
  TempDir t;
  std::vector<Informe> visto;
  const core::json r = crear("", t.path, "ref", {medio("Atardecer.jpg")}, "natural", 0.8, true, std::nullopt, "lut",
                             "mp4", [&](double f, const std::string& m) { visto.push_back({f, m}); });
  EXPECT_EQ(r["nombre_cube"], "Como Atardecer Velmorante.cube");
  EXPECT_EQ(tamano(r["vista"].get<std::string>()), std::make_pair(390, 684));
  EXPECT_EQ(r["fotogramas"], 0);
  EXPECT_EQ(r["fotogramas_ref"], 1);
  EXPECT_EQ(r["como"], "Atardecer");
  EXPECT_EQ(r["filas"], 3);
  EXPECT_EQ(claves(r), (std::vector<std::string>{"cube", "nombre_cube", "vista", "fotogramas", "fotogramas_ref",
                                                 "tiempo_s", "como", "filas", "video"}));
  // Only still references: nothing before the preview; the LUT's own end,
  // then the job's.
  ASSERT_EQ(visto.size(), 3u);
  EXPECT_DOUBLE_EQ(visto[0].f, 0.95);
  EXPECT_EQ(visto[0].m, "Preparando la vista previa…");
  EXPECT_EQ(crear("", t.path, "", {medio("Atardecer.jpg")}, "natural", 0.8, true, "")["nombre_cube"],
            "Como Atardecer Velmorante 2.cube");
}

TEST(LutDesdeReferencia, FilmAgainstReferencesWithAnUnreadablePicture) {
  TempDir t;
  const std::string boda = enlazar(t, medio("peli.mp4"), "Boda.mp4");
  color_test::escribir_bytes(t / "rota.jpg", "no es una foto");
  std::vector<Informe> visto;
  const core::json r = lut_desde_referencia(boda, {t / "rota.jpg", medio("bandas.mp4")}, t / "out", 1.0, true,
                                            [&](double f, const std::string& m) { visto.push_back({f, m}); },
                                            nullptr, "Atardecer en la playa");
  EXPECT_EQ(r["nombre_cube"], "Boda - como Atardecer en la playa Velmorante.cube");
  EXPECT_GE(r["fotogramas"].get<int>(), 1);
  EXPECT_GE(r["fotogramas_ref"].get<int>(), 1);
  EXPECT_EQ(tamano(r["vista"].get<std::string>()).second, 684);
  double antes = -1;
  for (const auto& v : visto) {
    EXPECT_GE(v.f, antes) << v.m;
    antes = v.f;
  }
  EXPECT_EQ(visto.front().m, "Mirando tu película…");
  bool referencia = false;
  for (const auto& v : visto)
    if (v.m == "Mirando la referencia…") {
      referencia = true;
      EXPECT_GT(v.f, 0.45);
      EXPECT_LE(v.f, 0.9);
    }
  EXPECT_TRUE(referencia);
}

TEST(LutDesdeReferencia, ErrorsTheUserCanFix) {
  TempDir t;
  auto mensaje = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  color_test::escribir_bytes(t / "rota.jpg", "no");
  EXPECT_EQ(mensaje([&] { lut_desde_referencia("", std::vector<std::string>{}, t / "a"); }),
            "no he podido leer la imagen de la referencia");
  // Each failed job takes away the folder it made, left empty.
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_EQ(mensaje([&] { lut_desde_referencia("", t / "rota.jpg", t / "a"); }),
            "no he podido leer la imagen de la referencia");
  // The film first: the reference (a video that would not open) is never read.
  EXPECT_EQ(mensaje([&] { lut_desde_referencia(t / "rota.jpg", "/no/existe.mp4", t / "a"); }),
            "no he podido leer la imagen de tu película");
  EXPECT_THROW(lut_desde_referencia("", "/no/existe.mp4", t / "a"), media::AvError);
  EXPECT_FALSE(fs::exists(t / "a"));
  core::CancelToken c;
  c.cancel();
  EXPECT_THROW(lut_desde_referencia("", medio("Atardecer.jpg"), t / "a", 1.0, true, {}, &c), Cancelado);
  EXPECT_FALSE(fs::exists(t / "a"));
}

TEST(LutDesdeReferencia, AGivenNameNeverLeavesTheFolder) {
  TempDir t;
  const core::json r = lut_desde_referencia("", medio("Atardecer.jpg"), t / "out", 1.0, true, {}, nullptr,
                                            "../../fuera//de aquí");
  EXPECT_EQ(r["nombre_cube"], "Como .. .. fuera de aquí Velmorante.cube");
  EXPECT_EQ(fs::path(r["cube"].get<std::string>()).parent_path(), fs::path(t / "out"));
  const std::string texto = color_test::leer_bytes(r["cube"].get<std::string>());
  EXPECT_NE(texto.find("TITLE \"Velmorante - como .. .. fuera de aqu\""), std::string::npos);
}
