#include "music/listas/youtube.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ayuda.h"
#include "carpeta_temporal.h"
#include "core/paths.h"
#include "music/listas/errores.h"
#include "servicio_falso.h"

using namespace listas;
using listas_test::AjustesFalsos;
using listas_test::cancion;
using listas_test::Respuesta;
using listas_test::ServicioFalso;

namespace {

const std::string CLAVE = "AIzaSyA-clave_de_prueba_0123456789abcd";
const std::string CUOTA = "Se ha acabado la cuota diaria gratis de YouTube (unas 100 búsquedas). Mañana se renueva.";
const std::string RECHAZO = "YouTube no acepta la clave. Revisa que tenga activada la «YouTube Data API v3».";
const std::string NINGUNA = "No he encontrado ninguna de las canciones en YouTube.";

std::string vid(int i) {
  std::string s = "v" + std::to_string(i);
  return s + std::string(11 - s.size(), '_');
}

std::string items(const std::string& id) {
  return id.empty() ? R"({"items": []})" : R"({"kind": "x", "items": [{"id": {"kind": "youtube#video", "videoId": ")" + id + R"("}}]})";
}

Respuesta error_yt(int estado, const std::string& motivo, const std::string& mensaje) {
  return Respuesta{estado, R"({"error": {"code": )" + std::to_string(estado) + R"(, "message": ")" + mensaje +
                               R"(", "errors": [{"message": "m", "domain": "d", "reason": ")" + motivo + R"("}]}})"};
}

class YouTube : public ::testing::Test {
 protected:
  YouTube()
      : ajustes(json{{"youtube_clave", " " + CLAVE + "\n"}}),
        srv_([this](const listas_test::Peticion& p) {
          std::lock_guard<std::mutex> g(m_);
          ++n_;
          if (auto it = fallos.find(n_); it != fallos.end()) return it->second;
          auto q = p.campos()["q"];
          auto v = videos.find(q);
          return Respuesta{200, items(v == videos.end() ? "" : v->second)};
        }) {
    s.yt_api = srv_.url() + "/youtube/v3";
    cache = core::join(dir_.path, YT_CACHE);
  }
  std::vector<listas_test::Peticion> peticiones() const { return srv_.peticiones(); }
  std::size_t entradas() const { return kh_test::contenido(dir_.path).size(); }

  AjustesFalsos ajustes;
  Servicios s;
  std::string cache;
  // Guarded by m_ once the server runs.
  std::map<std::string, std::string> videos;  // search text → video id
  std::map<int, Respuesta> fallos;            // request number (from 1) → answer

 protected:
  std::mutex m_;
  int n_ = 0;
  kh_test::TempDir dir_{"kh_listas_yt_"};
  ServicioFalso srv_;  // last: its thread uses everything above
};

}  // namespace

TEST_F(YouTube, BusquedaYResultado) {
  videos["Los Ejemplos Luna de Miel"] = vid(1);
  videos["Solo Título"] = vid(2);
  videos["Otro Luna de Miel"] = vid(1);  // another song, the same video
  const std::vector<canciones::SongRecord> lista{
      cancion("Luna de Miel", "Los Ejemplos"), cancion("Solo Título"), cancion("Luna de Miel", "Otro"),
      cancion("Luna de Miel", "Los Ejemplos"), cancion("No Existe", "Nadie"), cancion("Perdida")};
  std::vector<std::pair<double, std::string>> progreso;
  const json r = lista_youtube(lista, ajustes, cache, nullptr,
                               [&](double f, const std::string& m) { progreso.emplace_back(f, m); }, s);
  const auto ps = peticiones();
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[0].destino, "/youtube/v3/search?part=id&type=video&videoCategoryId=10&maxResults=1&q=Los+Ejemplos+Luna+de+"
                           "Miel&key=" + CLAVE);  // the key without the blanks around it
  EXPECT_EQ(ps[0].cabecera("user-agent"), UA()[0].second);
  EXPECT_EQ(ps[1].campos()["q"], "Solo Título");

  EXPECT_EQ(r.dump(), json::parse(R"({"servicio": "youtube",
      "url": "https://www.youtube.com/watch_videos?video_ids=)" + vid(1) + "," + vid(2) + R"(",
      "urls": ["https://www.youtube.com/watch_videos?video_ids=)" + vid(1) + "," + vid(2) + R"("],
      "puestas": 2, "total": 5, "faltan": ["No Existe – Nadie", "Perdida – "],
      "videos": ["https://www.youtube.com/watch?v=)" + vid(1) + R"(", "https://www.youtube.com/watch?v=)" + vid(2) + R"("]})")
                         .dump());
  ASSERT_EQ(progreso.size(), 6u);
  EXPECT_DOUBLE_EQ(progreso[0].first, 0.05);
  EXPECT_EQ(progreso[0].second, "Buscando en YouTube… 1 de 5");
  EXPECT_DOUBLE_EQ(progreso[4].first, 0.05 + 0.9 * 4 / 5);
  EXPECT_EQ(progreso[5], (std::pair<double, std::string>{1.0, "Hecho"}));

  // One line, Python's separators, non-ASCII as it is; only found videos.
  EXPECT_EQ(kh_test::leer_bytes(cache), "{\"luna de miel|los ejemplos\": \"" + vid(1) + "\", \"solo título|\": \"" + vid(2) +
                             "\", \"luna de miel|otro\": \"" + vid(1) + "\"}");
  EXPECT_EQ(entradas(), 1u);  // no temporary left beside it
}

TEST_F(YouTube, CientoVeinteVideosYSegundaVezSinPeticiones) {
  std::vector<canciones::SongRecord> lista;
  for (int i = 0; i < 120; ++i) {
    lista.push_back(cancion("Canción " + std::to_string(i), "Grupo"));
    videos["Grupo Canción " + std::to_string(i)] = vid(i);
  }
  const json r = lista_youtube(lista, ajustes, cache, nullptr, {}, s);
  ASSERT_EQ(r["urls"].size(), 3u);
  std::vector<std::size_t> cuantos;
  for (const auto& u : r["urls"]) {
    const std::string t = u.get<std::string>();
    cuantos.push_back(static_cast<std::size_t>(std::count(t.begin(), t.end(), ',') + 1));
  }
  EXPECT_EQ(cuantos, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(r["url"], r["urls"][0]);
  EXPECT_EQ(r["urls"][2], "https://www.youtube.com/watch_videos?video_ids=" + vid(100) + "," + vid(101) + "," + vid(102) +
                              "," + vid(103) + "," + vid(104) + "," + vid(105) + "," + vid(106) + "," + vid(107) + "," +
                              vid(108) + "," + vid(109) + "," + vid(110) + "," + vid(111) + "," + vid(112) + "," +
                              vid(113) + "," + vid(114) + "," + vid(115) + "," + vid(116) + "," + vid(117) + "," +
                              vid(118) + "," + vid(119));
  EXPECT_EQ(r["videos"].size(), 120u);
  EXPECT_EQ(peticiones().size(), 120u);
  const std::string antes = kh_test::leer_bytes(cache);

  // Everything is in the cache now: no request, progress still per song.
  int avisos = 0;
  const json r2 = lista_youtube(lista, ajustes, cache, nullptr, [&](double, const std::string&) { ++avisos; }, s);
  EXPECT_EQ(peticiones().size(), 120u);
  EXPECT_EQ(r2, r);
  EXPECT_EQ(avisos, 121);
  EXPECT_EQ(kh_test::leer_bytes(cache), antes);

  // 50 ids make exactly one link.
  lista.resize(50);
  EXPECT_EQ(lista_youtube(lista, ajustes, cache, nullptr, {}, s)["urls"].size(), 1u);
}

TEST_F(YouTube, LaCacheValeParaMayusculasPeroNoParaBlancos) {
  videos["Ána Canción"] = vid(1);
  videos["Ána Canción "] = vid(2);
  lista_youtube({cancion("Canción", "Ána")}, ajustes, cache, nullptr, {}, s);
  ASSERT_EQ(peticiones().size(), 1u);
  lista_youtube({cancion("CANCIÓN", "ÁNA")}, ajustes, cache, nullptr, {}, s);
  EXPECT_EQ(peticiones().size(), 1u);
  const json r = lista_youtube({cancion("Canción ", "Ána")}, ajustes, cache, nullptr, {}, s);
  EXPECT_EQ(peticiones().size(), 2u);
  EXPECT_EQ(peticiones()[1].campos()["q"], "Ána Canción");  // the search text is stripped, the key is not
  EXPECT_EQ(json::parse(kh_test::leer_bytes(cache)).size(), 2u);
  EXPECT_EQ(r["puestas"], 1);
}

TEST_F(YouTube, CuotaAgotadaEnLaDecimaBusqueda) {
  std::vector<canciones::SongRecord> lista;
  for (int i = 0; i < 12; ++i) {
    lista.push_back(cancion("T" + std::to_string(i), "A"));
    videos["A T" + std::to_string(i)] = vid(i);
  }
  fallos[10] = error_yt(403, "quotaExceeded", "The request cannot be completed because you have exceeded your quota.");
  try {
    lista_youtube(lista, ajustes, cache, nullptr, {}, s);
    ADD_FAILURE();
  } catch (const FaltaAjuste& e) {
    EXPECT_EQ(e.what(), CUOTA);
  }
  const json c = json::parse(kh_test::leer_bytes(cache));
  EXPECT_EQ(c.size(), 9u);
  EXPECT_EQ(c["t8|a"], vid(8));
  EXPECT_EQ(peticiones().size(), 10u);
}

TEST_F(YouTube, ErroresDelServicio) {
  struct Caso {
    Respuesta r;
    std::string texto;
    bool falta_ajuste;
  };
  for (const Caso& c : std::vector<Caso>{
           {error_yt(403, "quotaExceeded", "API key quota"), CUOTA, true},
           {error_yt(429, "dailyLimitExceeded", "x"), CUOTA, true},
           {error_yt(400, "badRequest", "API key not valid. Please pass a valid API key."), RECHAZO, true},
           {error_yt(403, "keyInvalid", "Bad"), RECHAZO, true},
           {error_yt(403, "accessNotConfigured", "YouTube Data API v3 has not been used"), RECHAZO, true},
           {error_yt(403, "forbidden", "Forbidden"), RECHAZO, true},
           {error_yt(404, "notFound", "API key not found"), "YouTube: API key not found", false},
           {error_yt(401, "keyInvalid", "Bad"), "YouTube: Bad", false},
           {error_yt(400, "badRequest", ""), "YouTube: 400", false},
           {Respuesta{500, "<html>Internal</html>"}, "YouTube: 500", false},
           {Respuesta{503, R"({"error": "no es un objeto"})"}, "YouTube: 503", false},
           {error_yt(400, "badRequest", "la clave " + CLAVE + " no vale"), "YouTube: la clave *** no vale", false},
       }) {
    {
      std::lock_guard<std::mutex> g(m_);
      fallos[n_ + 1] = c.r;
    }
    try {
      _yt_buscar(cancion("Luna", "Ana"), CLAVE, s);
      ADD_FAILURE() << c.texto;
    } catch (const FaltaAjuste& e) {
      EXPECT_TRUE(c.falta_ajuste) << c.texto;
      EXPECT_EQ(e.what(), c.texto);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.falta_ajuste) << c.texto;
      EXPECT_EQ(e.what(), c.texto);
    }
  }
  // Answers without a video.
  {
    std::lock_guard<std::mutex> g(m_);
    fallos[n_ + 1] = Respuesta{200, R"({"items": [{"id": {"kind": "youtube#channel"}}]})"};
    fallos[n_ + 2] = Respuesta{200, "{}"};
  }
  EXPECT_EQ(_yt_buscar(cancion("Luna", "Ana"), CLAVE, s), std::nullopt);
  EXPECT_EQ(_yt_buscar(cancion("Luna", "Ana"), CLAVE, s), std::nullopt);
}

TEST_F(YouTube, ClaveQueFaltaNoLeeNiEscribeLaCache) {
  kh_test::escribir_bytes(cache, "{\"x|\": \"y\"}");
  for (const json& k : {json(nullptr), json(""), json("AIza123"), json("BIzaSyA-clave_de_prueba_0123456789abcd")}) {
    AjustesFalsos a(json{{"youtube_clave", k}});
    try {
      lista_youtube({cancion("Luna", "Ana")}, a, cache, nullptr, {}, s);
      ADD_FAILURE() << k;
    } catch (const FaltaAjuste& e) {
      EXPECT_STREQ(e.what(), "Falta la clave de YouTube (ponla en «Ajustes de listas»).");
    }
  }
  AjustesFalsos sin;
  const std::string otra = core::join(dir_.path, "otra.json");
  EXPECT_THROW(lista_youtube({cancion("Luna", "Ana")}, sin, otra, nullptr, {}, s), FaltaAjuste);
  EXPECT_FALSE(std::filesystem::exists(otra));
  EXPECT_EQ(kh_test::leer_bytes(cache), "{\"x|\": \"y\"}");
  EXPECT_TRUE(peticiones().empty());
}

TEST_F(YouTube, CancelarGuardaLoEncontrado) {
  core::CancelToken cancel;
  std::vector<canciones::SongRecord> lista;
  for (int i = 0; i < 5; ++i) {
    lista.push_back(cancion("T" + std::to_string(i), "A"));
    videos["A T" + std::to_string(i)] = vid(i);
  }
  int avisos = 0;
  EXPECT_THROW(lista_youtube(lista, ajustes, cache, &cancel,
                             [&](double, const std::string&) {
                               // Set before the third search, which gives way at once.
                               if (++avisos == 3) cancel.cancel();
                             },
                             s),
               Cancelado);
  EXPECT_EQ(json::parse(kh_test::leer_bytes(cache)), json::parse("{\"t0|a\": \"" + vid(0) + "\", \"t1|a\": \"" + vid(1) + "\"}"));
  EXPECT_EQ(peticiones().size(), 2u);
}

TEST_F(YouTube, NadaEncontradoTrasEscribirLaCache) {
  for (const auto& lista : {std::vector<canciones::SongRecord>{}, std::vector<canciones::SongRecord>{cancion("Nada")}}) {
    std::filesystem::remove(cache);
    try {
      lista_youtube(lista, ajustes, cache, nullptr, {}, s);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), NINGUNA);
    }
    EXPECT_EQ(kh_test::leer_bytes(cache), "{}");
  }
}

TEST_F(YouTube, CacheRotaSeReemplazaYSinRutaNoHayArchivo) {
  videos["Ana Luna"] = vid(1);
  kh_test::escribir_bytes(cache, "{esto no es json");
  lista_youtube({cancion("Luna", "Ana")}, ajustes, cache, nullptr, {}, s);
  EXPECT_EQ(kh_test::leer_bytes(cache), "{\"luna|ana\": \"" + vid(1) + "\"}");
  kh_test::escribir_bytes(cache, "[1, 2]");  // JSON, but not a map of keys to ids
  lista_youtube({cancion("Luna", "Ana")}, ajustes, cache, nullptr, {}, s);
  EXPECT_EQ(kh_test::leer_bytes(cache), "{\"luna|ana\": \"" + vid(1) + "\"}");
  EXPECT_EQ(peticiones().size(), 2u);

  std::filesystem::remove(cache);
  const json r = lista_youtube({cancion("Luna", "Ana")}, ajustes, "", nullptr, {}, s);
  EXPECT_EQ(r["puestas"], 1);
  EXPECT_EQ(entradas(), 0u);
}

TEST_F(YouTube, LaCacheSeEscribeAparteYSeRenombra) {
  // A second name for the old file keeps the old bytes: the new cache is a
  // new file put in place, never the old one rewritten where it stands.
  videos["Ana Luna"] = vid(1);
  kh_test::escribir_bytes(cache, "{}");
  const std::string enlace = core::join(dir_.path, "enlace.json");
  std::filesystem::create_hard_link(cache, enlace);
  lista_youtube({cancion("Luna", "Ana")}, ajustes, cache, nullptr, {}, s);
  EXPECT_EQ(kh_test::leer_bytes(enlace), "{}");
  EXPECT_EQ(kh_test::leer_bytes(cache), "{\"luna|ana\": \"" + vid(1) + "\"}");

  // A cache that cannot be written does not change the result.
  const std::string sin_carpeta = core::join(dir_.path, "no/hay/cache.json");
  EXPECT_EQ(lista_youtube({cancion("Luna", "Ana")}, ajustes, sin_carpeta, nullptr, {}, s)["puestas"], 1);
}

TEST_F(YouTube, SinConexionLaClaveNoApareceYLaCacheSeEscribe) {
  videos["A T0"] = vid(0);
  lista_youtube({cancion("T0", "A")}, ajustes, cache, nullptr, {}, s);
  s.yt_api = "http://127.0.0.1:" + std::to_string(listas_test::puerto_libre()) + "/youtube/v3";
  try {
    lista_youtube({cancion("T0", "A"), cancion("T1", "A")}, ajustes, cache, nullptr, {}, s);
    ADD_FAILURE();
  } catch (const FaltaAjuste&) {
    ADD_FAILURE();
  } catch (const std::exception& e) {
    const std::string t = e.what();
    EXPECT_EQ(t.find(CLAVE), std::string::npos) << t;
    EXPECT_EQ(t.find("key="), std::string::npos) << t;
  }
  EXPECT_EQ(kh_test::leer_bytes(cache), "{\"t0|a\": \"" + vid(0) + "\"}");
}
