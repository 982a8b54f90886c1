#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "app/separar.h"
#include "audio/mejoras/cancelado.h"
#include "audio/separacion/disponibilidad.h"
#include "audio/sonido_generado.h"
#include "carpeta_temporal.h"
#include "update/modulo_ia.h"
#include "herramientas_fixture.h"

using namespace korrelhaven;
using namespace kh_herr;

namespace {

// A separation that writes two small stems and remembers how it was called.
struct Falsa {
  std::mutex m;
  std::vector<std::string> fuentes;
  std::vector<bool> solo_habla;
  std::vector<std::set<std::string>> originales;
  std::vector<double> progreso_visto;
  std::string falla_con;  // a source whose separation fails

  Separador entrada() {
    Separador s = separador_por_defecto();
    s.disponible = [] { return true; };
    s.separar = [this](const std::string& src, const std::string& carpeta, const std::set<std::string>& orig,
                       const mejoras::Progreso& prog, const core::CancelToken* cancel, bool sh) -> json {
      if (cancel && cancel->cancelled()) throw mejoras::Cancelado();
      {
        std::lock_guard<std::mutex> g(m);
        fuentes.push_back(src);
        solo_habla.push_back(sh);
        originales.push_back(orig);
      }
      prog(0.5, "Separando…");
      {
        std::lock_guard<std::mutex> g(m);
        progreso_visto.push_back(estado_tool()["progress"].get<double>());
      }
      if (src == falla_con) throw std::runtime_error("no hay espacio en el disco (hacen falta 1,0 GB libres)");
      fs::create_directories(carpeta);
      std::string stem = core::splitext(core::basename(src)).first;
      std::string v = carpeta + "/" + stem + " - voces Velmorante.wav";
      std::string mu = carpeta + "/" + stem + " - música Velmorante.wav";
      std::ofstream(v) << "v";
      std::ofstream(mu) << "m";
      return json{{"origen", src}, {"voces", v}, {"musica", mu}, {"rate", 44100}, {"canales", 1}};
    };
    return s;
  }
};

class Separar : public Herramientas {
 protected:
  void SetUp() override {
    Herramientas::SetUp();
    usar_separador(falsa.entrada());
  }
  void TearDown() override {
    usar_separador(std::nullopt);
    Herramientas::TearDown();
  }
  Falsa falsa;
};

}  // namespace

TEST_F(Separar, GrabadoraDeLaBodaSeDivideEnLaVariante) {
  sincronizar();
  std::ofstream(tmp + "/suelto/s.wav") << "x";
  json items = json::array({{{"path", rec}, {"id", 1}}, {{"path", cam}, {"id", 0}}, {{"path", tmp + "/suelto/s.wav"}}});
  _start_tool("separar", [items](const core::CancelToken& c) { return run_separar(c, items, true); });
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  const json& r = t["result"];
  ASSERT_EQ(r["separados"].size(), 3u);
  std::string carpeta = tmp + "/salida/Boda - voces y música Velmorante";
  EXPECT_EQ(r["separados"][0]["voces"], carpeta + "/r - voces Velmorante.wav");
  EXPECT_EQ(r["separados"][1]["voces"], carpeta + "/cam - voces Velmorante.wav");
  EXPECT_EQ(r["separados"][2]["musica"], tmp + "/suelto/Velmorante - voces y música/s - música Velmorante.wav");
  EXPECT_EQ(r["seq_name"], "Boda (Velmorante, voces y música)");
  EXPECT_EQ(r["xml_name"], "Boda - Velmorante (voces y música).xml");
  EXPECT_EQ(r["fcpxml_name"], "Boda - Velmorante (voces y música).fcpxml");
  // Every stem is a produced file, so the mix editor accepts it.
  for (const auto& s : r["separados"]) {
    EXPECT_TRUE(salidas().count(s["voces"]));
    EXPECT_TRUE(salidas().count(s["musica"]));
  }
  EXPECT_EQ(falsa.solo_habla, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(falsa.originales[0], (std::set<std::string>{cam, rec, copia, boda + "/r2.wav", tmp + "/suelto/s.wav"}));
  ASSERT_EQ(falsa.progreso_visto.size(), 3u);
  EXPECT_NEAR(falsa.progreso_visto[2], 2.5 / 3, 1e-12);

  // The recorder became two clips on tracks of their own; the camera stays whole.
  std::string x = core::read_file(r["xml"].get<std::string>());
  EXPECT_NE(x.find("r - voces Velmorante.wav"), std::string::npos);
  EXPECT_NE(x.find("r - música Velmorante.wav"), std::string::npos);
  EXPECT_EQ(x.find(">r.wav<"), std::string::npos);
  EXPECT_EQ(x.find("cam - voces Velmorante.wav"), std::string::npos);
  EXPECT_NE(x.find("cam.mp4"), std::string::npos);
}

TEST_F(Separar, SinVarianteFalloYCancelacion) {
  sincronizar();
  _start_tool("separar", [this](const core::CancelToken& c) {
    return run_separar(c, json::array({{{"path", rec}, {"id", 1}}}), false, false);
  });
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["result"].size(), 1u);
  EXPECT_EQ(falsa.solo_habla, (std::vector<bool>{false}));
  EXPECT_FALSE(fs::exists(tmp + "/salida/Boda - Velmorante (voces y música).xml"));

  // A later file fails: the failure names it, and the earlier stems stay
  // produced files and are the result.
  std::ofstream(tmp + "/suelto/s.wav") << "x";
  falsa.falla_con = tmp + "/suelto/s.wav";
  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.outputs.clear();
  }
  _start_tool("separar", [this](const core::CancelToken& c) {
    return run_separar(c, json::array({{{"path", copia}, {"id", 2}}, {{"path", tmp + "/suelto/s.wav"}}}), true);
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  EXPECT_EQ(t["error"], "s.wav: no hay espacio en el disco (hacen falta 1,0 GB libres)");
  std::string c = tmp + "/salida/Boda - voces y música Velmorante/r2 - corregido";
  EXPECT_EQ(salidas(), (std::set<std::string>{c + " - voces Velmorante.wav", c + " - música Velmorante.wav"}));
  ASSERT_EQ(t["result"]["separados"].size(), 1u) << t.dump();
  EXPECT_EQ(t["result"]["separados"][0]["voces"], c + " - voces Velmorante.wav");
  EXPECT_FALSE(t["result"].contains("xml"));

  _start_tool("separar", [this](const core::CancelToken& tok) {
    tok.cancel();
    return run_separar(tok, json::array({{{"path", rec}, {"id", 1}}}), true);
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Cancelado.");
  EXPECT_EQ(t["progress"], 0.0);
  EXPECT_EQ(salidas().size(), 2u);
}

// The default entry reaches the AI code: without the runtime or the module
// nothing is available and a separation fails when the model is loaded,
// leaving nothing; with the module installed the job goes to its helper with
// 60-s chunks and 2 s of overlap.
TEST(SeparacionPorDefecto, LlegaAlCodigoDeIA) {
  const std::string d = core::make_temp_dir("kh_sep_defecto_");
  ia_modulo::configuracion().dir_datos = [d] { return d; };
  separacion::olvidar_disponibilidad();
  const Separador s = separador_por_defecto();

  _comprobar_separacion();
  EXPECT_EQ(SEPARACION.ok(), std::optional<bool>(false));
  const std::string src = d + "/toma.wav";
  kh_test::escribir_wav(src, 44100, 1, 4410, [](int64_t i, int) { return 0.001f * static_cast<float>(i % 100); });
  try {
    s.separar(src, d + "/salida", {}, {}, nullptr, true);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "la biblioteca de IA no está disponible en este programa");
  }
  EXPECT_TRUE(kh_test::contenido(d + "/salida").empty());

  const std::string base = d + "/modulo_ia/actual";
  fs::create_directories(base + "/codigo");
  std::ofstream(base + "/modulo.json") << R"({"version": 1, "plataforma": "mac_x86_64"})";
  const std::string py = ia_modulo::interprete_de(base);
  fs::create_directories(core::dirname(py));
  std::ofstream(py) << "#!/bin/sh\n"
                       "[ \"$1\" = -u ] || exit 0\n"
                       "printf '%s' \"$5\" > \"" + d + "/args.txt\"\n"
                       "printf 'R {\"voces\": \"v.wav\"}\\n'\n";
  fs::permissions(py, fs::perms::owner_all);
  separacion::olvidar_disponibilidad();
  _comprobar_separacion();
  EXPECT_EQ(SEPARACION.ok(), std::optional<bool>(true));
  EXPECT_EQ(s.separar(src, d + "/salida", {d + "/otra.wav"}, {}, nullptr, true), (json{{"voces", "v.wav"}}));
  // The helper writes into a work folder of ours inside the output folder.
  const std::string args = core::read_file(d + "/args.txt");
  const std::string trabajo = d + "/salida/.korrelhaven_tmp/korrelhaven_";
  const auto en = args.find(trabajo);
  EXPECT_NE(en, std::string::npos) << args;
  if (en != std::string::npos) {
    EXPECT_EQ(args.substr(0, en) + args.substr(en + trabajo.size() + 6),
              R"({"_fn": "separar", "src": ")" + src + R"(", "carpeta": ")" + R"(", "originales": [")" + d +
                  R"(/otra.wav", ")" + src + R"("], "trozo_s": 60.0, "solape_s": 2.0, "solo_habla": true})");
  }

  separacion::olvidar_disponibilidad();
  ia_modulo::configuracion() = {};
  SEPARACION.set(std::nullopt);
  core::remove_tree(d);
}

namespace {

// A rating that waits until the test lets it go, counting its calls per file.
class Valorar : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = core::make_temp_dir("kh_valora_");
    {
      std::lock_guard<std::mutex> g(VALORA_LOCK);
      VALORA.res.clear();
      VALORA.cola.clear();
    }
    Separador s = separador_por_defecto();
    s.disponible = [] { return true; };
    s.valorar = [this](const std::string& p) -> json {
      std::unique_lock<std::mutex> g(m);
      ++llamadas[p];
      cv.wait(g, [this] { return suelto; });
      if (core::basename(p) == "roto.wav") throw std::runtime_error("no se pudo leer");
      return json{{"nota", "buena"}, {"avisos", json::array({"x"})}, {"trozos", json::array()}, {"voz_pct", 40}};
    };
    usar_separador(s);
  }
  void TearDown() override {
    soltar();
    esperar_trabajador();
    usar_separador(std::nullopt);
    core::remove_tree(tmp);
  }
  void soltar() {
    std::lock_guard<std::mutex> g(m);
    suelto = true;
    cv.notify_all();
  }
  void esperar_trabajador() {
    EXPECT_TRUE(esperar([] {
      std::lock_guard<std::mutex> g(VALORA_LOCK);
      return !VALORA.hilo;
    }));
  }
  int total_llamadas() {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (const auto& [k, v] : llamadas) n += v;
    return n;
  }
  std::string tmp;
  std::mutex m;
  std::condition_variable cv;
  bool suelto = false;
  std::map<std::string, int> llamadas;
};

}  // namespace

TEST_F(Valorar, UnaValoracionPorFirmaConUnSoloTrabajador) {
  EXPECT_EQ(valorar({}), json::object());
  {
    std::lock_guard<std::mutex> g(VALORA_LOCK);
    EXPECT_FALSE(VALORA.hilo);
  }

  std::string a = tmp + "/a.wav", roto = tmp + "/roto.wav";
  std::ofstream(a) << "aaaa";
  std::ofstream(roto) << "r";
  std::string rel = fs::relative(a, fs::current_path()).string();
  json p = valorar({a, rel, a, roto, tmp + "/falta.wav"});
  EXPECT_EQ(p, (json{{a, {{"nota", "pendiente"}}}, {rel, {{"nota", "pendiente"}}}, {roto, {{"nota", "pendiente"}}}}));
  // A request while the worker rates leaves the new file to that worker.
  ASSERT_TRUE(esperar([this] { return total_llamadas() == 1; }));
  std::string b = tmp + "/b.wav";
  std::ofstream(b) << "b";
  EXPECT_EQ(valorar({b})[b], (json{{"nota", "pendiente"}}));
  {
    std::lock_guard<std::mutex> g(VALORA_LOCK);
    EXPECT_TRUE(VALORA.hilo);
    EXPECT_EQ(VALORA.cola.size(), 2u);  // roto and b; a is being rated
  }
  soltar();
  esperar_trabajador();
  EXPECT_EQ(total_llamadas(), 3);

  json r = valorar({a, rel, roto});
  json buena = {{"nota", "buena"}, {"avisos", json::array({"x"})}, {"voz_pct", 40}};
  EXPECT_EQ(r[a], buena);
  EXPECT_EQ(r[rel], buena);
  EXPECT_EQ(r[roto], (json{{"nota", "error"}, {"avisos", json::array()}, {"error", "no se pudo leer"}}));
  EXPECT_EQ(total_llamadas(), 3);  // failures are not tried again

  // A rewritten file has a new signature: pending again, and rated again.
  std::ofstream(a) << "aaaaaaaa";
  EXPECT_EQ(valorar({a})[a], (json{{"nota", "pendiente"}}));
  esperar_trabajador();
  EXPECT_EQ(valorar({a})[a], buena);
  EXPECT_EQ(total_llamadas(), 4);
}

TEST_F(Valorar, Firma) {
  std::string a = tmp + "/a.wav";
  std::ofstream(a) << "abc";
  fs::last_write_time(a, fs::file_time_type::clock::now());
  auto f = _firma(a);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->substr(0, a.size() + 3), a + "|3|");
  EXPECT_EQ(_firma(fs::relative(a, fs::current_path()).string()), f);
  EXPECT_FALSE(_firma(tmp + "/falta.wav"));
}

TEST_F(Separar, UnaSincronizacionQueTerminaDuranteElTrabajoNoSeMezcla) {
  sincronizar();
  std::ofstream(tmp + "/suelto/s.wav") << "x";
  // While the first file is separated another wedding finishes synchronising.
  Separador s = falsa.entrada();
  auto separar = s.separar;
  s.separar = [this, separar](const std::string& src, const std::string& carpeta, const std::set<std::string>& o,
                              const mejoras::Progreso& p, const core::CancelToken* c, bool sh) {
    json r = separar(src, carpeta, o, p, c, sh);
    std::lock_guard<std::mutex> g(LOCK);
    LAST.name = "Otra";
    LAST.dir = tmp + "/otra";
    LAST.xml = tmp + "/otra/Otra - Velmorante.xml";
    return r;
  };
  usar_separador(s);
  _start_tool("separar", [this](const core::CancelToken& c) {
    return run_separar(c, json::array({{{"path", rec}, {"id", 1}}, {{"path", copia}, {"id", 2}}}), true);
  });
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["result"]["separados"][1]["voces"],
            tmp + "/salida/Boda - voces y música Velmorante/r2 - corregido - voces Velmorante.wav");
  EXPECT_EQ(t["result"]["seq_name"], "Boda (Velmorante, voces y música)");
  EXPECT_EQ(t["result"]["xml"], tmp + "/salida/Boda - Velmorante (voces y música).xml");
  EXPECT_FALSE(fs::exists(tmp + "/otra"));
}
