/*
 * Makes playlists from songs placed in LAST and checks what reaches the service, the browser, the
 * settings and the page. canciones_en_last puts the songs in place, lista runs run_lista in the
 * tool slot and waits for it, responder answers by path for both services, and abiertas keeps the
 * links handed to the browser. The mutex m guards what the server and the job share with the
 * fixture, LOCK guards LAST and TOOL, and neither is taken here while the other is held.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/herramientas_listas.h"
#include "app/solo_lectura.h"
#include "herramientas_fixture.h"
#include "llavero_memoria.h"
#include "servidor_http_falso.h"

using namespace korrelhaven;
using namespace kh_herr;

namespace {

constexpr const char* kCid = "0123456789abcdef0123456789abcdef";
constexpr const char* kClaveYt = "AIzaSyA1234567890abcdefghijklmnopqrstu";

json cancion(const std::string& titulo, const std::string& artista, const std::string& id = "") {
  json c = json::object();
  c["titulo"] = titulo;
  c["artista"] = artista;
  // A song without an id keeps the key with an empty link.
  c["spotify"] = id.empty() ? "" : "https://open.spotify.com/track/" + id;
  return c;
}

// Spotify (accounts service and Web API) and YouTube in one fake service.
class Listas : public Herramientas {
 protected:
  void SetUp() override {
    Herramientas::SetUp();
    usar_almacen(AlmacenAjustes([this] { return tmp + "/datos"; }, llavero_memoria()));
    const char* x = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may overwrite or free the text that getenv points to.
    xdg_antes = x ? std::optional<std::string>(x) : std::nullopt;
    // The YouTube cache lives under this folder, so each test starts without one and leaves the
    // user's alone.
    setenv("XDG_DATA_HOME", (tmp + "/xdg").c_str(), 1);
    guardada = listas_hooks();
    listas_hooks().servicios = [this] {
      listas::Servicios s;
      s.sp_auth = srv.base();
      s.sp_api = srv.base() + "/v1";
      s.yt_api = srv.base() + "/yt";
      // Waits cost no time in the tests.
      s.dormir = [](double) {};
      s.abrir = [this](const std::string& url) {
        std::lock_guard<std::mutex> g(m);
        // Noted before the failure below, so a browser that cannot open still counts as an
        // attempt.
        abiertas.push_back(url);
        if (navegador_roto) throw std::runtime_error("no hay navegador");
      };
      return s;
    };
  }
  void TearDown() override {
    listas_hooks() = guardada;
    // A variable that was not set is removed again, not left empty.
    if (xdg_antes) setenv("XDG_DATA_HOME", xdg_antes->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    Herramientas::TearDown();
  }

  kh_test::RespuestaHttp responder(const kh_test::PeticionHttp& p) {
    // The query string is cut off because a search carries its words there.
    const std::string ruta = p.ruta.substr(0, p.ruta.find('?'));
    // The new permission, RT2, differs from the RT1 that the tests store, so saving it can be
    // seen.
    if (ruta == "/api/token") return {200, R"({"access_token":"AT","refresh_token":"RT2"})"};
    if (ruta == "/v1/me/playlists")
      return {200, json{{"id", "PL1"}, {"external_urls", {{"spotify", enlace_lista}}}}.dump()};
    if (ruta == "/v1/playlists/PL1/items") return {201, R"({"snapshot_id":"s"})"};
    if (ruta == "/yt/search") {
      // Called without holding m, so the callback is free to take LOCK.
      if (al_buscar) al_buscar();
      std::lock_guard<std::mutex> g(m);
      // The counter gives each search its own video: vid1, vid2 and so on.
      return {200, json{{"items", {{{"id", {{"videoId", "vid" + std::to_string(++busquedas)}}}}}}}.dump()};
    }
    return {404, "{}"};
  }

  void canciones_en_last(const json& lista, const std::optional<std::string>& nombre) {
    std::lock_guard<std::mutex> g(LOCK);
    LAST.lista_canciones = lista;
    LAST.lista_nombre = nombre;
  }

  json lista(const std::string& servicio) {
    _start_tool("lista", [servicio](const core::CancelToken& c) { return run_lista(c, servicio); });
    return esperar_herramienta();
  }

  std::vector<std::string> abiertas_() {
    std::lock_guard<std::mutex> g(m);
    return abiertas;
  }

  std::string cuerpo_de(const std::string& ruta) {
    // Compares the whole path, query string included, and returns the first match.
    for (const auto& p : srv.peticiones())
      if (p.ruta == ruta) return p.cuerpo;
    return "";
  }

  std::mutex m;
  std::vector<std::string> abiertas;
  // The tests change this, enlace_lista and al_buscar between runs, while no job is using them.
  bool navegador_roto = false;
  int busquedas = 0;
  std::string enlace_lista = "https://open.spotify.com/playlist/PL1";
  std::function<void()> al_buscar;
  // Declared after the members that its handler uses, so it is destroyed before them.
  kh_test::ServidorHttpFalso srv{[this](const kh_test::PeticionHttp& p) { return responder(p); }};
  ListasHooks guardada;
  std::optional<std::string> xdg_antes;
};

}  // namespace

TEST(EnlaceWeb, SoloDireccionesHttp) {
  const std::vector<std::pair<std::string, bool>> casos = {
      {"https://open.spotify.com/playlist/PL1", true},
      {"HTTP://www.youtube.com/watch_videos?video_ids=a", true},
      {"http://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {" https://x", false},
      {"httpss://x", false},
      {"spotify:playlist:PL1", false},
      {"", false},
  };
  for (const auto& [url, ok] : casos) EXPECT_EQ(enlace_web(url), ok) << url;
}

TEST_F(Listas, SpotifyConNombrePorDefectoYPermisoNuevoGuardado) {
  // The stored permission is tied to a client id, here the same as the one in use.
  _ajustes(json{{"spotify_client_id", kCid}, {"spotify_refresh", "RT1"}, {"spotify_refresh_cid", kCid}});
  canciones_en_last(json::array({cancion("Uno", "A", "1111111111111111111111"),
                                 cancion("Dos", "B", "2222222222222222222222")}),
                    std::nullopt);
  const auto antes = salidas();
  json t = lista("spotify");
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  // A copy, since t is assigned again further down.
  const json r = t["result"];
  EXPECT_EQ(r["servicio"], "spotify");
  // LAST holds no list name, so the default one is used, and the service has to receive it as
  // well.
  EXPECT_EQ(r["nombre"], "Canciones Velmorante");
  EXPECT_EQ(r["puestas"], 2);
  EXPECT_EQ(r["url"], "https://open.spotify.com/playlist/PL1");
  EXPECT_NE(cuerpo_de("/v1/me/playlists").find("\"Canciones Velmorante\""), std::string::npos);
  EXPECT_EQ(abiertas_(), (std::vector<std::string>{"https://open.spotify.com/playlist/PL1"}));
  // The new permission is kept; nothing is produced and LAST stays as it was.
  EXPECT_EQ(_ajustes()["spotify_refresh"], "RT2");
  EXPECT_EQ(salidas(), antes);
  {
    std::lock_guard<std::mutex> g(LOCK);
    EXPECT_FALSE(LAST.lista_nombre);
    EXPECT_EQ(LAST.lista_canciones->size(), 2u);
  }

  // The list name of the last search; a link that is not a web address is
  // returned but never handed to the browser.
  canciones_en_last(json::array({cancion("Uno", "A", "1111111111111111111111")}), "Boda Ana");
  for (const std::string malo : {"file:///etc/passwd", "javascript:alert(1)", "--new-window"}) {
    enlace_lista = malo;
    t = lista("spotify");
    ASSERT_EQ(t["message"], "Hecho.") << t.dump();
    EXPECT_EQ(t["result"]["nombre"], "Boda Ana");
    EXPECT_EQ(t["result"]["url"], malo);
    // The one link is still that of the first playlist: the count does not grow with any of these.
    EXPECT_EQ(abiertas_().size(), 1u) << malo;
  }
}

// A renewed permission that cannot be stored does not undo the list made
// with it: the settings file is kept best-effort.
TEST_F(Listas, SpotifySinPoderGuardarElPermisoNuevo) {
  _ajustes(json{{"spotify_client_id", kCid}, {"spotify_refresh", "RT1"}, {"spotify_refresh_cid", kCid}});
  canciones_en_last(json::array({cancion("Uno", "A", "1111111111111111111111")}), std::nullopt);
  // The settings were stored above, while the folder could still be written.
  con_carpeta_solo_lectura(tmp + "/datos", [&] {
    json t = lista("spotify");
    EXPECT_EQ(t["message"], "Hecho.") << t.dump();
    EXPECT_EQ(t["error"], nullptr) << t.dump();
    EXPECT_EQ(t["result"]["puestas"], 1) << t.dump();
  });
}

TEST_F(Listas, YouTubeConLaCacheEnLaCarpetaDeDatos) {
  _ajustes(json{{"youtube_clave", kClaveYt}});
  canciones_en_last(json::array({cancion("Uno", "A"), cancion("Dos", "B"), cancion("uno", "a")}), "Boda Ana");
  const std::string cache = tmp + "/xdg/Korrelhaven/youtube_cache.json";
  // The folder has to be missing here, so that finding the cache later proves the run made it.
  ASSERT_FALSE(fs::exists(tmp + "/xdg"));

  json t = lista("youtube");
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  const json r = t["result"];
  EXPECT_EQ(r["servicio"], "youtube");
  // The third song differs from the first in letter case alone, so three songs give two videos.
  EXPECT_EQ(r["videos"].size(), 2u);
  EXPECT_FALSE(r.contains("nombre"));
  EXPECT_TRUE(fs::exists(cache));
  // A run for YouTube asks nothing of the Spotify paths.
  for (const auto& p : srv.peticiones()) EXPECT_EQ(p.ruta.rfind("/yt/search?", 0), 0u) << p.ruta;
  ASSERT_EQ(abiertas_().size(), 1u);
  EXPECT_EQ(abiertas_()[0], r["url"]);

  // Any other service name makes links too, from the cache now; a browser that
  // cannot open changes nothing.
  navegador_roto = true;
  const auto n = srv.peticiones().size();
  t = lista("otro");
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_TRUE(t["error"].is_null());
  EXPECT_EQ(t["result"]["videos"], r["videos"]);
  // Both songs came from the cache, so no search was sent.
  EXPECT_EQ(srv.peticiones().size(), n);
  // The failed attempt was noted too, which makes two.
  EXPECT_EQ(abiertas_().size(), 2u);
}

TEST_F(Listas, CancelarYFallosDelServicio) {
  _ajustes(json{{"youtube_clave", kClaveYt}});
  canciones_en_last(json::array({cancion("Uno", "A"), cancion("Dos", "B")}), std::nullopt);
  // Cancels from inside the first search, when the job is waiting for its answer. It takes LOCK,
  // so the job must not hold that while it asks.
  al_buscar = [] {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL.cancel->cancel();
  };
  json t = lista("youtube");
  EXPECT_EQ(t["message"], "Cancelado.") << t.dump();
  EXPECT_TRUE(t["error"].is_null());
  EXPECT_TRUE(t["result"].is_null());
  EXPECT_TRUE(abiertas_().empty());
  // Left in place, it would cancel any later run that searches.
  al_buscar = nullptr;

  // Errors of the playlist module reach the page with their own sentence.
  canciones_en_last(json::array(), std::nullopt);
  t = lista("youtube");
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  // With no songs at all the result is the same sentence as when none is found.
  EXPECT_EQ(t["error"], "No he encontrado ninguna de las canciones en YouTube.");
  // The client id is changed and no Spotify permission is stored, so the run has to end with an
  // error and a text that says why.
  _ajustes(json{{"spotify_client_id", "no"}});
  t = lista("spotify");
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  EXPECT_TRUE(t["error"].is_string() && !t["error"].get<std::string>().empty());
  // Covers the whole test: none of the three runs got as far as opening a link.
  EXPECT_TRUE(abiertas_().empty());
}
