#include "audio/separacion/pelicula.h"

#include <gtest/gtest.h>

#include "core/reasons.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/wav_nuevo.h"
#include "core/paths.h"
#include "modulo_falso.h"
#include "motor_falso.h"
#include "temp_dir.h"

namespace {

using separacion::json;
using separacion_test::ConMotorFalso;
using Pasos = std::vector<std::pair<double, std::string>>;

constexpr const char* BUSCANDO = "Buscando dónde hablan…";

void escribir_wav(const std::string& p, int rate, int ch, int64_t frames, const std::function<float(int64_t)>& f) {
  mejoras::WavNuevo w(p, rate, ch);
  std::vector<float> x(static_cast<std::size_t>(frames * ch));
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < ch; ++c) x[static_cast<std::size_t>(i * ch + c)] = f(i);
  w.escribir(std::span<const float>(x));
  w.terminar();
}

std::function<float(int64_t)> tono(double amp, int rate) {
  return [amp, rate](int64_t i) {
    return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
  };
}

// Speech and singing scores per window, as the classifier's rows carry them.
struct Puntos {
  float H = 0.0f;
  float C = 0.0f;
};

// A classifier of the test: `decidir` gives the scores of window w (counted
// over every call, in order) from its samples.
struct ClasificadorFalso {
  std::function<Puntos(int64_t w, const float* v)> decidir;
  int64_t ventanas = 0;
  std::function<void()> al_llamar;

  separacion::Clasificador red() {
    return [this](const float* v, int64_t B) {
      if (al_llamar) al_llamar();
      std::vector<float> out(static_cast<std::size_t>(B * separacion::HABLA_SALIDAS), 0.0f);
      for (int64_t b = 0; b < B; ++b) {
        const Puntos p = decidir(ventanas++, v + b * separacion::HABLA_VENTANA);
        out[static_cast<std::size_t>(b * separacion::HABLA_SALIDAS + 0)] = p.H;
        out[static_cast<std::size_t>(b * separacion::HABLA_SALIDAS + 27)] = p.C;
      }
      return out;
    };
  }
};

// Scores by the loudness of a window: the 0.4 mix sounds like speech with a
// little singing, the stub's voice (half as loud) like weaker speech with
// more singing, silence like nothing.
Puntos por_nivel(const float* v) {
  float pico = 0.0f;
  for (int64_t i = 0; i < separacion::HABLA_VENTANA; ++i) pico = std::max(pico, std::abs(v[i]));
  if (pico > 0.3f) return {0.9f, 0.1f};
  if (pico > 0.1f) return {0.6f, 0.3f};
  return {};
}

double pre(Puntos p) { return std::clamp(static_cast<double>(p.H) - 0.5 * static_cast<double>(p.C), 0.0, 1.0); }

class PeliculaIA : public ConMotorFalso {
 protected:
  void SetUp() override {
    ConMotorFalso::SetUp();
    src_ = tmp_ / "boda.wav";
    // Six seconds of stereo at 44.1 kHz: six seconds of the mix.
    escribir_wav(src_, 44100, 2, 6 * 44100, tono(0.4, 44100));
  }
  json analizar(ClasificadorFalso& red, const std::string& carpeta, const core::CancelToken* cancel = nullptr,
                double umbral = 0.55, double min_s = 4) {
    return separacion::analizar_pelicula_ia(
        src_, carpeta, [this](double f, const std::string& m) { pasos_.emplace_back(f, m); }, cancel, umbral, min_s,
        red.red());
  }
  separacion_test::TempDir tmp_;
  std::string src_;
  Pasos pasos_;
};

TEST_F(PeliculaIA, LaPruebaPreviaDecideSiSeSepara) {
  const Puntos habla{0.8f, 0.0f}, nada{0.2f, 0.0f}, justo{0.75f, 0.5f}, canto{0.9f, 0.8f}, coro{0.1f, 0.9f};
  struct Caso {
    const char* que;
    std::vector<Puntos> mezcla;  // one per second of the six
    double umbral, min_s;
    bool separa;
  };
  const Caso casos[] = {
      {"three seconds of speech", {habla, nada, habla, nada, nada, habla}, 0.55, 4, false},
      {"four seconds anywhere", {habla, nada, habla, habla, nada, habla}, 0.55, 4, true},
      {"fewer seconds asked for", {habla, nada, habla, nada, nada, habla}, 0.55, 3, true},
      {"a value equal to the threshold does not count", {habla, justo, habla, nada, nada, habla}, 0.5, 4, false},
      {"just above it does", {habla, justo, habla, nada, nada, habla}, 0.49, 4, true},
      {"sung: 0.9 - 0.5 x 0.8", {canto, canto, canto, canto, canto, canto}, 0.55, 4, false},
      {"strong singing gives 0, never less", {coro, coro, coro, coro, coro, coro}, 0.55, 4, false},
  };
  int k = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    ClasificadorFalso red;
    red.decidir = [&](int64_t w, const float* v) {
      return w < 6 ? c.mezcla[static_cast<std::size_t>(w)] : por_nivel(v);
    };
    const std::string carpeta = tmp_ / ("c" + std::to_string(k++));
    const std::size_t corridas = motor_->llamadas().size();
    const json r = analizar(red, carpeta, nullptr, c.umbral, c.min_s);
    if (!c.separa) {
      std::vector<double> esperado;
      for (const Puntos& p : c.mezcla) esperado.push_back(pre(p));
      json e = json::object();
      e["voces"] = nullptr;
      e["musica"] = nullptr;
      e["habla"] = esperado;
      e["sin_dialogos"] = true;
      EXPECT_EQ(r, e);
      EXPECT_EQ(red.ventanas, 6) << "nothing but the mix was heard";
      EXPECT_EQ(motor_->llamadas().size(), corridas) << "the model did not run";
      EXPECT_EQ(kh_test::contenido(carpeta), std::vector<std::string>{}) << "the work file is gone";
    } else {
      ASSERT_TRUE(r["voces"].is_string()) << r.dump();
      EXPECT_FALSE(r.contains("sin_dialogos"));
      EXPECT_EQ(r["habla"].size(), 6u);
    }
  }
}

TEST_F(PeliculaIA, ConDialogosSeparaYConfirmaEnLaVoz) {
  ClasificadorFalso red;
  red.decidir = [](int64_t, const float* v) { return por_nivel(v); };
  const std::string carpeta = tmp_ / "nueva/dentro";
  const json r = analizar(red, carpeta);

  std::vector<std::string> claves;
  for (auto it = r.begin(); it != r.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"origen", "voces", "musica", "nombre_voces", "nombre_musica", "segundos",
                                              "tiempo_s", "rate", "canales", "dispositivo", "habla"}));
  EXPECT_EQ(r["origen"], src_);
  EXPECT_EQ(r["nombre_voces"], "boda - voces Velmorante.wav");
  EXPECT_EQ(r["nombre_musica"], "boda - música Velmorante.wav");
  EXPECT_EQ(r["voces"], core::join(carpeta, "boda - voces Velmorante.wav"));
  EXPECT_EQ(kh_test::contenido(carpeta),
            (std::vector<std::string>{"boda - música Velmorante.wav", "boda - voces Velmorante.wav"}));
  // Mix 0.9 / 0.1, voice 0.6 / 0.3: min(0.9, 0.8) - 0.15 every second.
  ASSERT_EQ(r["habla"].size(), 6u);
  for (const json& v : r["habla"]) EXPECT_NEAR(v.get<double>(), 0.65, 1e-6);

  ASSERT_FALSE(pasos_.empty());
  EXPECT_EQ(pasos_.front(), (std::pair<double, std::string>{0.0, BUSCANDO}));
  EXPECT_EQ(pasos_.back().second, "Hecho");
  EXPECT_NEAR(pasos_.back().first, 0.92, 1e-12);
  bool cargando = false;
  for (std::size_t i = 1; i < pasos_.size(); ++i) {
    EXPECT_GE(pasos_[i].first, pasos_[i - 1].first) << pasos_[i].second;
    EXPECT_GE(pasos_[i].first, 0.08) << "the separation's share starts at 0.08";
    if (pasos_[i].second == "Cargando el modelo de separación…") {
      cargando = true;
      EXPECT_NEAR(pasos_[i].first, 0.08 + 0.84 * 0.05, 1e-12);
    }
  }
  EXPECT_TRUE(cargando);
}

TEST_F(PeliculaIA, CancelarNoDejaNada) {
  {
    ClasificadorFalso red;
    red.decidir = [](int64_t, const float* v) { return por_nivel(v); };
    core::CancelToken cancel;
    cancel.cancel();
    const std::string carpeta = tmp_ / "antes";
    EXPECT_THROW(analizar(red, carpeta, &cancel), mejoras::Cancelado);
    EXPECT_EQ(kh_test::contenido(carpeta), std::vector<std::string>{});
    EXPECT_EQ(red.ventanas, 0);
  }
  {
    // Set while the mix is heard: the separation does not start.
    ClasificadorFalso red;
    red.decidir = [](int64_t, const float* v) { return por_nivel(v); };
    core::CancelToken cancel;
    red.al_llamar = [&] { cancel.cancel(); };
    const std::string carpeta = tmp_ / "durante";
    EXPECT_THROW(analizar(red, carpeta, &cancel), mejoras::Cancelado);
    EXPECT_EQ(kh_test::contenido(carpeta), std::vector<std::string>{});
    EXPECT_TRUE(motor_->llamadas().empty());
  }
}

TEST_F(PeliculaIA, SegundosDeLaMezcla) {
  struct Caso {
    const char* que;
    int64_t frames;  // at 32 kHz, the classifier's own rate
    std::size_t segundos;
  };
  for (const Caso c : {Caso{"0.4 s", 12800, 0}, Caso{"2.5 s rounds to 2", 80000, 2},
                       Caso{"3.5 s rounds to 4", 112000, 4}}) {
    SCOPED_TRACE(c.que);
    const std::string src = tmp_ / (std::to_string(c.frames) + ".wav");
    escribir_wav(src, 32000, 1, c.frames, tono(0.4, 32000));
    ClasificadorFalso red;
    red.decidir = [](int64_t, const float*) { return Puntos{0.2f, 0.0f}; };
    // No progress function, and a folder that does not exist yet.
    const std::string carpeta = tmp_ / ("no/existe/" + std::to_string(c.frames));
    const json r = separacion::analizar_pelicula_ia(src, carpeta, {}, nullptr, 0.55, 4, red.red());
    EXPECT_TRUE(r["voces"].is_null());
    EXPECT_EQ(r["sin_dialogos"], true);
    EXPECT_EQ(r["habla"].size(), c.segundos);
    EXPECT_EQ(kh_test::contenido(carpeta), std::vector<std::string>{});
  }
}

TEST(CombinarHabla, Valores) {
  using V = std::vector<double>;
  struct Caso {
    const char* que;
    V Hm, Cm, Hv, Cv, r;
  };
  const Caso casos[] = {
      {"the documented example", {0.9}, {0.1}, {0.6}, {0.3}, {0.65}},
      {"the voice stem never lifts a second above the mix", {0.3}, {0.0}, {0.95}, {0.0}, {0.3}},
      {"strong singing gives 0", {0.5}, {0.0}, {0.5}, {1.0}, {0.0}},
      {"at most 1", {1.0}, {0.0}, {1.0}, {0.0}, {1.0}},
      {"the mix one second longer", {0.5, 0.5, 0.5}, {0, 0, 0}, {0.2, 0.5}, {0, 0}, {0.4, 0.5}},
      {"the voice longer", {0.5}, {0.2}, {0.5, 0.9}, {0.0, 0.0}, {0.4}},
      {"nothing", {}, {}, {}, {}, {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    EXPECT_EQ(separacion::_combinar_habla(c.Hm, c.Cm, c.Hv, c.Cv), c.r);
  }
}

TEST(HablaPorSegundo, MezclaYVozYaSeparada) {
  separacion_test::TempDir tmp;
  const std::string src = tmp / "peli.wav", voz = tmp / "voz.wav";
  escribir_wav(src, 32000, 1, 112000, tono(0.4, 32000));       // 3.5 s: 4 seconds
  escribir_wav(voz, 44100, 2, 110250, tono(0.2, 44100));       // 2.5 s: 2 seconds
  EXPECT_EQ(separacion::_tasa_wav(voz), 44100);
  ClasificadorFalso red;
  red.decidir = [](int64_t, const float* v) { return por_nivel(v); };
  Pasos pasos;
  const std::vector<double> h = separacion::habla_por_segundo(
      src, voz, 2, tmp.path, nullptr, [&](double f, const std::string& m) { pasos.emplace_back(f, m); }, red.red());
  ASSERT_EQ(h.size(), 2u) << "the voice stem's count";
  for (double v : h) EXPECT_NEAR(v, 0.65, 1e-6);
  EXPECT_TRUE(pasos.empty()) << "short recordings report nothing";
  EXPECT_EQ(kh_test::contenido(tmp.path), (std::vector<std::string>{"peli.wav", "voz.wav"}));

  kh_test::escribir_bytes(tmp / "roto.wav", "RIFF0000WAVEdata");
  EXPECT_THROW(separacion::_tasa_wav(tmp / "roto.wav"), std::runtime_error);
  // A file that cannot be opened: the user reads the reason in Spanish; the
  // system's own words stay in the failure's text, for the log.
  try {
    separacion::_tasa_wav(tmp / "no_esta.wav");
    ADD_FAILURE() << "no failure";
  } catch (const core::FalloConMotivo& e) {
    EXPECT_EQ(e.motivo(), "no_esta.wav: el archivo o la carpeta ya no está donde estaba.");
  }
}

TEST(PeliculaAyudante, ElTrabajoVaAlModuloCuandoNoHayIALocal) {
  separacion_test::ModuloFalso m;
  m.instalar(R"(printf '%s' "$5" > ")" + m.nota("args.txt") + R"("
printf 'P 0.0000 Buscando dónde hablan…\n'
printf 'P 0.9200 Hecho\n'
printf 'R {"voces": null, "musica": null, "habla": [0.25, 1.0], "sin_dialogos": true}\n')");
  Pasos pasos;
  const json r = separacion::analizar_pelicula_ia("/películas/boda.mp4", "/trabajo/ia",
                                                  [&](double f, const std::string& t) { pasos.emplace_back(f, t); });
  EXPECT_EQ(r, (json{{"voces", nullptr}, {"musica", nullptr}, {"habla", {0.25, 1.0}}, {"sin_dialogos", true}}));
  EXPECT_EQ(kh_test::leer_bytes(m.nota("args.txt")),
            R"({"_fn": "pelicula", "src": "/pel\u00edculas/boda.mp4", "carpeta": "/trabajo/ia", "originales": [], )"
            R"("trozo_s": 0, "solape_s": 0})");
  EXPECT_EQ(pasos, (Pasos{{0.0, BUSCANDO}, {0.92, "Hecho"}}));
}

}  // namespace
