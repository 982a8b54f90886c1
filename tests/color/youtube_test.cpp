#include "color/youtube.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "color/cancelado.h"
#include "core/https.h"

#include "casos_en_hilo.h"
#include "core/version.h"
#include "servidor_falso.h"
#include "temp_dir.h"

using namespace color;
using color_test::ServidorFalso;
using color_test::TempDir;

namespace {

const std::string ID = "dQw4w9WgXcQ";

std::string bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

struct Falso {
  ServidorFalso web;
  ServidorFalso img;
  ServicioYoutube servicio() const { return {web.base(), img.base()}; }
  void miniatura(const std::string& nombre, std::size_t n, int estado = 200) {
    img.responder("/vi/" + ID + "/" + nombre + ".jpg", {estado, bytes(n, nombre[0])});
  }
  void titulo(const std::string& cuerpo) { web.responder("/oembed", {200, cuerpo}); }
  std::vector<std::string> pedidas() const {
    std::vector<std::string> out;
    for (const auto& p : img.peticiones()) out.push_back(p.ruta);
    return out;
  }
};

std::vector<std::string> nombres(const std::vector<std::string>& rutas) {
  std::vector<std::string> out;
  for (const auto& r : rutas) out.push_back(std::filesystem::path(r).filename().string());
  return out;
}

}  // namespace

TEST(IdYoutube, RecognisedLinkShapes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> casos{
      {"https://youtu.be/" + ID + "?t=42", ID},
      {"https://www.youtube.com/watch?v=" + ID, ID},
      {"https://m.youtube.com/watch?feature=share&v=" + ID + "&t=3", ID},
      {"youtube.com/shorts/" + ID, ID},
      {"youtube.com/embed/" + ID, ID},
      {"youtube.com/live/" + ID, ID},
      {"youtube.com/v/" + ID, ID},
      {"mira esto: https://youtu.be/" + ID + " qué bonito", ID},
      {"https://youtu.be/abcdefghijkl", "abcdefghijk"},  // 12 id characters: the first 11
      {"https://youtu.be/abcdefghij", std::nullopt},     // 10
      {"https://YouTu.be/" + ID, std::nullopt},
      {"https://www.youtube.com/Watch?v=" + ID, std::nullopt},
      {"https://youtube.com:443/watch?v=" + ID, std::nullopt},
      {"https://youtube.com/watch?feature=x\n&v=" + ID, std::nullopt},
      {"https://youtube.com/watch?featurev=" + ID, std::nullopt},
      {"", std::nullopt},
      {"/home/ana/Atardecer.jpg", std::nullopt},
  };
  for (const auto& [texto, esperado] : casos) EXPECT_EQ(id_youtube(texto), esperado) << texto;
}

// The first place in the text where a link starts wins; a watch link takes
// the last "&v=<id>" of the rest of its line, else a "v=<id>" right after "?".
TEST(IdYoutube, WhichLinkAndWhichValueWin) {
  const std::string OTRO = "abcdefghijk";
  const std::vector<std::pair<std::string, std::optional<std::string>>> casos{
      {"youtube.com/watch?v=" + ID + "&v=" + OTRO, OTRO},
      {"youtube.com/watch?v=" + ID + "&v=corto", ID},
      {"youtube.com/watch?&v=" + ID, ID},
      {"youtube.com/watch?x&v=" + OTRO + "\n&v=" + ID, OTRO},
      {"youtube.com/watch?x\nyoutu.be/" + ID, ID},
      {"youtu.be/" + OTRO + " youtube.com/watch?v=" + ID, OTRO},
      {"youtube.com/watch?a=1 youtube.com/watch?v=" + ID + " &v=" + OTRO, OTRO},
      {"youtube.com/shorts/corto youtube.com/v/" + ID, ID},
      {"youtube.com/watch?v=" + ID.substr(0, 10) + "\nyoutube.com/watch?v=" + OTRO, OTRO},
  };
  for (const auto& [texto, esperado] : casos) EXPECT_EQ(id_youtube(texto), esperado) << texto;
}

// Texts of a megabyte, on a thread with an ordinary stack: the answer comes,
// and the program is still there to give it.
TEST(IdYoutube, MegabyteTexts) {
  const std::string mega(1 << 20, 'a');
  std::string enlaces;  // one long line of watch links, none with an id
  while (enlaces.size() < mega.size()) enlaces += "youtube.com/watch?";
  const std::vector<std::pair<std::string, std::optional<std::string>>> casos{
      {"https://www.youtube.com/watch?" + mega, std::nullopt},
      {"https://www.youtube.com/watch?" + mega + "&v=" + ID, ID},
      {"https://www.youtube.com/watch?" + mega + "\n&v=" + ID, std::nullopt},
      {enlaces, std::nullopt},
      {enlaces + "v=" + ID, ID},
      {enlaces + "&v=" + ID, ID},
      {mega + "youtu.be/" + ID, ID},
  };
  kh_test::casos_en_un_hilo(casos, [](const std::string& t) { return id_youtube(t); });
}

TEST(LimpiarTitulo, SeparatorsBlanksLengthAndTrailingMarks) {
  const std::vector<std::pair<std::string, std::string>> casos{
      {"Boda en la playa / Vídeo", "Boda en la playa Vídeo"},
      {"Fiesta en la finca, resumen largo: baile, cena y amigos", "Fiesta en la finca, resumen largo baile"},
      {"???", ID},
      {"  Ana\u00a0y\tLuis \u2013 ", "Ana y Luis"},
  };
  for (const auto& [t, esperado] : casos) EXPECT_EQ(_limpiar_titulo(t, ID), esperado) << t;
  // Cut by characters, not bytes.
  std::string largo, cuarenta;
  for (int i = 0; i < 43; ++i) largo += "ñ";
  for (int i = 0; i < 40; ++i) cuarenta += "ñ";
  EXPECT_EQ(_limpiar_titulo(largo, ID), cuarenta);
}

TEST(MiniaturasYoutube, AutomaticFramesWinAndHqdefaultIsNotAsked) {
  Falso f;
  f.titulo(R"({"title": "Fiesta en la finca, resumen largo: baile, cena y amigos", "author_name": "x"})");
  for (const char* n : {"maxresdefault", "hq1", "hq2", "hq3", "hqdefault"}) f.miniatura(n, 5000);
  TempDir t;
  const auto [rutas, titulo] = miniaturas_youtube("https://youtu.be/" + ID, t / "yt/1", f.servicio());
  EXPECT_EQ(nombres(rutas), (std::vector<std::string>{ID + "_hq1.jpg", ID + "_hq2.jpg", ID + "_hq3.jpg"}));
  EXPECT_EQ(titulo, "Fiesta en la finca, resumen largo baile");
  EXPECT_EQ(color_test::leer_bytes(rutas[0]), bytes(5000, 'h'));
  // The main thumbnail stays in the folder, unreturned.
  EXPECT_TRUE(std::filesystem::exists(t / ("yt/1/" + ID + "_maxresdefault.jpg")));
  const auto pedidas = f.pedidas();
  ASSERT_EQ(pedidas.size(), 4u);
  EXPECT_EQ(pedidas[0], "/vi/" + ID + "/maxresdefault.jpg");
  const auto web = f.web.peticiones();
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].ruta, "/oembed?format=json&url=https://youtu.be/" + ID);
  EXPECT_EQ(web[0].agente, "Velmorante/" + std::string(version::VERSION));
  EXPECT_EQ(f.img.peticiones()[0].agente, web[0].agente);
}

TEST(MiniaturasYoutube, PlaceholdersErrorsAndOversizedBodiesAreSkipped) {
  Falso f;  // no oEmbed answer: the title is the id
  f.miniatura("maxresdefault", 2001);
  f.miniatura("hq1", 2000);                       // the placeholder picture
  f.miniatura("hq2", 9000, 404);                  // an error status
  f.miniatura("hq3", MAX_MINIATURA + 1);          // too long to be a thumbnail
  TempDir t;
  const auto [rutas, titulo] = miniaturas_youtube("youtube.com/watch?v=" + ID, t.path, f.servicio());
  EXPECT_EQ(nombres(rutas), std::vector<std::string>{ID + "_maxresdefault.jpg"});
  EXPECT_EQ(titulo, ID);
  EXPECT_EQ(f.pedidas().size(), 4u);  // hqdefault not asked for
  EXPECT_FALSE(std::filesystem::exists(t / (ID + "_hq3.jpg")));
}

TEST(MiniaturasYoutube, HqdefaultWhenTheMainThumbnailFails) {
  Falso f;
  f.titulo("[\"no es un objeto\"]");
  f.miniatura("hq2", 3000);
  f.miniatura("hqdefault", 3000);
  TempDir t;
  const auto [rutas, titulo] = miniaturas_youtube("https://youtu.be/" + ID, t.path, f.servicio());
  EXPECT_EQ(nombres(rutas), (std::vector<std::string>{ID + "_hq2.jpg", ID + "_hqdefault.jpg"}));
  EXPECT_EQ(titulo, ID);
  EXPECT_EQ(f.pedidas().back(), "/vi/" + ID + "/hqdefault.jpg");
  // Again into the same folder: the same files, overwritten.
  f.miniatura("hq2", 4000);
  miniaturas_youtube("https://youtu.be/" + ID, t.path, f.servicio());
  EXPECT_EQ(color_test::leer_bytes(t / (ID + "_hq2.jpg")).size(), 4000u);
}

TEST(MiniaturasYoutube, FailuresTheUserIsTold) {
  TempDir t;
  try {
    miniaturas_youtube("https://vimeo.com/123", t / "nuevo");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ese enlace no parece de YouTube");
  }
  EXPECT_FALSE(std::filesystem::exists(t / "nuevo"));
  Falso f;  // nothing served
  try {
    miniaturas_youtube("https://youtu.be/" + ID, t / "nuevo", f.servicio());
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no he podido ver ese vídeo de YouTube (comprueba el enlace y tu conexión)");
  }
}

// A request that waits on a service sending a byte now and then gives way to
// the job's cancel at once, whether the token is handed over or set on the
// thread; the limits of a request are never waited out.
TEST(MiniaturasYoutube, UnCancelNoEsperaAlServicio) {
  TempDir t;
  for (const bool del_hilo : {false, true}) {
    SCOPED_TRACE(del_hilo);
    kh_test::ServidorHttpFalso goteo([](const kh_test::PeticionHttp&) {
      kh_test::RespuestaHttp r;
      r.goteo = true;
      return r;
    });
    core::CancelToken cancel;
    std::thread cancelar([&] {
      while (goteo.peticiones().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel.cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    try {
      const ServicioYoutube s{goteo.base(), goteo.base()};
      if (del_hilo) {
        const core::https::AltoScope alto([&] { return cancel.cancelled(); });
        miniaturas_youtube("https://youtu.be/" + ID, t.path, s);
      } else {
        miniaturas_youtube("https://youtu.be/" + ID, t.path, s, &cancel);
      }
      ADD_FAILURE() << "no cancel";
    } catch (const Cancelado&) {
    }
    cancelar.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
}

TEST(ServicioYoutube, HostsFromTheEnvironment) {
  ::unsetenv("KORRELHAVEN_YOUTUBE_URL");
  ::setenv("KORRELHAVEN_YOUTUBE_IMG_URL", "", 1);
  EXPECT_EQ(servicio_youtube().web, YOUTUBE_WEB_DEFECTO);
  EXPECT_EQ(servicio_youtube().miniaturas, YOUTUBE_IMG_DEFECTO);
  Falso f;
  f.miniatura("maxresdefault", 2500);
  ::setenv("KORRELHAVEN_YOUTUBE_URL", f.web.base().c_str(), 1);
  ::setenv("KORRELHAVEN_YOUTUBE_IMG_URL", f.img.base().c_str(), 1);
  TempDir t;
  EXPECT_EQ(miniaturas_youtube("youtu.be/" + ID, t.path).first.size(), 1u);
  EXPECT_EQ(f.web.peticiones().size(), 1u);
  ::unsetenv("KORRELHAVEN_YOUTUBE_URL");
  ::unsetenv("KORRELHAVEN_YOUTUBE_IMG_URL");
}

// Credentials written into the service's address reach neither the log nor
// the message: both name the host alone.
TEST(MiniaturasYoutube, CredentialsOfTheServiceAddressAreNeverTold) {
  const std::string host = "127.0.0.1:" + std::to_string(kh_test::puerto_libre());
  const ServicioYoutube s{"http://usuario:secreto@" + host, "http://usuario:secreto@" + host};
  TempDir t;
  std::string mensaje;
  testing::internal::CaptureStderr();
  try {
    miniaturas_youtube("https://youtu.be/" + ID, t.path, s);
  } catch (const std::exception& e) {
    mensaje = e.what();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mensaje, "No he podido hablar con YouTube: no se puede conectar con el servicio.");
  EXPECT_NE(log.find("YouTube " + host + ": "), std::string::npos) << log;
  EXPECT_EQ(log.find("secreto"), std::string::npos) << log;
  EXPECT_EQ(mensaje.find("secreto"), std::string::npos) << mensaje;
}
