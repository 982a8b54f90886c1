#include "audio/separacion/valorar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <stdexcept>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/wav_nuevo.h"
#include "audio/separacion/modelo.h"
#include "core/paths.h"
#include "modulo_falso.h"
#include "motor_falso.h"
#include "temp_dir.h"

namespace {

using separacion::json;
using separacion::juzgar_separacion;
using separacion_test::ConMotorFalso;

constexpr const char* MEZCLA = "Hay voces con música de fondo: aquí es donde más ayuda separar.";
constexpr const char* SIN_MUSICA = "Casi no hay música en esta grabación: separar apenas cambiará nada.";
constexpr const char* SIN_VOCES = "Casi no hay voces en esta grabación: la pista de voces saldrá casi vacía.";
constexpr const char* APAGADA =
    "La voz suena apagada (micro tapado por la ropa o lejos): la IA quitará la música, pero no puede devolver "
    "la nitidez.";
constexpr const char* GOLPES = "Hay muchos golpes o viento (graves fuertes): la IA no los quita y se quedarán en las voces.";
constexpr const char* BAJA = "Está grabada muy baja de volumen: las voces separadas tendrán más ruido.";
constexpr const char* SILENCIO = "Casi todo es silencio: no hay nada que separar.";

json medida(double voz, double mus, double tot = -20.0, double lf = 0.1, double hf = 0.05) {
  return json{{"ss", 0.0}, {"tot", tot}, {"voz", voz}, {"mus", mus}, {"lf", lf}, {"hf", hf}};
}

json repetir(const json& m, int n) {
  json a = json::array();
  for (int i = 0; i < n; ++i) a.push_back(m);
  return a;
}

TEST(JuzgarSeparacion, LosRegistrosExactos) {
  const json seis = repetir(medida(-3.0, -4.0), 6);
  const json r = juzgar_separacion(seis);
  json esperado = json::object();
  esperado["nota"] = "buena";
  esperado["avisos"] = json::array({MEZCLA});
  esperado["trozos"] = seis;
  esperado["musica_pct"] = 100;
  esperado["voz_pct"] = 100;
  EXPECT_EQ(core::py_json_dumps(r), core::py_json_dumps(esperado));
  EXPECT_TRUE(r["musica_pct"].is_number_integer());

  const std::string silencio = R"({"nota": "mala", "avisos": [")" + std::string(SILENCIO) + R"("], "trozos": []})";
  json a = juzgar_separacion(json::array());
  EXPECT_EQ(core::py_json_dumps(a, {.ensure_ascii = false}), silencio);
  // Every call gives a record of its own.
  a["avisos"].push_back("cambiado");
  EXPECT_EQ(core::py_json_dumps(juzgar_separacion(json::array()), {.ensure_ascii = false}), silencio);
}

TEST(JuzgarSeparacion, Reglas) {
  struct Caso {
    const char* que;
    json trozos;
    std::string nota;
    std::vector<std::string> avisos;
    int musica_pct, voz_pct;
  };
  json baja_no = json::array(), baja_si = json::array(), baja_borde = json::array();
  for (double t : {-50.0, -50.0, -40.0, -40.0}) baja_no.push_back(medida(-3, -4, t));
  for (double t : {-50.0, -50.0, -50.0, -40.0}) baja_si.push_back(medida(-3, -4, t));
  for (double t : {-48.0, -48.0, -48.0}) baja_borde.push_back(medida(-3, -4, t));
  json golpes2 = repetir(medida(-3, -4), 6), golpes1 = repetir(medida(-3, -4), 6), golpes_borde = golpes2;
  golpes2[0]["lf"] = golpes2[3]["lf"] = 0.7;
  golpes1[2]["lf"] = 0.9;
  golpes_borde[0]["lf"] = golpes_borde[1]["lf"] = 0.6;
  json apagada_par = json::array({medida(-3, -4, -20, 0.1, 0.0005), medida(-3, -4, -20, 0.1, 0.002)});
  json apagada_impar = apagada_par;
  apagada_impar.push_back(medida(-3, -4, -20, 0.1, 0.0001));
  json cinco = repetir(medida(-3, -20), 5);
  cinco[1]["mus"] = cinco[4]["mus"] = -2.0;
  json ocho = repetir(medida(-3, -20), 8);
  ocho[0]["mus"] = -1.0;
  json todo = repetir(medida(-3, -4, -60, 0.9, 0.0001), 4);

  const Caso casos[] = {
      {"no music, and no voices either: only the music warning", repetir(medida(-30, -30), 3), "regular",
       {SIN_MUSICA}, 0, 0},
      {"music at exactly -10 does not count", repetir(medida(-3, -10), 2), "regular", {SIN_MUSICA}, 0, 100},
      {"music but no voice above -10", repetir(medida(-10, -3), 2), "regular", {SIN_VOCES}, 100, 0},
      {"no voice above -6: hf_voz is [1.0]", repetir(medida(-8, -3, -20, 0.1, 0.0), 3), "buena", {MEZCLA}, 100,
       100},
      {"music missing and the voice muffled", repetir(medida(-3, -30, -20, 0.1, 0.0005), 2), "mala",
       {SIN_MUSICA, APAGADA}, 0, 100},
      {"muffled: the upper one of two middles", apagada_par, "buena", {MEZCLA}, 100, 100},
      {"muffled: the middle of three", apagada_impar, "regular", {MEZCLA, APAGADA}, 100, 100},
      {"two of six with strong lows", golpes2, "regular", {MEZCLA, GOLPES}, 100, 100},
      {"one of six with strong lows", golpes1, "buena", {MEZCLA}, 100, 100},
      {"lows at exactly 0.6 do not count", golpes_borde, "buena", {MEZCLA}, 100, 100},
      {"low level: the upper middle is -40", baja_no, "buena", {MEZCLA}, 100, 100},
      {"low level: the upper middle is -50", baja_si, "regular", {MEZCLA, BAJA}, 100, 100},
      {"low level at exactly -48 does not count", baja_borde, "buena", {MEZCLA}, 100, 100},
      {"five measures, two with music", cinco, "buena", {MEZCLA}, 40, 100},
      {"one of eight: 12.5 rounds to the even 12", ocho, "buena", {MEZCLA}, 12, 100},
      {"every problem, in order", todo, "regular", {MEZCLA, APAGADA, GOLPES, BAJA}, 100, 100},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    const json r = juzgar_separacion(c.trozos);
    EXPECT_EQ(r["nota"], c.nota);
    EXPECT_EQ(r["avisos"], json(c.avisos));
    EXPECT_EQ(r["musica_pct"], c.musica_pct);
    EXPECT_EQ(r["voz_pct"], c.voz_pct);
    EXPECT_EQ(r["trozos"], c.trozos);
  }
}

std::vector<float> seno(double f, double amp, std::size_t n, int sr = separacion::SEP_SR) {
  std::vector<float> x(n);
  for (std::size_t k = 0; k < n; ++k)
    x[k] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(k) / sr));
  return x;
}

TEST(Medidas, NivelYBandas) {
  EXPECT_EQ(separacion::_db(std::vector<float>(1000, 0.0f)), -120.0);
  EXPECT_NEAR(separacion::_db(seno(1000.0, 1.0, 44100)), -3.0103, 1e-3);
  EXPECT_NEAR(separacion::_db(std::vector<float>(10, 0.5f)), 10.0 * std::log10(0.25 + 1e-12), 1e-12);
  EXPECT_TRUE(std::isnan(separacion::_db(std::vector<float>{})));

  // One second at 8 kHz: bin k lies at k Hz.
  const int sr = 8000;
  auto suma = [](std::vector<float> a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
  };
  const separacion::Bandas graves = separacion::_bandas(suma(seno(60, 1.0, sr, sr), seno(1000, 1.0, sr, sr)), sr);
  EXPECT_NEAR(graves.lf, 0.5, 1e-3);
  // The Hann window spreads a tone over three bins (power 1/16, 1/4, 1/16):
  // with 120 Hz itself left out only the bin below counts.
  EXPECT_NEAR(separacion::_bandas(seno(120, 1.0, sr, sr), sr).lf, 1.0 / 6.0, 1e-3);
  const separacion::Bandas brillo = separacion::_bandas(suma(seno(1000, 1.0, sr, sr), seno(3500, 0.1, sr, sr)), sr);
  EXPECT_NEAR(brillo.lf, 0.0, 1e-6);
  EXPECT_NEAR(brillo.hf, 0.0, 1e-6) << "3.5 kHz is in neither band";
  const separacion::Bandas alto = separacion::_bandas(suma(seno(1000, 1.0, 16000, 16000), seno(6000, 0.1, 16000, 16000)),
                                                      16000);
  EXPECT_NEAR(alto.hf, 0.01, 1e-4);
  // Silence: the floors keep both finite.
  const separacion::Bandas nada = separacion::_bandas(std::vector<float>(100, 0.0f), sr);
  EXPECT_EQ(nada.lf, 0.0);
  EXPECT_EQ(nada.hf, 0.0);
}

// The excerpt reader of a test: the recording's length, and per read (in
// call order) what it gives; every read is noted.
struct LectorFalso {
  enum Tipo { Bien, Muda, Corta, Justa, Falla, Baja };
  double dur = 60.0;
  std::map<int, Tipo> guion;
  std::vector<double> leidos;
  bool duracion_falla = false;

  separacion::LectorValorar lector() {
    separacion::LectorValorar l;
    l.duracion = [this](const std::string&) {
      if (duracion_falla) throw std::runtime_error("no se pudo analizar");
      return dur;
    };
    l.fragmento = [this](const std::string&, double ss, double d, int sr) {
      EXPECT_EQ(d, separacion::VAL_DUR);
      EXPECT_EQ(sr, separacion::SEP_SR);
      const int i = static_cast<int>(leidos.size());
      leidos.push_back(ss);
      const auto it = guion.find(i);
      const Tipo t = it == guion.end() ? Bien : it->second;
      const std::size_t seis = 6 * separacion::SEP_SR, dos = 2 * separacion::SEP_SR;
      switch (t) {
        case Muda: return std::vector<float>(seis, 0.0f);
        case Corta: return seno(440, 0.3, dos - 1);
        case Justa: return seno(440, 0.3, dos);
        case Falla: throw std::runtime_error("lectura rota");
        case Baja: return seno(440, 0.001, seis);
        case Bien: break;
      }
      return seno(440, 0.3, seis);
    };
    return l;
  }
};

using Pasos = std::vector<std::pair<double, std::string>>;

std::string escuchando(int i) { return "Escuchando la grabación… " + std::to_string(i) + " de 6"; }

class ValorarSeparacion : public ConMotorFalso {
 protected:
  json valorar(LectorFalso& l, const core::CancelToken* cancel = nullptr) {
    return separacion::valorar_separacion(
        l.lector(), "/no/importa.wav", [this](double f, const std::string& m) { pasos.emplace_back(f, m); },
        cancel);
  }
  Pasos pasos;
};

TEST_F(ValorarSeparacion, SeisTrozosRepartidos) {
  LectorFalso l;
  const json r = valorar(l);
  ASSERT_EQ(l.leidos.size(), 6u);
  const double inicios[] = {3.6, 14.16, 24.72, 35.28, 45.84, 54.0};
  const double anotados[] = {3.6, 14.2, 24.7, 35.3, 45.8, 54.0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(l.leidos[i], inicios[i], 1e-9) << i;
    EXPECT_EQ(r["trozos"][i]["ss"].get<double>(), anotados[i]) << i;
  }
  const Pasos esperado = {{0.0, "Cargando el modelo de separación…"},
                          {1.0 / 6, escuchando(1)},
                          {2.0 / 6, escuchando(2)},
                          {3.0 / 6, escuchando(3)},
                          {4.0 / 6, escuchando(4)},
                          {5.0 / 6, escuchando(5)}};
  EXPECT_EQ(pasos, esperado);

  // The stub's voice is half the mix: both stems 6 dB under it.
  EXPECT_EQ(r["nota"], "buena");
  EXPECT_EQ(r["avisos"], json::array({MEZCLA}));
  EXPECT_EQ(r["musica_pct"], 100);
  EXPECT_EQ(r["voz_pct"], 100);
  std::vector<std::string> claves;
  for (auto it = r["trozos"][0].begin(); it != r["trozos"][0].end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"ss", "tot", "voz", "mus", "lf", "hf"}));
  for (const json& m : r["trozos"]) {
    EXPECT_NEAR(m["tot"].get<double>(), 20.0 * std::log10(0.3 / std::sqrt(2.0)), 1e-3);
    EXPECT_NEAR(m["voz"].get<double>(), 20.0 * std::log10(0.5), 1e-3);
    EXPECT_NEAR(m["mus"].get<double>(), 20.0 * std::log10(0.5), 1e-3);
    EXPECT_LT(m["lf"].get<double>(), 1e-3);
    EXPECT_LT(m["hf"].get<double>(), 1e-3);
  }
  // Each excerpt went to the model once, as two identical channels, under the
  // lock; the model itself was loaded without it.
  const auto llamadas = motor_->llamadas();
  ASSERT_EQ(llamadas.size(), 6u);
  for (const auto& c : llamadas) {
    EXPECT_EQ(c.canales, 2);
    EXPECT_EQ(c.muestras, 6 * separacion::SEP_SR);
    EXPECT_TRUE(c.con_lock);
  }
  EXPECT_FALSE(motor_->modelo_pedido_con_lock());
}

TEST_F(ValorarSeparacion, ReintentosYTrozosSaltados) {
  struct Caso {
    const char* que;
    double dur;
    std::map<int, LectorFalso::Tipo> guion;
    std::vector<double> leidos;
    std::vector<double> ss;
    Pasos pasos;
  };
  using T = LectorFalso::Tipo;
  const std::string cargando = "Cargando el modelo de separación…";
  const Caso casos[] = {
      {"10 s: the third excerpt is skipped after 0.0, 4.0, 4.0",
       10.0,
       {{2, T::Muda}, {3, T::Muda}, {4, T::Muda}},
       {0, 0, 0, 4, 4, 0, 0, 0},
       {0, 0, 0, 0, 0},
       {{0.0, cargando}, {1.0 / 6, escuchando(1)}, {2.0 / 6, escuchando(2)}, {4.0 / 6, escuchando(4)},
        {5.0 / 6, escuchando(5)}, {1.0, escuchando(6)}}},
      {"12 s counts as short: the retry reads at 6.0",
       12.0,
       {{0, T::Muda}},
       {0, 6, 0, 0, 0, 0, 0},
       {6, 0, 0, 0, 0, 0},
       {{0.0, cargando}, {1.0 / 6, escuchando(1)}, {2.0 / 6, escuchando(2)}, {3.0 / 6, escuchando(3)},
        {4.0 / 6, escuchando(4)}, {5.0 / 6, escuchando(5)}}},
      {"unknown length: every read at 0.0, and the sixth excerpt reports",
       0.0,
       {},
       {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0},
       {{0.0, cargando}, {1.0 / 6, escuchando(1)}, {2.0 / 6, escuchando(2)}, {3.0 / 6, escuchando(3)},
        {4.0 / 6, escuchando(4)}, {5.0 / 6, escuchando(5)}, {1.0, escuchando(6)}}},
      {"under 2 s, a failed read and -63 dB are rejected; exactly 2 s is taken",
       0.0,
       {{0, T::Corta}, {1, T::Falla}, {2, T::Baja}, {3, T::Justa}},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0},
       {{0.0, cargando}, {2.0 / 6, escuchando(2)}, {3.0 / 6, escuchando(3)}, {4.0 / 6, escuchando(4)},
        {5.0 / 6, escuchando(5)}, {1.0, escuchando(6)}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    LectorFalso l;
    l.dur = c.dur;
    l.guion = c.guion;
    pasos.clear();
    const json r = valorar(l);
    EXPECT_EQ(l.leidos, c.leidos);
    std::vector<double> ss;
    for (const json& m : r["trozos"]) ss.push_back(m["ss"].get<double>());
    EXPECT_EQ(ss, c.ss);
    EXPECT_EQ(pasos, c.pasos);
  }
}

TEST_F(ValorarSeparacion, TodoSilencio) {
  LectorFalso l;
  for (int i = 0; i < 18; ++i) l.guion[i] = i % 3 == 0 ? LectorFalso::Muda : LectorFalso::Falla;
  const json r = valorar(l);
  EXPECT_EQ(l.leidos.size(), 18u);
  EXPECT_EQ(r, (json{{"nota", "mala"}, {"avisos", {SILENCIO}}, {"trozos", json::array()}}));
  EXPECT_EQ(pasos, (Pasos{{0.0, "Cargando el modelo de separación…"}}));
  EXPECT_TRUE(motor_->llamadas().empty());
}

TEST_F(ValorarSeparacion, CancelarYErrores) {
  {
    LectorFalso l;
    core::CancelToken cancel;
    cancel.cancel();
    EXPECT_THROW(valorar(l, &cancel), mejoras::Cancelado);
    EXPECT_TRUE(l.leidos.empty());
  }
  {
    LectorFalso l;
    core::CancelToken cancel;
    auto prog = [&](double f, const std::string&) {
      if (f > 0.3) cancel.cancel();
    };
    EXPECT_THROW(separacion::valorar_separacion(l.lector(), "/x.wav", prog, &cancel), mejoras::Cancelado);
    EXPECT_EQ(l.leidos.size(), 2u);
  }
  {
    LectorFalso l;
    l.duracion_falla = true;
    EXPECT_THROW(valorar(l), std::runtime_error);
    EXPECT_TRUE(l.leidos.empty());
  }
  {
    // Without any runtime the model's loading error ends the rating.
    separacion::usar_motor(nullptr);
    LectorFalso l;
    try {
      valorar(l);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "la biblioteca de IA no está disponible en este programa");
    }
    EXPECT_TRUE(l.leidos.empty());
  }
}

// A real recording, read through the probe and the excerpt reader.
TEST_F(ValorarSeparacion, ArchivoDeVerdad) {
  separacion_test::TempDir tmp;
  auto escribir = [&](const std::string& nombre, double amp) {
    const std::string p = tmp / nombre;
    mejoras::WavNuevo w(p, 48000, 2);
    const std::vector<float> x = seno(440, amp, 3 * 48000, 48000);
    std::vector<float> st(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) st[2 * i] = st[2 * i + 1] = x[i];
    w.escribir(std::span<const float>(st));
    w.terminar();
    return p;
  };
  const json r = separacion::valorar_separacion(escribir("tono.wav", 0.3));
  ASSERT_EQ(r["trozos"].size(), 6u) << r.dump();
  for (const json& m : r["trozos"]) EXPECT_EQ(m["ss"], 0.0);
  EXPECT_EQ(r["nota"], "buena");
  // The whole three seconds at 44.1 kHz per excerpt (give or take the resampler's edge).
  for (const auto& c : motor_->llamadas()) EXPECT_NEAR(static_cast<double>(c.muestras), 3.0 * 44100, 64.0);

  const json s = separacion::valorar_separacion(escribir("mudo.wav", 0.0));
  EXPECT_EQ(s, (json{{"nota", "mala"}, {"avisos", {SILENCIO}}, {"trozos", json::array()}}));
}

TEST(ValorarAyudante, ElTrabajoVaAlModuloCuandoNoHayIALocal) {
  separacion_test::ModuloFalso m;
  m.instalar(R"(printf '%s' "$5" > ")" + m.nota("args.txt") + R"("
printf 'P 0.0000 Cargando el modelo de separación…\n'
printf 'P 0.5000 Escuchando la grabación… 3 de 6\n'
printf 'R {"nota": "regular", "avisos": ["x"], "trozos": [], "musica_pct": 0, "voz_pct": 50}\n')");
  separacion::LectorValorar nunca;
  nunca.duracion = [](const std::string&) -> double { throw std::logic_error("no debe leerse aquí"); };
  nunca.fragmento = [](const std::string&, double, double, int) -> std::vector<float> {
    throw std::logic_error("no debe leerse aquí");
  };
  Pasos pasos;
  const json r = separacion::valorar_separacion(nunca, "/grabaciones/boda ñ.wav",
                                                [&](double f, const std::string& t) { pasos.emplace_back(f, t); });
  EXPECT_EQ(r, (json{{"nota", "regular"}, {"avisos", {"x"}}, {"trozos", json::array()}, {"musica_pct", 0},
                     {"voz_pct", 50}}));
  EXPECT_EQ(kh_test::leer_bytes(m.nota("args.txt")),
            R"({"_fn": "valorar", "src": "/grabaciones/boda \u00f1.wav", "carpeta": "", "originales": [], )"
            R"("trozo_s": 0, "solape_s": 0})");
  EXPECT_EQ(pasos, (Pasos{{0.0, "Cargando el modelo de separación…"}, {0.5, "Escuchando la grabación… 3 de 6"}}));

  // With the runtime in this process the module is not used.
  auto motor = separacion_test::MotorFalso::instalar();
  LectorFalso l;
  EXPECT_EQ(separacion::valorar_separacion(l.lector(), "/x.wav")["nota"], "buena");
  EXPECT_EQ(l.leidos.size(), 6u);
  separacion::usar_motor(nullptr);
}

}  // namespace
