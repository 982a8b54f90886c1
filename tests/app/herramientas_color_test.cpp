#include "app/herramientas_color.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/runner.h"
#include "audio/mejoras/cancelado.h"
#include "color/cancelado.h"
#include "color/pack_looks.h"
#include "color/servidor_falso.h"
#include "core/https.h"
#include "core/paths.h"
#include "media/constants.h"
#include "core/work_dirs.h"
#include "herramientas_fixture.h"
#include "music/canciones/errores.h"
#include "music/listas/errores.h"

using namespace korrelhaven;
using namespace kh_herr;

namespace {

const std::string ID1 = "dQw4w9WgXcQ";
const std::string ID2 = "aBcDeFgHiJk";
const std::string ID3 = "zzzzzzzzzzz";  // no picture of it can be fetched

std::vector<std::string> nombres(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  return v;
}

// Two pictures, a film and a fake video service whose thumbnails are real
// JPEGs; the results folder is tmp/suelto for everything chosen there.
class HerrColor : public Herramientas {
 protected:
  void SetUp() override {
    Herramientas::SetUp();
    suelto = tmp + "/suelto";
    foto = suelto + "/ref.jpg";
    ffmpeg({"-f", "lavfi", "-i", "gradients=s=320x180:c0=0xff8c00:c1=0x8b2252:nb_colors=2:seed=7", "-frames:v", "1",
            foto});
    const std::string a = tmp + "/a.jpg", b = tmp + "/b.jpg";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180", "-frames:v", "1", a});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x180", "-frames:v", "1", b});
    const std::string ja = core::read_file(a), jb = core::read_file(b);
    ASSERT_GT(ja.size(), 2000u);
    ASSERT_GT(jb.size(), 2000u);
    for (const char* n : {"hq1", "hq2", "hq3"}) {
      img.responder("/vi/" + ID1 + "/" + n + ".jpg", {200, ja});
      img.responder("/vi/" + ID2 + "/" + n + ".jpg", {200, jb});
    }
    web.responder("/oembed", {200, R"({"title": "Boda en la playa / Vídeo"})"});
    setenv("KORRELHAVEN_YOUTUBE_URL", web.base().c_str(), 1);
    setenv("KORRELHAVEN_YOUTUBE_IMG_URL", img.base().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KORRELHAVEN_YOUTUBE_URL");
    unsetenv("KORRELHAVEN_YOUTUBE_IMG_URL");
    Herramientas::TearDown();
  }
  static std::string enlace(const std::string& id) { return "https://youtu.be/" + id; }
  std::vector<std::string> pedidas() const {
    std::vector<std::string> v;
    for (const auto& p : img.peticiones()) v.push_back(p.ruta);
    return v;
  }
  json color(const std::string& peli, const std::string& modo, const std::vector<std::string>& refs,
             const std::string& salida = "lut") {
    _start_tool("color", [=](const core::CancelToken& c) {
      return run_color(c, peli, modo, refs, "teal_orange", 0.8, true, salida, "mp4");
    });
    return esperar_herramienta();
  }
  std::string suelto, foto;
  color_test::ServidorFalso web, img;
};

}  // namespace

TEST(ToolSlot, CadaCancelacionSeVeComoTal) {
  EXPECT_TRUE(es_cancelacion(std::make_exception_ptr(mejoras::Cancelado())));
  EXPECT_TRUE(es_cancelacion(std::make_exception_ptr(color::Cancelado())));
  EXPECT_TRUE(es_cancelacion(std::make_exception_ptr(media::Cancelado())));
  EXPECT_TRUE(es_cancelacion(std::make_exception_ptr(listas::Cancelado())));
  EXPECT_TRUE(es_cancelacion(std::make_exception_ptr(core::https::Cancelado())));
  EXPECT_TRUE(es_cancelacion(std::make_exception_ptr(media::Cancelled())));
  EXPECT_FALSE(es_cancelacion(std::make_exception_ptr(std::runtime_error(""))));
}

TEST_F(HerrColor, ReferenciasConEnlacesSinPelicula) {
  // A file whose path looks like a link is a file: nothing is fetched for it.
  const std::string falso_enlace = suelto + "/youtu.be/" + ID2 + ".jpg";
  fs::create_directories(core::dirname(falso_enlace));
  fs::copy_file(foto, falso_enlace);
  // A link first, then a picture: the picture's folder is the base folder.
  json t = color("", "ref", {enlace(ID1), foto, falso_enlace, enlace(ID2)});
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  const json& r = t["result"];
  EXPECT_EQ(r["como"], "Boda en la playa Vídeo");  // the first link's title
  EXPECT_EQ(r["sin_video"], true);
  EXPECT_TRUE(r["video"].is_null());
  const std::string cube = r["cube"], vista = r["vista"];
  EXPECT_EQ(core::dirname(cube), suelto);
  EXPECT_TRUE(fs::exists(cube) && fs::exists(vista));
  EXPECT_EQ(salidas(), (std::set<std::string>{cube, vista}));
  std::vector<std::string> p = pedidas();
  ASSERT_FALSE(p.empty());
  EXPECT_NE(p.front().find(ID1), std::string::npos);  // the first link's pictures before the second's
  EXPECT_NE(p.back().find(ID2), std::string::npos);
  EXPECT_FALSE(fs::exists(suelto + "/.velmorante_tmp"));

  // A ".velmorante_tmp" holding other work stays; only the thumbnails go,
  // and the folder that a killed job left there (marked, held by no one).
  fs::create_directories(suelto + "/.velmorante_tmp/otra");
  fs::create_directories(suelto + "/.velmorante_tmp/korrelhaven_muerto");
  std::ofstream(suelto + "/.velmorante_tmp/korrelhaven_muerto/" + core::WORK_DIR_MARKER) << "";
  ASSERT_EQ(::setxattr((suelto + "/.velmorante_tmp/korrelhaven_muerto").c_str(), core::WORK_FILE_MARK, "1", 1, 0), 0);
  t = color("", "ref", {foto, enlace(ID1)});
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(nombres(suelto + "/.velmorante_tmp"), (std::vector<std::string>{"otra"}));
}

TEST_F(HerrColor, UnEnlaceSinMiniaturasFallaYNoDejaNada) {
  json t = color("", "ref", {foto, enlace(ID1), enlace(ID3)});
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  EXPECT_EQ(t["error"], "no he podido ver ese vídeo de YouTube (comprueba el enlace y tu conexión)");
  EXPECT_TRUE(salidas().empty());
  EXPECT_FALSE(fs::exists(suelto + "/.velmorante_tmp"));  // the first link's pictures went too

  // Cancelled in the grade after the thumbnails came: they go all the same.
  _start_tool("color", [this](const core::CancelToken& c) {
    c.cancel();
    return run_color(c, "", "ref", {enlace(ID1)}, "natural", 0.8, true, "lut", "mp4");
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Cancelado.");
  EXPECT_EQ(t["progress"], 0.0);
  EXPECT_TRUE(t["error"].is_null());
  EXPECT_TRUE(salidas().empty());
}

TEST_F(HerrColor, LookConPeliculaYSinElla) {
  // Look mode fetches nothing; without a film the first reference file still
  // decides the folder.
  json t = color("", "look", {enlace(ID1), foto});
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_TRUE(pedidas().empty());
  EXPECT_EQ(t["result"]["sin_video"], true);
  EXPECT_EQ(core::dirname(t["result"]["cube"].get<std::string>()), suelto);
  EXPECT_EQ(salidas().size(), 2u);

  // Only links and no film: the default folder, after the settings' fixed folder.
  _ajustes(json{{"carpeta_modo", "fija"}, {"carpeta_fija", tmp + "/fija"}});
  fs::create_directories(tmp + "/fija");
  t = color("", "look", {enlace(ID1)});
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(core::dirname(t["result"]["cube"].get<std::string>()), tmp + "/fija");
  _ajustes(json{{"carpeta_modo", "junto"}});

  // With the film and a graded copy: the copy is recorded too.
  std::string peli = tmp + "/boda/peli.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", peli});
  std::size_t antes = salidas().size();
  t = color(peli, "look", {}, "video");
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  const json& r = t["result"];
  EXPECT_EQ(r["sin_video"], false);
  ASSERT_TRUE(r["video"].is_string());
  for (const char* k : {"cube", "vista", "video"}) {
    EXPECT_EQ(core::dirname(r[k].get<std::string>()), tmp + "/boda") << k;
    EXPECT_TRUE(salidas().count(r[k].get<std::string>())) << k;
  }
  EXPECT_EQ(salidas().size(), antes + 3);

  // A graded copy needs a film.
  t = color("", "look", {}, "video");
  EXPECT_EQ(t["error"], "para aplicarlo directamente hay que elegir tu vídeo (paso 1)");
}

TEST_F(HerrColor, PaqueteDeLooks) {
  std::string peli = tmp + "/boda/peli.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", peli});
  _start_tool("looks", [peli](const core::CancelToken& c) { return run_looks(c, peli); });
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  const json& r = t["result"];
  EXPECT_EQ(r["carpeta"], tmp + "/boda/" + color::CARPETA_LOOKS);
  std::set<std::string> esperadas;
  ASSERT_FALSE(r["looks"].empty());
  for (const auto& l : r["looks"]) {
    esperadas.insert(l["cube"].get<std::string>());
    ASSERT_TRUE(l["vista"].is_string());
    esperadas.insert(l["vista"].get<std::string>());
  }
  ASSERT_TRUE(r["original"].is_string());
  esperadas.insert(r["original"].get<std::string>());
  EXPECT_EQ(salidas(), esperadas);  // never the pack's folder

  // A black film gives no usable picture: only the LUTs.
  std::string negro = tmp + "/suelto/negro.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=160x120:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", negro});
  _start_tool("looks", [negro](const core::CancelToken& c) { return run_looks(c, negro); });
  t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_TRUE(t["result"]["original"].is_null());
  EXPECT_EQ(salidas().size(), esperadas.size() + t["result"]["looks"].size());

  // Cancelled: nothing more.
  std::size_t antes = salidas().size();
  _start_tool("looks", [peli](const core::CancelToken& c) {
    c.cancel();
    return run_looks(c, peli);
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Cancelado.");
  EXPECT_EQ(salidas().size(), antes);
}
