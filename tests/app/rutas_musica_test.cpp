// The tempo, mix and music routes: what they refuse, the defaults and clamps
// of their values, and what they hand to the runners (stand-ins here); the
// waveform windows come from real generated stems.
#include "app/rutas_musica.h"

#include "rutas_prueba.h"

namespace {

using namespace kh_rutas;

class RutasMusica : public ConServidor {
 protected:
  void SetUp() override {
    ConServidor::SetUp();
    guardadas = herramientas_musica();
    auto& h = herramientas_musica();
    h.tempo = [this](const core::CancelToken&, const std::vector<std::string>& paths, const std::string& cada,
                     const std::string& fps) { return anota("tempo", json{paths, cada, fps}); };
    h.mezcla = [this](const core::CancelToken&, const std::string& voces, const std::string& musica,
                      const json& estado, const std::string& modo) {
      return anota("mezcla", json{voces, musica, estado, modo});
    };
    h.musica = [this](const core::CancelToken&, const std::string& carpeta, const json& items, bool usar_boda) {
      return anota("musica", json{carpeta, items, usar_boda});
    };
    h.marcadores = [this] { return marcadores; };
    h.elegir_carpeta = [this](const std::string& titulo) {
      titulos.push_back(titulo);
      return elegida;
    };
  }
  void TearDown() override {
    herramientas_musica() = guardadas;
    ConServidor::TearDown();
  }
  HerramientasMusica guardadas;
  exporter::Markers marcadores;
  std::optional<std::string> elegida;
  std::vector<std::string> titulos;
};

TEST_F(RutasMusica, TempoKeepsThirtyExistingSongsAndSettlesSpacingAndRate) {
  json paths = json::array({tmp + "/falta.mp3", boda, 7, nullptr});
  std::vector<std::string> primeras;
  for (int i = 0; i < 35; ++i) {
    std::string p = tmp + "/suelto/c" + std::to_string(i) + ".mp3";
    std::ofstream(p) << "x";
    paths.push_back(p);
    if (i < 30) primeras.push_back(p);
  }
  const std::string muchas = json{{"paths", paths}}.dump();
  const std::string una = "\"paths\": [" + q(rec) + "]";
  const std::vector<std::string> uno = {rec};
  const std::string sin = E("Añade al menos una canción.");
  const std::vector<Caso> casos = {
      {"/api/tempo/start", "{}", 400, sin, nullptr},
      {"/api/tempo/start", "{\"paths\": [" + q(tmp + "/falta.mp3") + ", " + q(boda) + "]}", 400, sin, nullptr},
      {"/api/tempo/start", "{\"paths\": " + q(rec) + "}", 400, sin, nullptr},  // a text is no list of songs
      {"/api/tempo/start", "{\"paths\": 3}", 500, "", nullptr},
      {"/api/tempo/start", muchas, 200, "{\"ok\": true}", json{primeras, "tiempos", "25"}},
      {"/api/tempo/start", "{" + una + ", \"cada\": \"bars\", \"fps\": \"24\"}", 200, "", json{uno, "tiempos", "24"}},
      {"/api/tempo/start", "{" + una + ", \"cada\": \"compases\", \"fps\": 25}", 200, "",
       json{uno, "compases", "25"}},
      {"/api/tempo/start", "{" + una + ", \"cada\": \"compases2\", \"fps\": \"24.0\"}", 200, "",
       json{uno, "compases2", "25"}},
      {"/api/tempo/start", "{" + una + ", \"cada\": \"Compases\", \"fps\": 29.97}", 200, "",
       json{uno, "tiempos", "29.97"}},
      {"/api/tempo/start", "{" + una + ", \"fps\": \"auto\"}", 200, "", json{uno, "tiempos", "25"}},
      {"/api/tempo/start", "{" + una + ", \"fps\": 0, \"cada\": null}", 200, "", json{uno, "tiempos", "25"}},
      {"/api/tempo/start", "{" + una + ", \"fps\": \"59.94\"}", 200, "", json{uno, "tiempos", "59.94"}},
  };
  comprobar(casos, "tempo");
}

TEST_F(RutasMusica, WaveformOnlyOfProducedStemsWithItsWindowAndPointCount) {
  const std::string stem = tmp + "/salida/voces.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=f=220:d=2", "-ar", "48000", "-c:a", "pcm_s24le", stem});
  const std::string ajeno = tmp + "/suelto/ajeno.wav";
  fs::copy_file(stem, ajeno);
  const std::string borrado = tmp + "/salida/borrado.wav";
  registrar_salidas({stem, borrado});

  const std::string no_existe = E("no existe");
  for (const std::string& cuerpo : {std::string("{}"), "{\"ruta\": " + q(ajeno) + "}", "{\"ruta\": " + q(borrado) + "}",
                                    "{\"ruta\": " + q(tmp + "/salida") + "}"}) {
    SCOPED_TRACE(cuerpo);
    auto a = post("/api/mezcla/onda", cuerpo);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(json::parse(a.body), json::parse(no_existe));
  }

  struct Ventana {
    std::string extra;
    std::size_t puntos;
  };
  // Another written form of the same produced path is the same file.
  const std::string r = "\"ruta\": " + q(tmp + "/salida/./voces.wav");
  for (const auto& v : std::vector<Ventana>{{"", 1000},
                                            {", \"n\": 5", 10},
                                            {", \"n\": 100000", 4000},
                                            {", \"n\": \" 20 \"", 20},
                                            {", \"n\": 20.9", 20},
                                            {", \"n\": true, \"desde\": \"0.5\", \"hasta\": 1", 10},
                                            {", \"desde\": 5", 0},
                                            {", \"desde\": \"1_0\"", 0},
                                            {", \"desde\": 1, \"hasta\": \" 1.5e0 \", \"n\": 25", 25}}) {
    SCOPED_TRACE(v.extra);
    auto a = post("/api/mezcla/onda", "{" + r + v.extra + "}");
    ASSERT_EQ(a.status, 200) << a.body;
    json w = json::parse(a.body);
    EXPECT_DOUBLE_EQ(w["dur"].get<double>(), 2.0);
    EXPECT_EQ(w["picos"].size(), v.puntos);
    for (const auto& p : w["picos"]) EXPECT_TRUE(p.get<double>() >= 0 && p.get<double>() <= 1.0);
  }

  // Values that are no numbers, or no finite ones, are the page's to fix.
  struct Malo {
    std::string extra;
    std::string error;  // empty: any text
  };
  for (const auto& m : std::vector<Malo>{{", \"desde\": \"abc\"", "could not convert string to float: 'abc'"},
                                         {", \"desde\": null", ""},
                                         {", \"hasta\": [1]", ""},
                                         {", \"n\": \"12.5\"", "invalid literal for int() with base 10: '12.5'"},
                                         {", \"n\": null", ""},
                                         {", \"desde\": \"nan\"", ""},
                                         {", \"hasta\": \"-inf\"", ""},
                                         {", \"desde\": \"Infinity\"", ""}}) {
    SCOPED_TRACE(m.extra);
    auto a = post("/api/mezcla/onda", "{" + r + m.extra + "}");
    EXPECT_EQ(a.status, 400) << a.body;
    json e = json::parse(a.body, nullptr, false);
    ASSERT_TRUE(e.is_object() && e["error"].is_string()) << a.body;
    if (!m.error.empty()) {
      EXPECT_EQ(e["error"], m.error);
    }
  }
  EXPECT_EQ(estado_tool()["kind"], "");  // no job was started
}

TEST_F(RutasMusica, MixExportNeedsBothProducedStems) {
  const std::string voces = tmp + "/salida/v.wav", musica = tmp + "/salida/m.wav", ajena = tmp + "/suelto/m.wav";
  for (const auto& f : {voces, musica, ajena}) std::ofstream(f) << "x";
  const std::string borrada = tmp + "/salida/borrada.wav";
  registrar_salidas({voces, musica, borrada});
  const std::string sin = E("No encuentro las pistas separadas. Vuelve a separar el archivo.");
  const std::string vm = "\"voces\": " + q(voces) + ", \"musica\": " + q(musica);
  const json estado = {{"v", {{"db", -3}, {"mute", false}}}, {"m", {{"pts", {{0, -6}}}}}};
  const std::vector<Caso> casos = {
      {"/api/mezcla/exportar", "{}", 400, sin, nullptr},
      {"/api/mezcla/exportar", "{\"voces\": " + q(voces) + "}", 400, sin, nullptr},
      {"/api/mezcla/exportar", "{\"voces\": " + q(voces) + ", \"musica\": " + q(ajena) + "}", 400, sin, nullptr},
      {"/api/mezcla/exportar", "{\"voces\": " + q(borrada) + ", \"musica\": " + q(musica) + "}", 400, sin, nullptr},
      {"/api/mezcla/exportar", "{" + vm + "}", 200, "{\"ok\": true}", json{voces, musica, json::object(), "mezcla"}},
      {"/api/mezcla/exportar", "{" + vm + ", \"modo\": \"Pistas\", \"estado\": 0}", 200, "",
       json{voces, musica, json::object(), "mezcla"}},
      {"/api/mezcla/exportar", "{" + vm + ", \"modo\": \"pistas\", \"estado\": " + estado.dump() + "}", 200, "",
       json{voces, musica, estado, "pistas"}},
      // the mix tool cleans the state; the route hands it on as it came
      {"/api/mezcla/exportar", "{" + vm + ", \"estado\": [1, 2]}", 200, "",
       json{voces, musica, json::array({1, 2}), "mezcla"}},
  };
  comprobar(casos, "mezcla");
}

TEST_F(RutasMusica, MusicAnalysisNeedsSomethingToAnalyseAndRemembersTheFolder) {
  const std::string sin = E("Añade archivos, usa la boda sincronizada o elige tu carpeta de música.");
  const std::string lib = tmp + "/suelto";
  const json item = json::array({json{{"path", rec}, {"id", 1}}});
  const std::vector<Caso> antes = {
      {"/api/musica/start", "{}", 400, sin, nullptr},
      {"/api/musica/start", "{\"boda\": true}", 400, sin, nullptr},  // no wedding yet
      {"/api/musica/start", "{\"items\": [" + q(rec) + "], \"carpeta\": \"\"}", 400, sin, nullptr},
      {"/api/musica/start", "{\"carpeta\": " + q(tmp + "/falta") + ", \"items\": " + item.dump() + "}", 400,
       E("No encuentro la carpeta de música."), nullptr},
      {"/api/musica/start", "{\"carpeta\": " + q(rec) + "}", 400, E("No encuentro la carpeta de música."), nullptr},
      {"/api/musica/start", "{\"items\": 4}", 500, "", nullptr},
      {"/api/musica/start", "{\"items\": " + item.dump() + ", \"boda\": true}", 200, "{\"ok\": true}",
       json{"", item, false}},
      {"/api/musica/start", "{\"carpeta\": " + q(lib) + "}", 200, "", json{lib, json::array(), false}},
  };
  comprobar(antes, "musica");
  EXPECT_EQ(_ajustes()["carpeta_musica"], lib);

  sincronizar();
  const std::vector<Caso> despues = {
      {"/api/musica/start", "{\"boda\": 1}", 200, "", json{"", json::array(), true}},
      {"/api/musica/start", "{\"boda\": 0, \"items\": [7, " + item[0].dump() + "]}", 200, "", json{"", item, false}},
      {"/api/musica/start", "{\"boda\": false}", 400, sin, nullptr},
  };
  comprobar(despues, "musica");

  // A busy slot refuses the start, but the folder is remembered all the same.
  const std::string otra = tmp + "/salida";
  ocupar();
  auto a = post("/api/musica/start", "{\"carpeta\": " + q(otra) + "}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, OCUPADO);
  EXPECT_EQ(_ajustes()["carpeta_musica"], otra);
  for (const auto& [ruta, cuerpo] : std::vector<std::pair<std::string, std::string>>{
           {"/api/tempo/start", "{\"paths\": [" + q(rec) + "]}"},
           {"/api/musica/start", "{\"boda\": true}"}}) {
    EXPECT_EQ(post(ruta, cuerpo).body, OCUPADO) << ruta;
  }
  liberar();
}

// A page opened again while a job runs learns from the status which files
// the job works on.
TEST_F(RutasMusica, TheToolStatusNamesTheJobsFiles) {
  const std::string lib = tmp + "/suelto";
  struct Caso {
    std::string ruta, cuerpo;
    json archivos;
  };
  const std::vector<Caso> casos = {
      {"/api/tempo/start", "{\"paths\": [" + q(rec) + ", " + q(tmp + "/falta.wav") + "]}", json::array({rec})},
      {"/api/musica/start", "{\"items\": [{\"path\": " + q(rec) + "}], \"carpeta\": " + q(lib) + "}",
       json::array({rec})},
  };
  for (const auto& c : casos) {
    ASSERT_EQ(post(c.ruta, c.cuerpo).status, 200) << c.ruta;
    esperar_herramienta();
    EXPECT_EQ(estado_tool()["archivos"], c.archivos) << c.ruta;
  }
}

// The music folder is stored on the way, best-effort: a settings file that
// cannot be written stops the settings route, never the analysis.
TEST_F(RutasMusica, UnwritableSettingsStopOnlyTheSettingsRoute) {
  const std::string lib = tmp + "/suelto";
  _ajustes(json{{"idioma", "es"}});
  sin_guardar_ajustes([&] {
    comprobar({{"/api/musica/start", "{\"carpeta\": " + q(lib) + "}", 200, "{\"ok\": true}",
                json{lib, json::array(), false}},
               {"/api/ajustes/guardar", "{\"idioma\": \"en\"}", 500, E("No se han podido guardar los ajustes."),
                nullptr}},
              "musica");
  });
  EXPECT_EQ(_ajustes(), json({{"idioma", "es"}}));
}

TEST_F(RutasMusica, MusicMarkersNeedAWeddingThenAnAnalysis) {
  marcadores = {exporter::Marker{1.5, "Música · 120 BPM · La menor", "Camelot 8A · tranquila"}};
  auto a = post("/api/musica/marcadores", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json::parse(a.body), json::parse(E("Primero sincroniza una boda.")));

  sincronizar();
  auto marcas = marcadores;
  marcadores.clear();
  a = post("/api/musica/marcadores", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json::parse(a.body), json::parse(E("No hay música analizada todavía.")));
  EXPECT_EQ(post("/api/musica/marcadores", "{\"items\": 3}").status, 500);

  marcadores = marcas;
  a = post("/api/musica/marcadores", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  json v = json::parse(a.body);
  EXPECT_TRUE(v["xml_name"].get<std::string>().ends_with(" (marcadores de música).xml")) << v;
  EXPECT_TRUE(v["seq_name"].get<std::string>().ends_with(" (Velmorante, marcadores de música)")) << v;
  const std::string xml = v["xml"];
  EXPECT_TRUE(fs::is_regular_file(xml));
  EXPECT_TRUE(salidas().count(xml));
  std::ifstream in(xml);
  std::string texto((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(texto.find("120 BPM"), std::string::npos);
}

TEST_F(RutasMusica, MusicFolderChooserStoresNothing) {
  auto a = post("/api/musica/carpeta", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"carpeta\": \"\"}");
  elegida = tmp + "/suelto";
  a = post("/api/musica/carpeta", "[]");
  EXPECT_EQ(json::parse(a.body), json({{"carpeta", tmp + "/suelto"}}));
  EXPECT_EQ(titulos, std::vector<std::string>(2, "Elige la carpeta donde guardas tu música (Artlist, etc.)"));
  EXPECT_FALSE(_ajustes().contains("carpeta_musica"));
}

}  // namespace
