// The songs and playlists routes: what they refuse, the defaults and clamps of
// their values, what they store and what they hand on (seen through stand-ins
// for the runners, the key test, the browser and the file manager).
#include <cstdlib>

#include "app/ajustes.h"
#include "app/rutas_canciones.h"
#include "core/paths.h"
#include "llavero_memoria.h"
#include "music/canciones/errores.h"
#include "rutas_prueba.h"

namespace {

using namespace kh_rutas;

// A case for the fixture's comprobar, whose route is given once for all its cases.
struct Envio {
  std::string cuerpo;
  int status;
  std::string respuesta;  // the answer's body (checked when not empty)
  json args;              // what the runner was given; null: nothing started
};

class RutasCanciones : public ConServidor {
 protected:
  void SetUp() override {
    ConServidor::SetUp();
    texto_exacto = true;
    usar_almacen(AlmacenAjustes([this] { return tmp + "/datos"; }, llavero_memoria()));
    home = std::getenv("HOME") ? std::getenv("HOME") : "";
    fs::create_directories(tmp + "/casa/Desktop");
    setenv("HOME", (tmp + "/casa").c_str(), 1);
    guardadas = herramientas_canciones();
    auto& h = herramientas_canciones();
    h.canciones = [this](const core::CancelToken&, const json& items, bool boda, const std::string& modo,
                         const json& limite) { return anota("canciones", json{items, boda, modo, limite}); };
    h.lista = [this](const core::CancelToken&, const std::string& servicio) {
      return anota("lista", json{servicio});
    };
    h.piezas = [this](const json& items, bool boda) {
      std::lock_guard<std::mutex> g(m);
      piezas_dadas = json{items, boda};
      return std::pair<std::size_t, std::size_t>{n_piezas, 3};
    };
    h.probar_clave = [this](const std::string& clave) {
      {
        std::lock_guard<std::mutex> g(m);
        probadas.push_back(clave);
      }
      if (respuesta_audd == 1) throw canciones::SinClave("AudD: token");
      if (respuesta_audd == 2) throw std::runtime_error("sin red");
    };
    h.abrir = [this](const std::string& url) {
      std::lock_guard<std::mutex> g(m);
      abiertos.push_back(url);
      return true;
    };
    h.revelar = [this](const std::string& ruta) {
      if (revelar_falla) throw std::runtime_error("sin gestor de archivos");
      std::lock_guard<std::mutex> g(m);
      revelados.push_back(ruta);
    };
  }
  void TearDown() override {
    herramientas_canciones() = guardadas;
    setenv("HOME", home.c_str(), 1);
    ConServidor::TearDown();
  }
  // Runs the cases of `ruta` in turn: status, answer, and what the runner `kind` was given.
  void comprobar(const std::string& ruta, const std::vector<Envio>& casos, const std::string& kind) {
    std::vector<Caso> todos;
    for (const auto& c : casos) todos.push_back({ruta, c.cuerpo, c.status, c.respuesta, c.args});
    ConServidor::comprobar(todos, kind);
  }
  json ajustes() { return _ajustes(); }
  void canciones_en_last(const json& lista, const std::string& csv) {
    std::lock_guard<std::mutex> g(LOCK);
    LAST.lista_canciones = lista;
    LAST.lista_csv = csv;
  }

  HerramientasCanciones guardadas;
  std::string home;
  json piezas_dadas;
  std::size_t n_piezas = 100;
  int respuesta_audd = 0;  // 0: accepted, 1: refused, 2: no connection
  bool revelar_falla = false;
  std::vector<std::string> probadas, abiertos, revelados;
};

const char* const FORMA_A =
    "{\"error\": \"Eso no parece una clave de AudD. C\\u00f3piala entera desde https://dashboard.audd.io/ (el "
    "\\u00abAPI Token\\u00bb).\"}";
const char* const BUSCA = "{\"error\": \"Busca primero las canciones.\"}";
const char* const DESCONOCIDO = "{\"error\": \"Servicio desconocido.\"}";
const std::string CLAVE = "abcd-1234-efgh-5678";

}  // namespace

TEST_F(RutasCanciones, EstimateCapsByTheBudgetAndClampsIt) {
  struct Est {
    std::string cuerpo;
    std::size_t n;
    json esperado;
  };
  const std::vector<Est> casos = {
      {"{\"limite\": 50}", 100, {{"normal", 50}, {"fondo", 50}, {"sin_limite", 108}, {"limite", 50}, {"archivos", 3}}},
      {"{}", 100, {{"normal", 108}, {"fondo", 108}, {"sin_limite", 108}, {"limite", 250}, {"archivos", 3}}},
      {"{\"limite\": null}", 25, {{"normal", 27}, {"fondo", 27}, {"sin_limite", 27}, {"limite", 250}, {"archivos", 3}}},
      {"{\"limite\": 0}", 10, {{"normal", 1}, {"fondo", 1}, {"sin_limite", 10}, {"limite", 1}, {"archivos", 3}}},
      {"{\"limite\": -3}", 0, {{"normal", 0}, {"fondo", 0}, {"sin_limite", 0}, {"limite", 1}, {"archivos", 3}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cuerpo);
    n_piezas = c.n;
    auto a = post("/api/canciones/estimar", c.cuerpo);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, core::py_json_dumps(c.esperado));
  }
  // The budget's conversions.
  n_piezas = 10000;
  const std::vector<std::pair<std::string, int>> limites = {
      {"9999", 5000},  {"\"300\"", 300}, {"\" 42 \"", 42},  {"12.9", 12},     {"\"12.5\"", 250},
      {"\"abc\"", 250}, {"[5]", 250},     {"{\"a\": 1}", 250}, {"true", 1},     {"false", 1}};
  for (const auto& [v, l] : limites) {
    SCOPED_TRACE(v);
    auto a = post("/api/canciones/estimar", "{\"limite\": " + v + "}");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body)["limite"], l);
  }
  // The estimate neither stores the budget nor starts anything.
  EXPECT_EQ(ajustes().value("audd_limite", json(nullptr)), json(nullptr));
  EXPECT_TRUE(llamadas.empty());
}

TEST_F(RutasCanciones, EstimateHandsOnObjectItemsAndTheWeddingOnlyWhenThereIsOne) {
  post("/api/canciones/estimar", "{\"items\": [\"" + rec + "\", {\"path\": \"" + rec + "\", \"id\": 1}, 4], \"boda\": 1}");
  EXPECT_EQ(piezas_dadas, json({json::array({json{{"path", rec}, {"id", 1}}}), false}));
  sincronizar();
  post("/api/canciones/estimar", "{\"boda\": true}");
  EXPECT_EQ(piezas_dadas, json({json::array(), true}));
  post("/api/canciones/estimar", "{\"boda\": \"\"}");
  EXPECT_EQ(piezas_dadas, json({json::array(), false}));

  // The real sources: nothing to hear is the sources' own refusal.
  herramientas_canciones().piezas = guardadas.piezas;
  {
    std::lock_guard<std::mutex> g(LOCK);
    LAST.clear();
  }
  for (const char* cuerpo : {"{\"boda\": true}", "{\"boda\": true, \"items\": [\"/x.wav\"]}"}) {
    auto a = post("/api/canciones/estimar", cuerpo);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"error\": \"A\\u00f1ade archivos con sonido o usa la boda sincronizada.\"}");
  }
}

TEST_F(RutasCanciones, StartNeedsAKeyAndSomethingToHearAndStoresTheBudget) {
  const std::string it = "\"items\": [{\"path\": \"" + rec + "\"}]";
  const json uno = json::array({json{{"path", rec}}});
  // Without a key, even with files: the page opens the key settings.
  comprobar("/api/canciones/start",
            {{"{" + it + "}", 400,
              "{\"error\": \"Primero conecta tu cuenta de AudD (los pasos de arriba, en la pesta\\u00f1a Canciones).\", "
              "\"audd\": true}",
              nullptr}},
            "canciones");
  ASSERT_EQ(post("/api/ajustes/audd", "{\"clave\": \"" + CLAVE + "\"}").status, 200);
  comprobar("/api/canciones/start",
            {
                {"{\"items\": [\"" + rec + "\"]}", 400,
                 "{\"error\": \"A\\u00f1ade archivos o usa la boda sincronizada.\"}", nullptr},
                // boda asked for but no wedding synchronised
                {"{\"boda\": true}", 400, "", nullptr},
                {"{" + it + "}", 200, "{\"ok\": true}", json{uno, false, "normal", 250}},
                {"{" + it + ", \"modo\": \"Fondo\", \"limite\": 9999}", 200, "", json{uno, false, "normal", 5000}},
                {"{" + it + ", \"modo\": \"fondo\", \"limite\": \"40\"}", 200, "", json{uno, false, "fondo", 40}},
            },
            "canciones");
  // The last budget is the next default.
  EXPECT_EQ(ajustes()["audd_limite"], 40);
  EXPECT_EQ(json::parse(post("/api/canciones/estimar", "{}").body)["limite"], 40);

  sincronizar();
  comprobar("/api/canciones/start", {{"{\"boda\": 1, \"modo\": 3}", 200, "", json{json::array(), true, "normal", 40}}},
            "canciones");

  // Busy: refused, and the budget is stored all the same.
  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = true;
  }
  auto a = post("/api/canciones/start", "{" + it + ", \"limite\": 7}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, OCUPADO);
  EXPECT_EQ(ajustes()["audd_limite"], 7);
  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = false;
  }
}

// The budget is stored on the way, best-effort: a settings file that cannot
// be written does not stop the search.
TEST_F(RutasCanciones, UnwritableSettingsDoNotStopTheSearch) {
  ASSERT_EQ(post("/api/ajustes/audd", "{\"clave\": \"" + CLAVE + "\"}").status, 200);
  const json uno = json::array({json{{"path", rec}}});
  sin_guardar_ajustes([&] {
    comprobar("/api/canciones/start",
              {{"{\"items\": [{\"path\": \"" + rec + "\"}], \"limite\": 40}", 200, "{\"ok\": true}",
                json{uno, false, "normal", 40}}},
              "canciones");
  });
  EXPECT_FALSE(ajustes().contains("audd_limite"));
}

TEST_F(RutasCanciones, KeyTestChecksTheShapeFirstAndStoresOnlyAnAcceptedKey) {
  const std::vector<std::string> malas = {std::string(15, 'a'), std::string(81, 'a'), "abcdefgh ijklmnopq",
                                          std::string(16, '-'), "abcdefghijklmnop!", ""};
  for (const auto& k : malas) {
    SCOPED_TRACE(k);
    auto a = post("/api/canciones/probar_clave", json{{"clave", k}}.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, FORMA_A);
  }
  EXPECT_TRUE(probadas.empty());

  respuesta_audd = 1;
  auto a = post("/api/canciones/probar_clave", "{\"clave\": \"" + CLAVE + "\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json::parse(a.body)["error"],
            "AudD no acepta esa clave. Revisa que la has copiado entera, sin espacios, y que tu cuenta tiene consultas "
            "disponibles.");
  respuesta_audd = 2;
  a = post("/api/canciones/probar_clave", "{\"clave\": \"" + CLAVE + "\"}");
  EXPECT_EQ(json::parse(a.body)["error"],
            "No he podido conectar con AudD. Comprueba que tienes internet y vuelve a probar.");
  EXPECT_EQ(ajustes().value("audd_clave", json("")), "");

  respuesta_audd = 0;
  // Boundaries of the length, letters of any script, blanks around trimmed.
  for (const std::string& k : {std::string(16, 'a'), std::string(80, '9'), std::string("ñandú-ÁRBOL-1234567"),
                               std::string("  ") + CLAVE + "\t"}) {
    SCOPED_TRACE(k);
    a = post("/api/canciones/probar_clave", json{{"clave", k}}.dump());
    EXPECT_EQ(a.status, 200);
  }
  EXPECT_EQ(probadas.back(), CLAVE);
  EXPECT_EQ(a.body, "{\"ok\": true, \"audd\": \"\\u20265678\"}");
  EXPECT_EQ(ajustes()["audd_clave"], CLAVE);
  // The settings view shows it masked too, never in clear.
  auto v = post("/api/ajustes", "{}");
  EXPECT_EQ(v.body.find(CLAVE), std::string::npos);
}

TEST_F(RutasCanciones, StoringTheKeyWithoutATest) {
  auto a = post("/api/ajustes/audd", "{\"clave\": \"corta\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            "{\"error\": \"Esa clave no parece de AudD (c\\u00f3piala tal cual de https://dashboard.audd.io/).\"}");
  a = post("/api/ajustes/audd", "{\"clave\": \" " + CLAVE + " \"}");
  EXPECT_EQ(a.body, "{\"audd\": true}");
  EXPECT_EQ(ajustes()["audd_clave"], CLAVE);
  for (const char* vacio : {"{\"clave\": \"   \"}", "{}"}) {
    post("/api/ajustes/audd", "{\"clave\": \"" + CLAVE + "\"}");
    a = post("/api/ajustes/audd", vacio);
    EXPECT_EQ(a.body, "{\"audd\": false}");
    EXPECT_EQ(ajustes().value("audd_clave", json("")), "");
  }
  EXPECT_TRUE(probadas.empty());
}

TEST_F(RutasCanciones, SongMarkersNeedTheWeddingsSongs) {
  const std::string falta = "{\"error\": \"Busca primero las canciones usando la boda sincronizada.\"}";
  EXPECT_EQ(post("/api/canciones/marcadores", "{}").body, falta);
  sincronizar();
  EXPECT_EQ(post("/api/canciones/marcadores", "{}").body, falta);
  {
    std::lock_guard<std::mutex> g(LOCK);
    LAST.canciones = json::array({json{{"titulo", "Suelta"}, {"artista", "X"}, {"pos_tl", nullptr}}});
  }
  EXPECT_EQ(post("/api/canciones/marcadores", "{}").body, falta);
  {
    std::lock_guard<std::mutex> g(LOCK);
    LAST.canciones = json::array({json{{"titulo", "Suelta"}, {"artista", "X"}, {"pos_tl", nullptr}},
                                  json{{"titulo", "Vals"}, {"artista", "Strauss"}, {"pos_tl", 12.5},
                                       {"enlace", "https://lis.tn/vals"}},
                                  json{{"titulo", "Sin"}, {"artista", "Enlace"}, {"pos_tl", 30}}});
  }
  auto a = post("/api/canciones/marcadores", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  json r = json::parse(a.body);
  EXPECT_EQ(r["xml_name"], "Boda - Velmorante (canciones).xml");
  EXPECT_EQ(r["seq_name"], "Boda (Velmorante, canciones)");
  std::ifstream f(r["xml"].get<std::string>());
  std::string xml((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(xml.find("Canción: Vals – Strauss"), std::string::npos);
  EXPECT_NE(xml.find("https://lis.tn/vals"), std::string::npos);
  EXPECT_NE(xml.find("Canción: Sin – Enlace"), std::string::npos);
  EXPECT_EQ(xml.find("Suelta"), std::string::npos);
  EXPECT_TRUE(salidas().count(r["xml"].get<std::string>()));
}

TEST_F(RutasCanciones, PlaylistStartChecksServiceSongsAndSettingsInOrder) {
  const std::string cid = "0123456789abcdef0123456789ABCDEF";
  const std::string yt = "AIza" + std::string(35, 'x');
  comprobar("/api/listas/crear",
            {{"{\"servicio\": \"deezer\"}", 400, DESCONOCIDO, nullptr},
             {"{}", 400, DESCONOCIDO, nullptr},
             {"{\"servicio\": \"spotify\"}", 400, BUSCA, nullptr}},
            "lista");
  canciones_en_last(json::array({json{{"titulo", "Vals"}, {"artista", "Strauss"}}}), "");
  almacen().ajustes(json{{"youtube_clave", std::string(20, 'k')}});
  comprobar("/api/listas/crear",
            {{"{\"servicio\": \"spotify\"}", 400,
              "{\"error\": \"Primero pon el \\u00abClient ID\\u00bb de Spotify en \\u00abAjustes de listas\\u00bb.\", "
              "\"ajustes\": true}",
              nullptr},
             {"{\"servicio\": \"youtube\"}", 400,
              "{\"error\": \"Primero pon tu clave de YouTube en \\u00abAjustes de listas\\u00bb.\", \"ajustes\": true}",
              nullptr}},
            "lista");
  almacen().ajustes(json{{"youtube_clave", yt}, {"spotify_client_id", cid}});
  comprobar("/api/listas/crear",
            {{"{\"servicio\": \"spotify\"}", 200, "{\"ok\": true}", json{"spotify"}},
             {"{\"servicio\": \"youtube\"}", 200, "{\"ok\": true}", json{"youtube"}}},
            "lista");
  {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL.running = true;
  }
  EXPECT_EQ(post("/api/listas/crear", "{\"servicio\": \"youtube\"}").body, OCUPADO);
  {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL.running = false;
  }
}

TEST_F(RutasCanciones, PlaylistSettingsStoreNothingWhenOneFormIsWrong) {
  const std::string yt = "AIza" + std::string(30, '_');
  almacen().ajustes(json{{"spotify_refresh", "r"}, {"spotify_refresh_cid", "c"}, {"spotify_client_id", "viejo"}});
  auto a = post("/api/ajustes/listas",
                json{{"spotify_client_id", std::string(31, '1')}, {"youtube_clave", yt}}.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json::parse(a.body)["error"],
            "El «Client ID» de Spotify son 32 letras y números (cópialo de https://developer.spotify.com/dashboard).");
  EXPECT_EQ(ajustes().value("youtube_clave", json("")), "");
  a = post("/api/ajustes/listas", "{\"youtube_clave\": \"AIzacorta\"}");
  EXPECT_EQ(json::parse(a.body)["error"], "Esa clave no parece de Google (empieza por «AIza»).");

  a = post("/api/ajustes/listas",
           json{{"spotify_client_id", "  ABCDEF0123456789ABCDEF0123456789 "}, {"youtube_clave", yt}}.dump());
  EXPECT_EQ(a.body, "{\"ok\": true}");
  json s = ajustes();
  EXPECT_EQ(s["spotify_client_id"], "ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ(s["youtube_clave"], yt);
  EXPECT_EQ(s["spotify_refresh"], "r");  // a new Client ID leaves the permission

  // Only the permission is forgotten.
  EXPECT_EQ(post("/api/ajustes/listas", "{\"spotify_desconectar\": true}").body, "{\"ok\": true}");
  s = ajustes();
  EXPECT_EQ(s.value("spotify_refresh", json("")), "");
  EXPECT_EQ(s["spotify_refresh_cid"], "");
  EXPECT_EQ(s["youtube_clave"], yt);
  // Null or empty clears the setting.
  post("/api/ajustes/listas", "{\"spotify_client_id\": null, \"youtube_clave\": \"\"}");
  s = ajustes();
  EXPECT_EQ(s["spotify_client_id"], "");
  EXPECT_EQ(s.value("youtube_clave", json("")), "");
  // Settings view: masked.
  post("/api/ajustes/listas", json{{"youtube_clave", yt}}.dump());
  EXPECT_EQ(post("/api/ajustes", "{}").body.find(yt), std::string::npos);
}

TEST_F(RutasCanciones, ImportFileNames) {
  const std::string d = tmp + "/lista - canciones";  // only the file name changes
  fs::create_directories(d);
  const std::string escritorio = tmp + "/casa/Desktop";
  struct Nombre {
    std::string csv, esperado;
  };
  const std::vector<Nombre> casos = {
      {d + "/Boda Playa - canciones Velmorante.csv", d + "/Boda Playa - lista para importar.csv"},
      {d + "/Boda Playa - canciones Velmorante 2.csv", d + "/Boda Playa 2 - lista para importar.csv"},
      {d + "/Velmorante - canciones.csv", d + "/Velmorante - lista para importar.csv"},
      {"", escritorio + "/Velmorante - lista para importar.csv"},
      // a folder that is gone: the Desktop, same name
      {tmp + "/ya no/Boda - canciones Velmorante.csv", escritorio + "/Boda - lista para importar.csv"},
  };
  for (const auto& c : casos) EXPECT_EQ(ruta_importar(c.csv), c.esperado);
  // Without a Desktop folder: the home folder.
  fs::remove(escritorio);
  EXPECT_EQ(ruta_importar(""), tmp + "/casa/Velmorante - lista para importar.csv");
  fs::create_directories(escritorio);

  // The user's own files are never replaced; ours are.
  const std::string csv = d + "/Boda Playa - canciones Velmorante.csv";
  std::ofstream(d + "/Boda Playa - lista para importar.csv") << "mio";
  EXPECT_EQ(ruta_importar(csv), d + "/Boda Playa - lista para importar (Velmorante).csv");
  std::ofstream(d + "/Boda Playa - lista para importar (Velmorante).csv") << "mio";
  EXPECT_EQ(ruta_importar(csv), d + "/Boda Playa - lista para importar (Velmorante 2).csv");
  registrar_salidas({d + "/Boda Playa - lista para importar.csv"});
  EXPECT_EQ(ruta_importar(csv), d + "/Boda Playa - lista para importar.csv");
}

TEST_F(RutasCanciones, ImportWritesTheDistinctSongsRevealsAndOpensThePage) {
  EXPECT_EQ(post("/api/listas/importar", "{\"servicio\": \"deezer\"}").body, DESCONOCIDO);
  EXPECT_EQ(post("/api/listas/importar", "{\"servicio\": \"spotify\"}").body, BUSCA);
  const std::string csv = tmp + "/salida/Boda Playa - canciones Velmorante.csv";
  canciones_en_last(json::array({json{{"titulo", "Vals!"}, {"artista", "Strauss"}},
                                 json{{"titulo", "vals"}, {"artista", "STRAUSS"}},
                                 json{{"titulo", "Otra, canción"}, {"artista", "B"}}}),
                    csv);
  const std::string propio = tmp + "/salida/Boda Playa - lista para importar.csv";
  std::ofstream(propio) << "mio";
  auto a = post("/api/listas/importar", "{\"servicio\": \"youtube\"}");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string ruta = tmp + "/salida/Boda Playa - lista para importar (Velmorante).csv";
  EXPECT_EQ(json::parse(a.body), json({{"ruta", ruta}, {"nombre", core::basename(ruta)}, {"total", 2}}));
  std::ifstream f(ruta, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(bytes, "Track name,Artist name,Album\r\nVals!,Strauss,\r\n\"Otra, canción\",B,\r\n");
  std::ifstream g(propio);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(g)), {}), "mio");
  EXPECT_TRUE(salidas().count(ruta));
  EXPECT_EQ(revelados, std::vector<std::string>{ruta});
  EXPECT_EQ(abiertos, std::vector<std::string>{std::string(IMPORTAR_BASE) + "/es/transfer/csv-to-youtube-music"});

  // Asked again: the same file, written over. A failed reveal opens no page.
  revelar_falla = true;
  a = post("/api/listas/importar", "{\"servicio\": \"spotify\"}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body)["ruta"], ruta);
  EXPECT_EQ(abiertos.size(), 1u);
}

TEST_F(RutasCanciones, OnlyHttpsMusicLinksOpen) {
  const std::vector<std::pair<std::string, bool>> casos = {
      {"https://open.spotify.com/track/1", true},
      {"https://OPEN.SPOTIFY.COM/x", true},
      {"https://lis.tn/abc", true},
      {"https://www.youtube.com:443/watch?v=1", true},
      {"https://music.apple.com/es/album/1", true},
      {"https://www.deezer.com/track/1", true},
      {"http://open.spotify.com/x", false},
      {"HTTPS://open.spotify.com/x", false},
      {"https://open.spotify.com.evil.com/", false},
      {"https://evilspotify.com/", false},
      {"https://open.spotify.com@evil.com/", false},
      {"https://evil.com\\@open.spotify.com/", false},
      {"https://evil.com\\.spotify.com/", false},
      {"https://open.spotify.com /x", false},
      {"https://open.spotify.com/\nx", false},
      {"https://[::1]/", false},
      {"https://[open.spotify.com/", false},
      {"https://", false},
      {"", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [u, ok] : casos) {
    SCOPED_TRACE(u);
    auto a = post("/api/abrir_enlace", json{{"url", u}}.dump());
    EXPECT_EQ(a.status, ok ? 200 : 400);
    EXPECT_EQ(a.body, ok ? "{\"ok\": true}" : "{\"error\": \"Enlace no permitido.\"}");
  }
  EXPECT_EQ(post("/api/abrir_enlace", "{}").status, 400);
  EXPECT_EQ(abiertos, (std::vector<std::string>{"https://open.spotify.com/track/1", "https://OPEN.SPOTIFY.COM/x",
                                                "https://lis.tn/abc", "https://www.youtube.com:443/watch?v=1",
                                                "https://music.apple.com/es/album/1", "https://www.deezer.com/track/1"}));
}
