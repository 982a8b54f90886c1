#include "music/listas/spotify.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ayuda.h"
#include "casos_en_hilo.h"
#include "music/listas/errores.h"
#include "navegador.h"
#include "servicio_falso.h"

using namespace listas;
using listas_test::AjustesFalsos;
using listas_test::cancion;
using listas_test::Navegador;
using listas_test::Respuesta;
using listas_test::ServicioFalso;

namespace {

const std::string CID = "0123456789abcdef0123456789ABCDEF";
const std::string OTRO_CID = "ffffffffffffffffffffffffffffffff";

std::string id22(int i) {
  std::string s = "track" + std::to_string(i);
  return s + std::string(22 - s.size(), 'x');
}

std::string items(const std::string& id) {
  return id.empty() ? R"({"tracks": {"items": []}})" : R"({"tracks": {"items": [{"id": ")" + id + R"("}]}})";
}

// A fake Spotify: accounts service and Web API on one server. Every request,
// and every change stored in the settings, goes into one log in order.
class Spotify : public ::testing::Test {
 protected:
  Spotify()
      : ajustes(json{{"spotify_client_id", "  " + CID + "\n"}, {"spotify_refresh", "RT0"}, {"spotify_refresh_cid", CID}}),
        srv_([this](const listas_test::Peticion& p) { return responder(p); }) {
    s.sp_auth = srv_.url();
    s.sp_api = srv_.url() + "/v1";
    s.sp_puerto = listas_test::puerto_libre();
    s.dormir = [this](double t) {
      std::lock_guard<std::mutex> g(m_);
      esperas.push_back(t);
    };
    ajustes.al_guardar = [this](const json&) { anotar("ajustes"); };
    // No browser unless a test provides one.
    s.abrir = [](const std::string&) {};
  }

  void anotar(const std::string& que) {
    std::lock_guard<std::mutex> g(m_);
    registro_.push_back(que);
  }
  std::vector<std::string> registro() {
    std::lock_guard<std::mutex> g(m_);
    return registro_;
  }
  std::vector<listas_test::Peticion> peticiones(const std::string& ruta) const {
    std::vector<listas_test::Peticion> out;
    for (const auto& p : srv_.peticiones())
      if (p.ruta() == ruta) out.push_back(p);
    return out;
  }
  std::size_t todas() const { return srv_.peticiones().size(); }

  // A browser that grants the permission at once.
  void navegador_que_acepta() {
    nav_ = std::make_shared<Navegador>(s.sp_puerto, [](Navegador& n, const std::string& estado) {
      n.ir("/callback?code=NUEVO&state=" + estado);
    });
    s.abrir = nav_->abridor();
  }

  Respuesta responder(const listas_test::Peticion& p) {
    anotar(p.metodo + " " + p.ruta());
    std::lock_guard<std::mutex> g(m_);
    if (p.ruta() == "/api/token") {
      if (p.formulario()["grant_type"] == "refresh_token") return al_refrescar;
      return Respuesta{200, R"({"access_token": "AT2", "refresh_token": "RT2"})"};
    }
    if (p.ruta() == "/v1/search") {
      if (!busquedas.empty()) {
        Respuesta r = busquedas.front();
        busquedas.erase(busquedas.begin());
        return r;
      }
      auto it = catalogo.find(p.campos()["q"]);
      return Respuesta{200, items(it == catalogo.end() ? "" : it->second)};
    }
    if (p.ruta() == "/v1/me/playlists") return creada;
    if (p.ruta() == "/v1/playlists/PL1/items") return Respuesta{201, R"({"snapshot_id": "s"})"};
    return Respuesta{404, ""};
  }

  AjustesFalsos ajustes;
  Servicios s;
  // Guarded by m_ once the server runs.
  std::map<std::string, std::string> catalogo;  // search text → track id
  std::vector<Respuesta> busquedas;             // scripted answers to the next searches
  Respuesta al_refrescar{200, R"({"access_token": "AT1", "refresh_token": "RT1"})"};
  Respuesta creada{201, R"({"id": "PL1", "external_urls": {"spotify": "https://open.spotify.com/playlist/PL1"}})"};
  std::vector<double> esperas;

 private:
  std::mutex m_;
  std::vector<std::string> registro_;
  std::shared_ptr<Navegador> nav_;
  ServicioFalso srv_;  // last: its thread uses everything above
};

}  // namespace

TEST_F(Spotify, CuatroCancionesEncontradas) {
  catalogo["track:Luna de Miel artist:Los Ejemplos"] = id22(1);
  catalogo["Solo Plano Grupo Plano"] = id22(3);  // the fielded search finds nothing
  const std::vector<canciones::SongRecord> lista{
      cancion("Luna de Miel", "Los Ejemplos"),
      cancion("Con Enlace", "X", "https://open.spotify.com/intl-es/track/" + id22(2) + "?si=abc"),
      cancion("luna de miel", "los ejemplos"),
      cancion("Solo Plano", "Grupo Plano"),
      cancion("Luna de Miel!", "Los Ejemplos"),
      cancion("Cuarta", "", "spotify:nada https://open.spotify.com/track/" + id22(4)),
  };
  std::vector<std::pair<double, std::string>> progreso;
  const json r = lista_spotify(lista, "Boda de Ana", ajustes, nullptr,
                               [&](double f, const std::string& m) { progreso.emplace_back(f, m); }, s);

  EXPECT_EQ(r.dump(), json::parse(R"({"servicio": "spotify", "url": "https://open.spotify.com/playlist/PL1",
      "urls": ["https://open.spotify.com/playlist/PL1"], "nombre": "Boda de Ana", "puestas": 4, "total": 4,
      "faltan": []})").dump());
  const std::vector<std::pair<double, std::string>> esperado{
      {0.15, "Buscando en Spotify… 1 de 4"}, {0.3, "Buscando en Spotify… 2 de 4"},
      {0.44999999999999996, "Buscando en Spotify… 3 de 4"}, {0.6, "Buscando en Spotify… 4 de 4"},
      {0.8, "Creando la lista en tu cuenta…"}, {1.0, "Hecho"}};
  ASSERT_EQ(progreso.size(), esperado.size());
  for (std::size_t i = 0; i < esperado.size(); ++i) {
    EXPECT_DOUBLE_EQ(progreso[i].first, esperado[i].first) << i;
    EXPECT_EQ(progreso[i].second, esperado[i].second) << i;
  }

  // The stored permission was refreshed and the new one kept before any search.
  const auto tok = peticiones("/api/token");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].cuerpo, "grant_type=refresh_token&refresh_token=RT0&client_id=" + CID);
  EXPECT_EQ(ajustes.cambios(), (std::vector<json>{json{{"spotify_refresh", "RT1"}, {"spotify_refresh_cid", CID}}}));
  EXPECT_EQ(registro(), (std::vector<std::string>{"POST /api/token", "ajustes", "GET /v1/search", "GET /v1/search",
                                                  "GET /v1/search", "POST /v1/me/playlists",
                                                  "POST /v1/playlists/PL1/items"}));
  EXPECT_EQ(ajustes.lecturas, 1);

  const auto b = peticiones("/v1/search");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].query(), "q=track%3ALuna+de+Miel+artist%3ALos+Ejemplos&type=track&limit=1");
  EXPECT_EQ(b[1].query(), "q=track%3ASolo+Plano+artist%3AGrupo+Plano&type=track&limit=1");
  EXPECT_EQ(b[2].query(), "q=Solo+Plano+Grupo+Plano&type=track&limit=1");
  EXPECT_EQ(b[0].cabecera("authorization"), "Bearer AT1");
  EXPECT_EQ(b[0].cabecera("content-type"), "application/json");  // on GET calls too
  EXPECT_EQ(b[0].cabecera("user-agent"), UA()[0].second);
  const auto add = peticiones("/v1/playlists/PL1/items");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(json::parse(add[0].cuerpo)["uris"],
            json::array({"spotify:track:" + id22(1), "spotify:track:" + id22(2), "spotify:track:" + id22(3),
                         "spotify:track:" + id22(4)}));
}

TEST_F(Spotify, CancionesQueFaltan) {
  catalogo["track:Sí artist:Uno"] = id22(1);
  const std::vector<canciones::SongRecord> lista{
      cancion("No Está", "Nadie", "https://open.spotify.com/album/" + id22(9)),  // not a track link
      cancion("Sí", "Uno"),
      cancion("Tampoco"),
  };
  const json r = lista_spotify(lista, "Boda", ajustes, nullptr, {}, s);
  EXPECT_EQ(r["puestas"], 1);
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["faltan"], json::array({"No Está – Nadie", "Tampoco – "}));
  const auto b = peticiones("/v1/search");
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].query(), "q=track%3ANo+Est%C3%A1+artist%3ANadie&type=track&limit=1");
  EXPECT_EQ(b[4].query(), "q=Tampoco+&type=track&limit=1");  // whole title, a blank, no artist
}

TEST_F(Spotify, DoscientasCincuentaPistasEnTresLlamadas) {
  std::vector<canciones::SongRecord> lista;
  for (int i = 0; i < 250; ++i)
    lista.push_back(cancion("Canción " + std::to_string(i), "Grupo", "https://open.spotify.com/track/" + id22(i)));
  const std::string nombre = "Boda de José " + std::string(108, 'x');  // 120 characters
  creada = Respuesta{201, R"({"id": "PL1"})"};
  const json r = lista_spotify(lista, nombre, ajustes, nullptr, {}, s);
  EXPECT_TRUE(peticiones("/v1/search").empty());
  const auto add = peticiones("/v1/playlists/PL1/items");
  ASSERT_EQ(add.size(), 3u);
  std::vector<std::string> uris;
  for (std::size_t k = 0; k < 3; ++k) {
    const json u = json::parse(add[k].cuerpo)["uris"];
    EXPECT_EQ(u.size(), k < 2 ? 100u : 50u);
    for (const auto& x : u) uris.push_back(x.get<std::string>());
  }
  ASSERT_EQ(uris.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(uris[static_cast<std::size_t>(i)], "spotify:track:" + id22(i));

  // The playlist gets the first 100 characters, non-ASCII written as escapes.
  const auto c = peticiones("/v1/me/playlists");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].cuerpo, "{\"name\": \"Boda de Jos\\u00e9 " + std::string(87, 'x') +
                             "\", \"public\": false, \"description\": \"Canciones reconocidas por Velmorante, en el "
                             "orden en que sonaron.\"}");
  EXPECT_EQ(r["nombre"], nombre);
  EXPECT_EQ(r["url"], "https://open.spotify.com/playlist/PL1");  // the web player's address from the id
  EXPECT_EQ(r["urls"], json::array({"https://open.spotify.com/playlist/PL1"}));
  EXPECT_EQ(r["puestas"], 250);
}

TEST_F(Spotify, LimiteDeRitmo) {
  // 429 with Retry-After 30, without the header, with it empty, then an answer.
  busquedas = {Respuesta{429, "", {{"Retry-After", "30"}}}, Respuesta{429, ""}, Respuesta{429, "", {{"Retry-After", ""}}},
               Respuesta{200, items(id22(1))}};
  const json r = _sp("GET", "/search", "AT", std::nullopt, {{"q", "x"}}, s);
  EXPECT_EQ(r["tracks"]["items"][0]["id"], id22(1));
  EXPECT_EQ(esperas, (std::vector<double>{10, 2, 2}));

  // A fourth 429 is an error like any other.
  esperas.clear();
  busquedas = {Respuesta{429, ""}, Respuesta{429, "", {{"Retry-After", "1"}}}, Respuesta{429, ""},
               Respuesta{429, R"({"error": {"status": 429, "message": "API rate limit exceeded"}})"}};
  try {
    _sp("GET", "/search", "AT", std::nullopt, {}, s);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Spotify: API rate limit exceeded");
  }
  EXPECT_EQ(esperas, (std::vector<double>{2, 1, 2}));
  EXPECT_EQ(peticiones("/v1/search").size(), 8u);

  // A wait that does not read as whole, non-negative seconds ends the call at once.
  for (const std::string mala : {"-1", "2.5", "pronto"}) {
    esperas.clear();
    const std::size_t antes = peticiones("/v1/search").size();
    busquedas = {Respuesta{429, "", {{"Retry-After", mala}}}, Respuesta{200, items(id22(1))}};
    EXPECT_THROW(_sp("GET", "/search", "AT", std::nullopt, {}, s), std::runtime_error) << mala;
    EXPECT_TRUE(esperas.empty()) << mala;
    EXPECT_EQ(peticiones("/v1/search").size(), antes + 1) << mala;
    busquedas.clear();
  }
}

TEST_F(Spotify, ErroresDeLaApi) {
  struct Caso {
    Respuesta r;
    std::string texto;
  };
  for (const Caso& c : std::vector<Caso>{
           {{403, R"({"error": {"status": 403, "message": "Forbidden"}})"},
            "Spotify no deja crear la lista (403). Para las apps propias Spotify exige que la cuenta dueña tenga "
            "Premium y que tu usuario esté añadido en «User Management» de la app."},
           {{404, R"({"error": {"status": 404, "message": "Not found."}})"}, "Spotify: Not found."},
           {{400, R"({"error": "invalid_request"})"}, "Spotify: invalid_request"},
           {{401, R"({"error": {"status": 401, "message": ""}})"}, "Spotify: 401"},
           {{500, ""}, "Spotify: 500"},
           {{502, "<html>"}, "Spotify: 502"},
       }) {
    busquedas = {c.r};
    try {
      _sp("GET", "/search", "AT", std::nullopt, {}, s);
      ADD_FAILURE() << c.texto;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.texto);
    }
  }
  EXPECT_TRUE(esperas.empty());
}

TEST_F(Spotify, PermisoDeOtroClientIdNoSeEnvia) {
  ajustes.poner(json{{"spotify_client_id", OTRO_CID}, {"spotify_refresh", "RT0"}, {"spotify_refresh_cid", CID}});
  navegador_que_acepta();
  catalogo["track:Luna artist:Ana"] = id22(1);
  lista_spotify({cancion("Luna", "Ana")}, "Boda", ajustes, nullptr, {}, s);
  const auto tok = peticiones("/api/token");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].formulario()["grant_type"], "authorization_code");
  EXPECT_EQ(tok[0].cuerpo.find("RT0"), std::string::npos);
  EXPECT_EQ(ajustes.cambios(), (std::vector<json>{json{{"spotify_refresh", "RT2"}, {"spotify_refresh_cid", OTRO_CID}}}));
  EXPECT_EQ(registro().at(1), "ajustes");
  EXPECT_EQ(peticiones("/v1/search")[0].cabecera("authorization"), "Bearer AT2");
}

TEST_F(Spotify, PermisoRechazadoPideOtro) {
  al_refrescar = Respuesta{400, R"({"error": "invalid_grant", "error_description": "Refresh token revoked"})"};
  navegador_que_acepta();
  catalogo["track:Luna artist:Ana"] = id22(1);
  std::vector<std::string> mensajes;
  lista_spotify({cancion("Luna", "Ana")}, "Boda", ajustes, nullptr,
                [&](double, const std::string& m) { mensajes.push_back(m); }, s);
  const auto tok = peticiones("/api/token");
  ASSERT_EQ(tok.size(), 2u);
  EXPECT_EQ(tok[0].formulario()["grant_type"], "refresh_token");
  EXPECT_EQ(tok[1].formulario()["grant_type"], "authorization_code");
  EXPECT_EQ(ajustes.cambios(), (std::vector<json>{json{{"spotify_refresh", "RT2"}, {"spotify_refresh_cid", CID}}}));
  ASSERT_FALSE(mensajes.empty());
  EXPECT_EQ(mensajes[0], "Da permiso a Velmorante en la ventana de Spotify que se ha abierto…");
}

TEST_F(Spotify, OtrosFallosDelRefrescoPasan) {
  al_refrescar = Respuesta{503, ""};
  try {
    lista_spotify({cancion("Luna", "Ana")}, "Boda", ajustes, nullptr, {}, s);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Spotify: 503");
  }
  EXPECT_EQ(todas(), 1u);
}

TEST_F(Spotify, RefrescoSinNuevoPermisoNoGuardaNada) {
  al_refrescar = Respuesta{200, R"({"access_token": "AT1"})"};
  catalogo["track:Luna artist:Ana"] = id22(1);
  lista_spotify({cancion("Luna", "Ana")}, "Boda", ajustes, nullptr, {}, s);
  EXPECT_TRUE(ajustes.cambios().empty());
}

TEST_F(Spotify, ClientIdQueFaltaOMalFormado) {
  for (const json& cid : {json(nullptr), json(""), json("abc"), json(CID + "0"), json(5)}) {
    AjustesFalsos a(json{{"spotify_client_id", cid}, {"spotify_refresh", "RT0"}, {"spotify_refresh_cid", CID}});
    try {
      lista_spotify({cancion("Luna", "Ana")}, "Boda", a, nullptr, {}, s);
      ADD_FAILURE() << cid;
    } catch (const FaltaAjuste& e) {
      EXPECT_STREQ(e.what(), "Falta el «Client ID» de Spotify (ponlo en «Ajustes de listas»).");
    }
  }
  AjustesFalsos vacio;
  EXPECT_THROW(lista_spotify({}, "Boda", vacio, nullptr, {}, s), FaltaAjuste);
  EXPECT_EQ(todas(), 0u);
}

TEST_F(Spotify, SinCancionesTrasElPermiso) {
  for (const auto& lista : {std::vector<canciones::SongRecord>{}, std::vector<canciones::SongRecord>{cancion("Nada", "X")}}) {
    try {
      lista_spotify(lista, "Boda", ajustes, nullptr, {}, s);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No he encontrado ninguna de las canciones en Spotify.");
    }
  }
  EXPECT_EQ(peticiones("/api/token").size(), 2u);
  EXPECT_EQ(ajustes.cambios().size(), 2u);  // the permission stays saved
  EXPECT_TRUE(peticiones("/v1/me/playlists").empty());
}

// A job already cancelled asks nothing: even the permission's refresh gives
// way before it reaches the service, and nothing is saved.
TEST_F(Spotify, CancelarAntesDeLaPrimeraCancion) {
  core::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(lista_spotify({cancion("Luna", "Ana")}, "Boda", ajustes, &cancel, {}, s), Cancelado);
  EXPECT_EQ(registro(), std::vector<std::string>{});
}

TEST(SpotifyId, EnlacesDePistas) {
  const std::string id = "4uLU6hMCjMI75M1A2tKUQC";
  EXPECT_EQ(_sp_id("https://open.spotify.com/track/" + id), id);
  EXPECT_EQ(_sp_id("https://open.spotify.com/intl-es/track/" + id + "?si=1"), id);
  EXPECT_EQ(_sp_id("mira esto open.spotify.com/track/" + id + "ZZZ"), id);  // nothing after the 22 is looked at
  EXPECT_EQ(_sp_id("https://open.spotify.com/intl-ES/track/" + id), std::nullopt);
  EXPECT_EQ(_sp_id("https://open.spotify.com/album/" + id), std::nullopt);
  EXPECT_EQ(_sp_id("https://open.spotify.com/track/" + id.substr(0, 21)), std::nullopt);
  EXPECT_EQ(_sp_id("spotify:track:" + id), std::nullopt);
  EXPECT_EQ(_sp_id(""), std::nullopt);
}

// A region of any length before "track/", and texts of a megabyte, on a
// thread with an ordinary stack.
TEST(SpotifyId, RegionesYTextosLargos) {
  const std::string id = "4uLU6hMCjMI75M1A2tKUQC";
  const std::string mega(1 << 20, 'a');
  std::string sitios;
  while (sitios.size() < mega.size()) sitios += "open.spotify.com/intl-es";
  const std::vector<std::pair<std::string, std::optional<std::string>>> casos{
      {"open.spotify.com/intl-/track/" + id, std::nullopt},
      {"open.spotify.com/intl-pt-br/track/" + id, std::nullopt},
      {"open.spotify.com/intl-es/intl-de/track/" + id, std::nullopt},
      {"open.spotify.com/intl-es/album/x open.spotify.com/track/" + id, id},
      {"open.spotify.com/track/corto open.spotify.com/intl-de/track/" + id, id},
      {"https://open.spotify.com/intl-" + mega + "/track/" + id, id},
      {"https://open.spotify.com/intl-" + mega, std::nullopt},
      {"https://open.spotify.com/intl-" + mega + "/track/" + id.substr(0, 21), std::nullopt},
      {sitios, std::nullopt},
      {sitios + "/track/" + id, id},
  };
  kh_test::casos_en_un_hilo(casos, [](const std::string& t) { return _sp_id(t); });
}
