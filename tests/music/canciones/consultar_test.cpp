#include "music/canciones/consultar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "audd_falso.h"
#include "ayuda.h"
#include "media/tools.h"
#include "music/canciones/errores.h"

using namespace canciones;
using canciones_test::AuddFalso;
using canciones_test::Peticion;
using canciones_test::Respuesta;
using canciones_test::texto_de;

namespace {

const std::string kClave = "clave-secreta-123";

// The first MPEG audio frame header after an ID3v2 tag: bytes FF Ex..Fx.
std::size_t primera_trama(const std::string& mp3) {
  std::size_t i = 0;
  if (mp3.rfind("ID3", 0) == 0 && mp3.size() > 10) {
    i = 10 + ((static_cast<std::size_t>(mp3[6] & 0x7F) << 21) | (static_cast<std::size_t>(mp3[7] & 0x7F) << 14) |
              (static_cast<std::size_t>(mp3[8] & 0x7F) << 7) | static_cast<std::size_t>(mp3[9] & 0x7F));
  }
  for (; i + 1 < mp3.size(); ++i)
    if (static_cast<unsigned char>(mp3[i]) == 0xFF && (static_cast<unsigned char>(mp3[i + 1]) & 0xE0) == 0xE0)
      return i;
  return std::string::npos;
}

// The body a request must carry, around the MP3 bytes it holds.
void comprobar_cuerpo(const Peticion& p, const std::string& clave) {
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.ruta, "/");
  EXPECT_EQ(p.cabecera("user-agent"), "Velmorante/2.6.3");
  EXPECT_EQ(p.cabecera("expect"), "");
  const std::string tipo = p.cabecera("content-type");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(tipo, m, std::regex("multipart/form-data; boundary=([0-9a-f]{32})"))) << tipo;
  const std::string bd = m[1];
  EXPECT_EQ(bd[12], '4') << "a version-4 UUID";
  EXPECT_EQ(std::stoul(p.cabecera("content-length")), p.cuerpo.size());

  const std::string cabeza = "--" + bd + "\r\nContent-Disposition: form-data; name=\"api_token\"\r\n\r\n" + clave +
                             "\r\n--" + bd + "\r\nContent-Disposition: form-data; name=\"return\"\r\n\r\nspotify\r\n--" +
                             bd +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fragmento.mp3\"\r\n"
                             "Content-Type: audio/mpeg\r\n\r\n";
  const std::string cola = "\r\n--" + bd + "--\r\n";
  ASSERT_GT(p.cuerpo.size(), cabeza.size() + cola.size());
  EXPECT_EQ(p.cuerpo.substr(0, cabeza.size()), cabeza);
  EXPECT_EQ(p.cuerpo.substr(p.cuerpo.size() - cola.size()), cola);
  const std::string mp3 = p.cuerpo.substr(cabeza.size(), p.cuerpo.size() - cabeza.size() - cola.size());
  EXPECT_NE(primera_trama(mp3), std::string::npos) << "no MP3 frame in the file part";
}

}  // namespace

TEST(Consultar, RequestIsTheMultipartBodyWithAFreshBoundaryEachTime) {
  AuddFalso srv([](const Peticion&) { return Respuesta{200, R"({"status":"success","result":null})"}; });
  const std::vector<float> x = _tono_prueba();
  EXPECT_FALSE(consultar(x, 22050, kClave, 10.0, srv.url()).has_value());
  EXPECT_TRUE(probar_clave(kClave, srv.url()));
  const auto ps = srv.peticiones();
  ASSERT_EQ(ps.size(), 2u);
  for (const Peticion& p : ps) comprobar_cuerpo(p, kClave);
  EXPECT_NE(ps[0].cabecera("content-type"), ps[1].cabecera("content-type"));
}

TEST(Consultar, TheMultipartBodyEndsWithTheClosingDelimiter) {
  const std::string bd = _frontera();
  ASSERT_TRUE(std::regex_match(bd, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << bd;
  EXPECT_NE(_frontera(), bd);
  const std::string c = _cuerpo_multipart(bd, "K", "MP3");
  EXPECT_EQ(c, "--" + bd + "\r\nContent-Disposition: form-data; name=\"api_token\"\r\n\r\nK\r\n--" + bd +
                   "\r\nContent-Disposition: form-data; name=\"return\"\r\n\r\nspotify\r\n--" + bd +
                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fragmento.mp3\"\r\n"
                   "Content-Type: audio/mpeg\r\n\r\nMP3\r\n--" + bd + "--\r\n");
}

TEST(Consultar, AnswersBecomeMatchesOrErrors) {
  struct Caso {
    const char* cuerpo;
    const char* error;        // "" when none; SinClave when it starts with "AudD no acepta"
    bool reconocido;
  };
  const Caso casos[] = {
      {R"({"status":"success","result":null})", "", false},
      {"", "", false},
      {R"({"status":"success"})", "", false},
      {R"({"status":"success","result":{}})", "", false},
      {R"({"status":"error","error":{"error_code":901,"error_message":"X"}})",
       "AudD no acepta la clave: o no es válida o se han acabado las consultas de tu plan (X). Puedes revisarlo en "
       "dashboard.audd.io.",
       false},
      {R"({"status":"error","error":{"error_code":900}})",
       "AudD no acepta la clave: o no es válida o se han acabado las consultas de tu plan (error desconocido). "
       "Puedes revisarlo en dashboard.audd.io.",
       false},
      {R"({"status":"error","error":{"error_code":902.0,"error_message":"Y"}})",
       "AudD no acepta la clave: o no es válida o se han acabado las consultas de tu plan (Y). Puedes revisarlo en "
       "dashboard.audd.io.",
       false},
      {R"({"status":"error","error":{"error_code":"901","error_message":"X"}})", "AudD: X", false},
      {R"({"status":"error","error":{"error_code":300,"error_message":"X"}})", "AudD: X", false},
      {R"({"status":"error","error":{"error_code":300,"error_message":""}})", "AudD: error desconocido", false},
      {R"({"status":"error"})", "AudD: error desconocido", false},
      {R"({"status":"error","error":null})", "AudD: error desconocido", false},
      {"esto no es json", "AudD respondió algo que no es JSON", false},
      {"[1, 2]", "AudD respondió algo que no es un objeto JSON", false},
      {R"({"status":"cualquiera","result":{"title":"T"}})", "", true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.cuerpo);
    std::optional<AuddMatch> m;
    std::string error;
    bool sin_clave = false;
    try {
      m = _leer_respuesta(c.cuerpo, kClave);
    } catch (const SinClave& e) {
      error = e.what();
      sin_clave = true;
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(sin_clave, std::string(c.error).rfind("AudD no acepta", 0) == 0);
    EXPECT_EQ(m.has_value(), c.reconocido);
  }
}

TEST(Consultar, ResultMapping) {
  // The example of a full answer: a stripped title, the album as given, the
  // Spotify link standing in for an empty song link.
  auto m = _leer_respuesta(R"({"status":"success","result":{"title":" T ","artist":" A ","album":" B ",)"
                           R"("song_link":"","timecode":"01:13","spotify":{"duration_ms":215000,)"
                           R"("external_urls":{"spotify":"S"}}}})",
                           kClave);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->titulo, "T");
  EXPECT_EQ(m->artista, "A");
  EXPECT_EQ(m->album, " B ");
  EXPECT_EQ(m->enlace, "S");
  EXPECT_EQ(m->spotify, "S");
  EXPECT_EQ(m->tc, 73.0);
  EXPECT_EQ(m->dur_cancion, 215.0);

  // No Spotify record: no Spotify link, no length, the song link kept.
  m = _leer_respuesta(R"({"result":{"title":"T","song_link":"L","timecode":"1:02:05"}})", kClave);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->enlace, "L");
  EXPECT_EQ(m->spotify, "");
  EXPECT_EQ(m->dur_cancion, std::nullopt);
  EXPECT_EQ(m->tc, 3725.0);

  // Missing means false-like: a zero length, an empty Spotify level, no links.
  m = _leer_respuesta(R"({"result":{"title":null,"artist":"A","album":null,"timecode":"abc",)"
                      R"("spotify":{"duration_ms":0,"external_urls":{}}}})",
                      kClave);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->titulo, "");
  EXPECT_EQ(m->album, "");
  EXPECT_EQ(m->enlace, "");
  EXPECT_EQ(m->tc, std::nullopt);
  EXPECT_EQ(m->dur_cancion, std::nullopt);

  m = _leer_respuesta(R"({"result":{"title":"T","timecode":73,"spotify":"no es un objeto"}})", kClave);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tc, 73.0);
}

TEST(Consultar, ServiceAnswersReachTheCaller) {
  std::vector<Respuesta> guion = {
      {200, R"({"status":"error","error":{"error_code":901,"error_message":"X"}})"},
      {200, R"({"status":"error","error":{"error_code":300,"error_message":"X"}})"},
      {200, R"({"status":"success","result":{"title":" T ","album":" B ","song_link":"","timecode":"01:13",)"
            R"("spotify":{"duration_ms":215000,"external_urls":{"spotify":"S"}}}})"},
      {500, "{}"},
  };
  std::atomic<std::size_t> i{0};
  AuddFalso srv([&](const Peticion&) { return guion.at(i++); });
  const std::vector<float> x = _tono_prueba();
  try {
    consultar(x, 22050, kClave, 10.0, srv.url());
    ADD_FAILURE() << "901 must raise SinClave";
  } catch (const SinClave& e) {
    EXPECT_NE(std::string(e.what()).find("(X). Puedes revisarlo en"), std::string::npos) << e.what();
  }
  EXPECT_EQ(texto_de([&] { consultar(x, 22050, kClave, 10.0, srv.url()); }), "AudD: X");
  auto m = consultar(x, 22050, kClave, 10.0, srv.url());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->titulo, "T");
  EXPECT_EQ(m->album, " B ");
  EXPECT_EQ(m->enlace, "S");
  EXPECT_EQ(m->tc, 73.0);
  EXPECT_EQ(m->dur_cancion, 215.0);
  const std::string e500 = texto_de([&] { consultar(x, 22050, kClave, 10.0, srv.url()); });
  EXPECT_NE(e500.find("500"), std::string::npos) << e500;
}

TEST(Consultar, TheTokenNeverAppearsInAnErrorText) {
  // A service that echoes the token in its refusal.
  AuddFalso srv([](const Peticion&) {
    return Respuesta{200, R"({"status":"error","error":{"error_code":901,"error_message":"Token )" + kClave +
                              R"( is invalid"}})"};
  });
  const std::vector<float> x = _tono_prueba();
  const std::string t = texto_de([&] { probar_clave(kClave, srv.url()); });
  EXPECT_NE(t.find("AudD no acepta la clave"), std::string::npos) << t;
  EXPECT_EQ(t.find(kClave), std::string::npos) << t;
  EXPECT_NE(t.find("Token *** is invalid"), std::string::npos) << t;
  EXPECT_EQ(_ocultar("a K b KK", "K"), "a *** b ******");
  EXPECT_EQ(_ocultar("sin nada", ""), "sin nada");
}

TEST(Consultar, TransportFailuresAreErrors) {
  const std::vector<float> x = _tono_prueba();
  // Nobody listens on the port any more.
  int puerto;
  {
    AuddFalso srv([](const Peticion&) { return Respuesta{}; });
    puerto = srv.puerto();
  }
  const std::string t = texto_de([&] {
    consultar(x, 22050, kClave, 5.0, "http://127.0.0.1:" + std::to_string(puerto) + "/");
  });
  EXPECT_EQ(t, "no se pudo hablar con AudD: no se puede conectar con el servicio");

  // A service that takes the request and never answers is given up after the
  // time limit.
  AuddFalso mudo([](const Peticion&) { return Respuesta{200, "", true}; });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string t2 = texto_de([&] { consultar(x, 22050, kClave, 1.0, mudo.url()); });
  EXPECT_EQ(t2, "no se pudo hablar con AudD: el servicio no responde");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(mudo.peticiones().size(), 1u);
}

// Answers far longer than any the service gives are refused once they pass
// the limit, without reading on: one announced with its length, and one that
// never ends (the sender has not got far past the limit when the client
// gives up).
TEST(Consultar, AnswersPastTheLimitAreRefused) {
  const std::vector<float> x = _tono_prueba();
  for (const bool sin_fin : {false, true}) {
    SCOPED_TRACE(sin_fin);
    Respuesta r{200, std::string(sin_fin ? 64u << 10 : (8u << 20) + 1, ' ')};
    r.sin_fin = sin_fin;
    AuddFalso srv([&](const Peticion&) { return r; });
    const std::string t = texto_de([&] { consultar(x, 22050, kClave, 30.0, srv.url()); });
    EXPECT_EQ(t, "no se pudo hablar con AudD: la respuesta es demasiado grande");
    EXPECT_LT(srv.enviados(), (8u << 20) + (64u << 20));
  }
}

TEST(Consultar, AFailedEncodingOnTheProgramPathIsAFailedQueryAndSendsNothing) {
  AuddFalso srv([](const Peticion&) { return Respuesta{}; });
  media::set_backend_for_tests(false);
  // A rate of 0: the program fails and writes nothing.
  const std::string t = texto_de([&] { consultar(_tono_prueba(), 0, kClave, 10.0, srv.url()); });
  media::reset_backend_for_tests();
  EXPECT_NE(t.find("no se pudo codificar el MP3"), std::string::npos) << t;
  EXPECT_TRUE(srv.peticiones().empty());
}

TEST(Consultar, ProgramPathUploadsAnMp3Too) {
  AuddFalso srv([](const Peticion&) { return Respuesta{200, R"({"status":"success","result":null})"}; });
  media::set_backend_for_tests(false);
  const bool ok = probar_clave(kClave, srv.url());
  media::reset_backend_for_tests();
  EXPECT_TRUE(ok);
  const auto ps = srv.peticiones();
  ASSERT_EQ(ps.size(), 1u);
  comprobar_cuerpo(ps[0], kClave);
}
