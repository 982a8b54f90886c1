#include "app/herramientas_musica.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/herramientas_mezcla.h"
#include "app/http/handler.h"
#include "app/runner.h"
#include "audio/sonido_generado.h"
#include "core/paths.h"
#include "herramientas_fixture.h"

using namespace korrelhaven;
using namespace kh_herr;

namespace {

// Drums and a chord with a beat every `periodo` seconds, between `desde` and
// `hasta` of `total` seconds, 22050 Hz mono.
void musica(const std::string& ruta, double total, double desde, double hasta, double periodo = 0.625) {
  const std::string p = std::to_string(periodo), h = std::to_string(periodo / 2);
  const std::string e = "between(t," + std::to_string(desde) + "," + std::to_string(hasta) +
                        ")*(0.8*sin(2*PI*(50+40*exp(-30*mod(t," + p + ")))*mod(t," + p + "))*exp(-18*mod(t," + p +
                        "))+0.25*(2*random(0)-1)*exp(-90*mod(t+" + h + "," + p +
                        "))+0.08*(sin(2*PI*261.63*t)+sin(2*PI*329.63*t)+sin(2*PI*392*t)))";
  ffmpeg({"-f", "lavfi", "-i", "aevalsrc=exprs='" + e + "':s=22050:d=" + std::to_string(total), "-c:a", "pcm_s16le",
          ruta});
}

// A click on every beat of `periodo` seconds and a thump on every 4th, 44.1 kHz mono.
void clics(const std::string& ruta, double segundos, double periodo = 0.5) {
  kh_test::escribir_wav(ruta, 44100, 1, static_cast<int64_t>(segundos * 44100), [periodo](int64_t i, int) {
    const double t = static_cast<double>(i) / 44100.0;
    const auto k = static_cast<int64_t>(std::floor(t / periodo));
    const double d = t - static_cast<double>(k) * periodo;
    double v = 0.0;
    if (d < 0.03) v += 0.4 * std::sin(2 * std::numbers::pi * 1000.0 * d) * std::exp(-60.0 * d);
    if (k % 4 == 0 && d < 0.15) v += 0.5 * std::sin(2 * std::numbers::pi * 70.0 * d) * std::exp(-15.0 * d);
    return static_cast<float>(v);
  });
}

// The music job's work folders go to tmp/sys; the library cache to tmp/xdg.
class HerrMusica : public Herramientas {
 protected:
  void SetUp() override {
    Herramientas::SetUp();
    for (const char* v : {"TMPDIR", "XDG_DATA_HOME"}) {
      const char* o = std::getenv(v);
      antes.emplace_back(v, o ? std::optional<std::string>(o) : std::nullopt);
    }
    fs::create_directories(tmp + "/sys");
    setenv("TMPDIR", (tmp + "/sys").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp + "/xdg").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [v, o] : antes) {
      if (o)
        setenv(v.c_str(), o->c_str(), 1);
      else
        unsetenv(v.c_str());
    }
    Herramientas::TearDown();
  }
  bool sin_temporales() const {
    for (const auto& e : fs::directory_iterator(tmp + "/sys"))
      if (e.path().filename().string().rfind("korrelhaven_mus_", 0) == 0) return false;
    return true;
  }
  json musica_de(const std::string& carpeta, const json& items, bool usar_boda) {
    _start_tool("musica", [=](const core::CancelToken& c) { return run_musica(c, carpeta, items, usar_boda); });
    return esperar_herramienta();
  }
  static std::optional<json> musica_guardada() {
    std::lock_guard<std::mutex> g(LOCK);
    return LAST.musica;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> antes;
};

}  // namespace

// ---------------------------------------------------------------- mix export

TEST_F(Herramientas, MezclaJuntoALaPistaDeVoces) {
  const std::string sep = tmp + "/suelto/Velmorante - voces y música";
  fs::create_directories(sep);
  const std::string v = sep + "/s - voces Velmorante.wav", m = sep + "/s - música Velmorante.wav";
  kh_test::escribir_wav(v, 44100, 2, 44100, [](int64_t i, int) { return 0.3f * std::sin(0.05f * i); });
  kh_test::escribir_wav(m, 44100, 2, 44100, [](int64_t i, int) { return 0.2f * std::sin(0.01f * i); });

  // The page chose another folder: the files still land beside the voice stem.
  fs::create_directories(tmp + "/otra");
  _REQ.destino = tmp + "/otra";
  _start_tool("mezcla", [=](const core::CancelToken& c) {
    return run_mezcla(c, v, m, json{{"v", {{"db", -3.0}}}}, "pistas");
  });
  _REQ.destino.clear();
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  const json& r = t["result"];
  EXPECT_EQ(r["archivos"],
            (json{sep + "/s - voces ajustadas Velmorante.wav", sep + "/s - música ajustada Velmorante.wav"}));
  EXPECT_EQ(r["modo"], "pistas");
  EXPECT_EQ(salidas(), (std::set<std::string>{r["archivos"][0], r["archivos"][1]}));
  EXPECT_TRUE(fs::is_empty(tmp + "/otra"));

  // Called directly: the export's own progress, with no file name in front.
  json m1 = run_mezcla(core::CancelToken(), v, m, json::object(), "mezcla");
  EXPECT_EQ(m1["nombres"], (json{"s - mezcla Velmorante.wav"}));
  EXPECT_EQ(estado_tool()["message"].get<std::string>().rfind("Guardando la mezcla", 0), 0u) << estado_tool().dump();
  // Again from the same stems: a new numbered file; both stay recorded.
  json m2 = run_mezcla(core::CancelToken(), v, m, json::object(), "mezcla");
  EXPECT_EQ(m2["nombres"], (json{"s - mezcla Velmorante 2.wav"}));
  EXPECT_EQ(salidas().size(), 4u);

  // Stems that do not match: the export's sentence, nothing recorded.
  const std::string m22 = sep + "/otra - música Velmorante.wav";
  kh_test::escribir_wav(m22, 22050, 2, 22050, [](int64_t, int) { return 0.0f; });
  _start_tool("mezcla", [=](const core::CancelToken& c) { return run_mezcla(c, v, m22, json::object(), "mezcla"); });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  EXPECT_EQ(t["error"], "las dos pistas no son compatibles");
  _start_tool("mezcla", [=](const core::CancelToken& c) {
    c.cancel();
    return run_mezcla(c, v, m, json::object(), "mezcla");
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Cancelado.");
  EXPECT_EQ(salidas().size(), 4u);
}

// ---------------------------------------------------------------- tempo markers

TEST_F(Herramientas, TempoCadaCancionJuntoASiMisma) {
  fs::create_directories(tmp + "/otra");
  const std::string a = tmp + "/suelto/a.wav", b = tmp + "/otra/b.wav";
  clics(a, 6.0);
  clics(b, 6.0, 0.4);
  _start_tool("tempo", [=](const core::CancelToken& c) { return run_tempo(c, {a, b, a}, "compases", "25"); });
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  const json& cs = t["result"]["canciones"];
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(t["result"].size(), 1u);
  EXPECT_EQ(cs[0]["xml"], tmp + "/suelto/a - tempo Velmorante.xml");
  EXPECT_EQ(cs[1]["xml"], tmp + "/otra/b - tempo Velmorante.xml");
  EXPECT_EQ(cs[2]["xml"], tmp + "/suelto/a - tempo Velmorante 2.xml");  // the same song again
  std::set<std::string> esperadas;
  for (const auto& c : cs)
    for (const char* k : {"xml", "fcpxml", "claqueta"}) {
      ASSERT_TRUE(c[k].is_string()) << k;
      EXPECT_TRUE(fs::exists(c[k].get<std::string>()));
      esperadas.insert(c[k].get<std::string>());
    }
  EXPECT_EQ(esperadas.size(), 9u);
  EXPECT_EQ(salidas(), esperadas);
  EXPECT_FALSE(fs::exists(tmp + "/suelto/Velmorante - tempo"));

  // Called directly, one song: its name before the tool's own message.
  run_tempo(core::CancelToken(), {b}, "tiempos", "25");
  EXPECT_EQ(estado_tool()["message"], "b.wav · Hecho");
  EXPECT_EQ(estado_tool()["progress"], 1.0);
}

TEST_F(Herramientas, TempoQueFallaOSeCancela) {
  const std::string a = tmp + "/suelto/a.wav", b = tmp + "/suelto/b.wav", cinco = tmp + "/suelto/e.wav";
  const std::string mudo = tmp + "/suelto/mudo.mp4";
  clics(a, 5.0);
  clics(b, 5.0);
  clics(cinco, 5.0);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "mpeg4", mudo});

  // The third of four has no sound: the failure names it, the first two stay
  // recorded and are the result, the fourth is not touched.
  _start_tool("tempo", [=](const core::CancelToken& c) { return run_tempo(c, {a, b, mudo, cinco}, "tiempos", "25"); });
  json t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  EXPECT_EQ(t["error"], "mudo.mp4: ese archivo no tiene sonido");
  EXPECT_EQ(salidas().size(), 6u);
  EXPECT_TRUE(salidas().count(tmp + "/suelto/b - tempo Velmorante.xml"));
  EXPECT_FALSE(fs::exists(tmp + "/suelto/e - tempo Velmorante.xml"));
  ASSERT_TRUE(t["result"].is_object()) << t.dump();
  const json& cs = t["result"]["canciones"];
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0]["xml"], tmp + "/suelto/a - tempo Velmorante.xml");
  EXPECT_EQ(cs[1]["xml"], tmp + "/suelto/b - tempo Velmorante.xml");
  for (const auto& c : cs)
    for (const char* k : {"xml", "fcpxml", "claqueta"}) EXPECT_TRUE(salidas().count(c[k].get<std::string>())) << k;

  _start_tool("tempo", [=](const core::CancelToken& c) {
    c.cancel();
    return run_tempo(c, {cinco}, "tiempos", "25");
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Cancelado.");
  EXPECT_EQ(t["progress"], 0.0);
  EXPECT_EQ(salidas().size(), 6u);
}

// A silent song among others: no clear beat is a finding about that song,
// said beside it; the job ends well and the songs around it are marked.
TEST_F(Herramientas, TempoDeUnaCancionEnSilencio) {
  const std::string a = tmp + "/suelto/a.wav", silencio = tmp + "/suelto/silencio.wav", b = tmp + "/suelto/b.wav";
  clics(a, 5.0);
  kh_test::escribir_wav(silencio, 44100, 1, 5 * 44100, [](int64_t, int) { return 0.0f; });
  clics(b, 5.0);
  _start_tool("tempo", [=](const core::CancelToken& c) { return run_tempo(c, {a, silencio, b}, "tiempos", "25"); });
  json t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_TRUE(t["error"].is_null()) << t.dump();
  const json& cs = t["result"]["canciones"];
  ASSERT_EQ(cs.size(), 3u) << t.dump();
  EXPECT_EQ(cs[0]["xml"], tmp + "/suelto/a - tempo Velmorante.xml");
  EXPECT_EQ(cs[1]["nombre"], "silencio.wav");
  EXPECT_EQ(cs[1]["xml"], "");
  EXPECT_EQ(cs[1]["marcadores"], 0);
  EXPECT_EQ(cs[1]["avisos"], json::array({"No he encontrado un ritmo claro en esta canción: no tiene marcadores."}));
  EXPECT_EQ(cs[2]["xml"], tmp + "/suelto/b - tempo Velmorante.xml");
  EXPECT_FALSE(fs::exists(tmp + "/suelto/silencio - tempo Velmorante.xml"));
  EXPECT_EQ(salidas().size(), 6u);
}

// ---------------------------------------------------------------- music analysis

TEST(RepartoMusica, PartesDeLaBarra) {
  // Wedding, two loose files and a library: 0-0.2, 0.2-0.4, 0.4-0.6, 0.6-1.0.
  const RepartoMusica r{3, true};
  EXPECT_DOUBLE_EQ(r.fuente(0, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(r.fuente(0, 1.0), 0.2);
  EXPECT_DOUBLE_EQ(r.fuente(1, 0.0), 0.2);
  EXPECT_DOUBLE_EQ(r.fuente(1, 1.0), 0.4);
  EXPECT_DOUBLE_EQ(r.fuente(2, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(r.fuente(2, 1.0), 0.6);
  EXPECT_DOUBLE_EQ(r.de_biblioteca(0.0), 0.6);
  EXPECT_DOUBLE_EQ(r.de_biblioteca(0.5), 0.8);
  EXPECT_DOUBLE_EQ(r.de_biblioteca(1.0), 1.0);
  // Without a library the sources fill the bar; only a library starts at 0.6.
  EXPECT_DOUBLE_EQ((RepartoMusica{2, false}).fuente(1, 0.0), 0.5);
  EXPECT_DOUBLE_EQ((RepartoMusica{1, false}).fuente(0, 0.75), 0.75);
  EXPECT_DOUBLE_EQ((RepartoMusica{0, true}).de_biblioteca(0.0), 0.6);
}

TEST_F(HerrMusica, BodaArchivoYBiblioteca) {
  // The recorder of the wedding holds 26 s of music; the camera and the
  // corrected copy cannot be read.
  musica(rec, 30, 2, 28);
  const std::string suelto = tmp + "/suelto/m.wav";
  musica(suelto, 30, 1, 29);
  const std::string lib = tmp + "/lib";
  fs::create_directories(lib);
  musica(lib + "/a.wav", 12, 0, 12, 0.5);
  musica(lib + "/b.wav", 12, 0, 12, 0.75);
  musica(lib + "/c.wav", 12, 0, 12, 0.44);
  for (int i = 0; i < 25; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "z%02d.mp3", i);
    std::ofstream(lib + "/" + n) << "no es música";
  }
  sincronizar();

  json t = musica_de(lib, json::array({{{"path", suelto}}}), true);
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_TRUE(sin_temporales());
  const json& r = t["result"];
  EXPECT_EQ(r["boda"], true);
  EXPECT_EQ(r["lista"], json::array());
  const json& bib = r["biblioteca"];
  EXPECT_EQ(bib["carpeta"], lib);
  EXPECT_EQ(bib["canciones"], 3);
  ASSERT_EQ(bib["malos"].size(), 20u);
  EXPECT_EQ(bib["malos"][0], "z00.mp3");
  EXPECT_EQ(bib["malos"][19], "z19.mp3");

  const json& tramos = r["tramos"];
  ASSERT_EQ(tramos.size(), 2u) << tramos.dump();
  EXPECT_EQ(tramos[0]["en"], "boda");
  EXPECT_EQ(tramos[0]["clip"], "r.wav");
  EXPECT_EQ(tramos[1]["en"], "archivo");
  EXPECT_EQ(tramos[1]["clip"], "m.wav");
  for (const auto& s : tramos) {
    EXPECT_FALSE(s.contains("golpes_tl"));
    EXPECT_EQ(s["sugerencias"].size(), 3u);  // fewer songs than six: all of them
  }
  // The wedding's sections are kept with their beats for the markers.
  auto g = musica_guardada();
  ASSERT_TRUE(g && g->size() == 1u);
  EXPECT_EQ((*g)[0]["en"], "boda");
  EXPECT_EQ((*g)[0]["ini"], tramos[0]["ini"]);
  ASSERT_GE((*g)[0]["golpes_tl"].size(), 9u);
  exporter::Markers mk = marcadores_musica();
  ASSERT_GE(mk.size(), 3u);
  EXPECT_EQ(mk[0].seconds, tramos[0]["ini"].get<double>());
  EXPECT_EQ(mk[0].name.rfind("Música · ", 0), 0u);
  EXPECT_EQ(mk[1].name, "Compás 1");
  EXPECT_EQ(mk[1].seconds, (*g)[0]["golpes_tl"][0].get<double>());

  // Only the library (its analyses now from the cache): no sections, the songs by tempo.
  t = musica_de(lib, json::array(), false);
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  const json& r2 = t["result"];
  EXPECT_EQ(r2["tramos"], json::array());
  EXPECT_EQ(r2["boda"], false);
  ASSERT_EQ(r2["lista"].size(), 3u);
  std::set<std::string> nombres;
  for (std::size_t i = 0; i < 3; ++i) {
    const json& f = r2["lista"][i];
    nombres.insert(f["nombre"].get<std::string>());
    for (const char* k : {"bpm", "tonalidad", "camelot", "caracter"}) EXPECT_TRUE(f.contains(k)) << k;
    if (i) {
      EXPECT_LE(r2["lista"][i - 1]["bpm"].get<double>(), f["bpm"].get<double>());
    }
  }
  EXPECT_EQ(nombres, (std::set<std::string>{"a.wav", "b.wav", "c.wav"}));
  EXPECT_EQ(musica_guardada(), g);  // no wedding: the kept sections stay
  EXPECT_TRUE(sin_temporales());

  // A loose file without a library: no suggestions, an empty library record.
  t = musica_de("", json::array({{{"path", suelto}}}), false);
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  ASSERT_EQ(t["result"]["tramos"].size(), 1u);
  EXPECT_EQ(t["result"]["tramos"][0]["en"], "archivo");
  EXPECT_EQ(t["result"]["tramos"][0]["sugerencias"], json::array());
  EXPECT_EQ(t["result"]["biblioteca"], (json{{"carpeta", ""}, {"canciones", 0}, {"malos", json::array()}}));
  EXPECT_EQ(musica_guardada(), g);
}

TEST_F(HerrMusica, BodaSinMusicaYNadaQueHacer) {
  // Nothing asked: a work folder made and removed, no progress, empty answers.
  json r = run_musica(core::CancelToken(), "", json::array(), false);
  EXPECT_EQ(r, (json{{"tramos", json::array()},
                     {"boda", false},
                     {"lista", json::array()},
                     {"malos", json::array()},
                     {"biblioteca", {{"carpeta", ""}, {"canciones", 0}, {"malos", json::array()}}}}));
  EXPECT_EQ(estado_tool()["progress"], 0.0);
  EXPECT_TRUE(sin_temporales());

  // The wedding is asked for but none was synchronised: no wedding.
  EXPECT_EQ(run_musica(core::CancelToken(), "", json::array(), true)["boda"], false);

  // A wedding whose files hold no music.
  sincronizar();
  json t = musica_de("", json::array(), true);
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["result"]["boda"], true);
  EXPECT_EQ(t["result"]["tramos"], json::array());
  EXPECT_EQ(musica_guardada(), json::array());
  EXPECT_TRUE(marcadores_musica().empty());

  // Items of which nothing is usable end the job before any analysis.
  t = musica_de("", json::array({{{"path", tmp + "/falta.wav"}}}), true);
  EXPECT_EQ(t["error"], "Añade al menos un archivo.");
  EXPECT_TRUE(sin_temporales());
}

// Chosen files that cannot be read are named, as the library's are; when
// nothing at all could be read the job fails naming them.
TEST_F(HerrMusica, ArchivosElegidosQueNoSePuedenLeer) {
  const std::string d = tmp + "/sueltos";
  fs::create_directories(d);
  std::ofstream(d + "/vacio.m4a").flush();
  std::ofstream(d + "/vacio.mp3").flush();
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=5", "-c:a", "aac", d + "/entera.m4a"});
  fs::copy_file(d + "/entera.m4a", d + "/cortado.m4a");
  fs::resize_file(d + "/cortado.m4a", fs::file_size(d + "/entera.m4a") / 2);
  json items = json::array();
  for (const char* n : {"vacio.m4a", "cortado.m4a", "vacio.mp3"}) items.push_back({{"path", d + "/" + n}});

  json t = musica_de("", items, false);
  EXPECT_EQ(t["message"], "Algo ha fallado.") << t.dump();
  EXPECT_EQ(t["error"], "No se ha podido leer ninguno de los archivos: vacio.m4a, cortado.m4a, vacio.mp3.");
  EXPECT_TRUE(sin_temporales());

  // Beside one that can be read (it holds no music), they are listed.
  kh_test::escribir_wav(d + "/tono.wav", 22050, 1, 5 * 22050, [](int64_t i, int) {
    return 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 22050.0));
  });
  items.push_back({{"path", d + "/tono.wav"}});
  t = musica_de("", items, false);
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["result"]["tramos"], json::array());
  EXPECT_EQ(t["result"]["malos"], (json::array({"vacio.m4a", "cortado.m4a", "vacio.mp3"})));
  EXPECT_EQ(t["result"]["biblioteca"]["malos"], json::array());
  EXPECT_TRUE(sin_temporales());
}

TEST_F(HerrMusica, CanceladaEnLaBiblioteca) {
  musica(rec, 30, 2, 28);
  const std::string lib = tmp + "/lib";
  fs::create_directories(lib);
  musica(lib + "/a.wav", 60, 0, 60, 0.5);  // long enough to be seen being analysed
  musica(lib + "/b.wav", 12, 0, 12, 0.75);
  sincronizar();

  std::atomic<bool> visto{false};
  std::thread vigia([&] {
    esperar([&] {
      std::lock_guard<std::mutex> g(LOCK);
      if (TOOL.message.rfind("Analizando tu música", 0) == 0 && TOOL.cancel) {
        TOOL.cancel->cancel();
        visto = true;
      }
      return visto.load() || (!TOOL.running && TOOL.kind == "musica" && TOOL.message != "Empezando…");
    });
  });
  json t = musica_de(lib, json::array(), true);
  vigia.join();
  ASSERT_TRUE(visto.load());
  EXPECT_EQ(t["message"], "Cancelado.");
  EXPECT_EQ(t["progress"], 0.0);
  EXPECT_TRUE(sin_temporales());
  // The wedding's sections found before the cancel are kept.
  auto g = musica_guardada();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 1u);
}

TEST_F(Herramientas, MarcadoresDeMusica) {
  EXPECT_TRUE(marcadores_musica().empty());  // no wedding
  sincronizar();
  EXPECT_TRUE(marcadores_musica().empty());  // not analysed

  json golpes = json::array();
  for (int i = 0; i < 9; ++i) golpes.push_back(813.0 + 0.47 * i);
  json sec = {{"ini", 812.4},
              {"fin", 900.0},
              {"golpes_tl", golpes},
              {"bpm", 127.6},
              {"tonalidad", {{"nombre", "La menor"}, {"camelot", "8A"}}},
              {"caracter", "animada"},
              {"en", "boda"}};
  json sin_golpes = {{"ini", 10.0},
                     {"bpm", 92.5},
                     {"tonalidad", {{"nombre", "Do mayor"}, {"camelot", "8B"}}},
                     {"caracter", "tranquila"}};
  {
    std::lock_guard<std::mutex> g(LOCK);
    LAST.musica = json::array({sec, sin_golpes});
  }
  exporter::Markers m = marcadores_musica();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].seconds, 812.4);
  EXPECT_EQ(m[0].name, "Música · 128 BPM · La menor");
  EXPECT_EQ(m[0].comment, "Camelot 8A · animada");
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(m[1 + b].seconds, golpes[4 * b].get<double>());
    EXPECT_EQ(m[1 + b].name, "Compás " + std::to_string(b + 1));
    EXPECT_EQ(m[1 + b].comment, "");
  }
  // Not sorted across sections; a section without beats gives only its own
  // marker, and 92.5 is written as Python's "%.0f" writes it.
  EXPECT_EQ(m[4].seconds, 10.0);
  EXPECT_EQ(m[4].name, "Música · 92 BPM · Do mayor");
}

TEST_F(HerrMusica, OtraBodaSincronizadaMientrasTanto) {
  musica(rec, 30, 2, 28);
  sincronizar();
  // Another synchronisation finishes while the wedding is being listened to.
  std::atomic<bool> cambiada{false};
  std::thread vigia([&] {
    esperar([&] {
      std::lock_guard<std::mutex> g(LOCK);
      if (TOOL.message.rfind("Buscando música en", 0) == 0) {
        LAST.job = std::make_shared<int>(0);  // stands for the new wedding's job
        cambiada = true;
      }
      return cambiada.load() || (!TOOL.running && TOOL.kind == "musica" && TOOL.message != "Empezando…");
    });
  });
  json t = musica_de("", json::array(), true);
  vigia.join();
  ASSERT_TRUE(cambiada.load());
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["result"]["tramos"].size(), 1u);
  // The sections belong to the wedding that was heard, not to the new one.
  EXPECT_FALSE(musica_guardada());
}
