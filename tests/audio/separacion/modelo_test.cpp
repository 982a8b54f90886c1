#include "audio/separacion/modelo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/separacion/disponibilidad.h"
#include "motor_falso.h"
#include "temp_dir.h"

namespace {

using separacion::_MODELO;
using separacion_test::ConMotorFalso;
using separacion_test::Entorno;

using Modelo = ConMotorFalso;

std::vector<float> estereo(int64_t n, float (*f)(int64_t, int)) {
  std::vector<float> x(static_cast<std::size_t>(2 * n));
  for (int64_t i = 0; i < n; ++i)
    for (int c = 0; c < 2; ++c) x[static_cast<std::size_t>(2 * i + c)] = f(i, c);
  return x;
}

TEST(MotorDeEsteProgramaNoCarga, ElTrabajoVaAlModulo) {
  separacion::usar_motor(nullptr);
  EXPECT_FALSE(separacion::motor_carga());
  EXPECT_FALSE(separacion::_torch_local());
  EXPECT_THROW(separacion::_modelo(), std::runtime_error);
  EXPECT_FALSE(_MODELO().contiene("m"));
}

TEST_F(Modelo, SeCargaUnaVezConReservaYSinLock) {
  EXPECT_TRUE(separacion::_torch_local()) << "a back end that loads runs the AI here";
  motor_->falla_modelo(separacion::MODELO_VOCES);
  auto m = separacion::_modelo();
  auto m2 = separacion::_modelo();
  EXPECT_EQ(m, m2);
  EXPECT_EQ(motor_->pedidos(), (std::vector<std::string>{"04573f0d", "htdemucs"}));
  EXPECT_TRUE(motor_->ultimo_modelo()->en_eval());
  EXPECT_EQ(motor_->ultimo_modelo()->lugar(), "cpu");
  ASSERT_EQ(motor_->hilos().size(), 1u);
  EXPECT_GE(motor_->hilos()[0], 1);
  EXPECT_FALSE(motor_->modelo_pedido_con_lock());
}

TEST_F(Modelo, SinNingunModeloElErrorDelSegundoLlega) {
  motor_->falla_modelo("04573f0d");
  motor_->falla_modelo("htdemucs");
  try {
    separacion::_modelo();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "modelo desconocido: htdemucs");
  }
  EXPECT_FALSE(_MODELO().contiene("m"));
}

TEST_F(Modelo, LosHilosQueFallanNoImportan) {
  motor_->falla_hilos(true);
  EXPECT_NO_THROW(separacion::_modelo());
}

// The device choice: what is forced, what is detected, what the self-test
// allows.
TEST_F(Modelo, Dispositivo) {
  struct Caso {
    const char* que;
    const char* var;  // nullptr: unset
    bool cuda;
    bool tiene_mps, mps;
    float desvio;     // factor of the graphics processor's results
    bool falla_gpu;   // apply_model raises there
    std::string espera;
    bool prueba;      // the self-test ran the model
  };
  const std::vector<Caso> casos{
      {"forced cpu, blanks and case", " CPU ", true, false, false, 1.0f, false, "cpu", false},
      {"forced cuda without cuda: untested", "cuda", false, false, false, 1.0f, false, "cuda", false},
      {"forced mps: untested", "mps", false, false, false, 1.0f, false, "mps", false},
      {"any other value: detected, untested", "rapido", true, false, false, 0.5f, false, "cuda", false},
      {"empty value counts as unset", "", false, false, false, 1.0f, false, "cpu", false},
      {"no graphics processor", nullptr, false, false, false, 1.0f, false, "cpu", false},
      {"cuda reproducing the processor", nullptr, true, false, false, 1.0f, false, "cuda", true},
      {"cuda off by just over 1 % of the peak", nullptr, true, false, false, 1.0105f, false, "cpu", true},
      {"cuda off by just under 1 %", nullptr, true, false, false, 1.0095f, false, "cuda", true},
      {"cuda failing in the test", nullptr, true, false, false, 1.0f, true, "cpu", true},
      {"mps available", nullptr, false, true, true, 1.0f, false, "mps", true},
      {"built without the Apple back end", nullptr, false, false, true, 1.0f, false, "cpu", false},
      {"Apple back end present but unavailable", nullptr, false, true, false, 1.0f, false, "cpu", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    auto m = separacion_test::MotorFalso::instalar();
    Entorno e(separacion::VAR_DISPOSITIVO, c.var);
    m->con_cuda(c.cuda);
    m->con_mps(c.tiene_mps, c.mps);
    const std::string gpu = c.cuda ? "cuda" : "mps";
    m->desvia_en(gpu, c.desvio);
    if (c.falla_gpu) m->falla_en(gpu);
    std::string d;
    {
      std::lock_guard<std::mutex> g(separacion::_IA_LOCK);
      d = separacion::dispositivo();
    }
    EXPECT_EQ(d, c.espera);
    EXPECT_EQ(*_MODELO().obtener<std::string>("disp"), c.espera);
    const auto ll = m->llamadas();
    if (c.prueba) {
      ASSERT_EQ(ll.size(), 2u);
      EXPECT_EQ(ll[0].opciones.device, "cpu");
      EXPECT_EQ(ll[1].opciones.device, gpu);
      for (const auto& l : ll) {
        EXPECT_EQ(l.opciones.shifts, 0);
        EXPECT_FALSE(l.opciones.overlap.has_value());
        EXPECT_TRUE(l.opciones.split);
        EXPECT_FALSE(l.opciones.progress);
        EXPECT_EQ(l.canales, 2);
        EXPECT_EQ(l.muestras, 132300);
      }
      EXPECT_EQ(m->ultimo_modelo()->lugar(), "cpu") << "the model goes back to the processor";
    } else {
      EXPECT_TRUE(ll.empty());
      EXPECT_TRUE(m->pedidos().empty()) << "no model is loaded for an untested choice";
    }
    // Decided once.
    m->con_cuda(!c.cuda);
    std::lock_guard<std::mutex> g(separacion::_IA_LOCK);
    EXPECT_EQ(separacion::dispositivo(), c.espera);
  }
}

TEST_F(Modelo, ElRespaldoDeAppleSePoneSoloSiFalta) {
  {
    Entorno e("PYTORCH_ENABLE_MPS_FALLBACK", "0");
    std::lock_guard<std::mutex> g(separacion::_IA_LOCK);
    separacion::dispositivo();
    EXPECT_STREQ(std::getenv("PYTORCH_ENABLE_MPS_FALLBACK"), "0");
  }
  separacion_test::MotorFalso::instalar();
  Entorno e("PYTORCH_ENABLE_MPS_FALLBACK", nullptr);
  std::lock_guard<std::mutex> g(separacion::_IA_LOCK);
  separacion::dispositivo();
  EXPECT_STREQ(std::getenv("PYTORCH_ENABLE_MPS_FALLBACK"), "1");
}

TEST_F(Modelo, TrozoNormalizadoYVozEnSuEscala) {
  const int64_t n = 1000;
  const auto x = estereo(n, [](int64_t i, int c) {
    return 0.3f + 0.2f * std::sin(0.01f * static_cast<float>(i)) * (c == 0 ? 1.0f : -0.5f);
  });
  const auto v = separacion::_sep_trozo(x);
  ASSERT_EQ(v.size(), x.size());
  // The back end halves what it gets: v = 0.5 (x - mu) + mu.
  double mu = 0;
  for (int64_t i = 0; i < n; ++i) mu += (x[2 * i] + x[2 * i + 1]) / 2.0;
  mu /= static_cast<double>(n);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(v[i], 0.5 * (x[i] - mu) + mu, 1e-5);
  const auto ll = motor_->llamadas();
  ASSERT_EQ(ll.size(), 1u);
  EXPECT_EQ(ll[0].opciones.shifts, 1);
  EXPECT_EQ(ll[0].opciones.overlap, 0.25);
  EXPECT_TRUE(ll[0].opciones.split);
  EXPECT_FALSE(ll[0].opciones.progress);
  EXPECT_EQ(ll[0].opciones.device, "cpu");
  EXPECT_TRUE(ll[0].con_lock) << "the model runs under the AI lock";
  EXPECT_FALSE(motor_->modelo_pedido_con_lock());
  EXPECT_FALSE(separacion_test::ia_lock_tomado()) << "and lets it go";
}

TEST_F(Modelo, LaDesviacionUsaNMenosUno) {
  // ref = 0, 1: mean 0.5, sample spread sqrt(0.5); the back end's input shows it.
  struct Ve : separacion_test::MotorFalso {
    std::vector<float> visto;
    separacion::Fuentes apply_model(separacion::ModeloSeparacion& m, const separacion::Mezcla& x,
                                    const separacion::Aplicar& o) override {
      visto = x.datos;
      return MotorFalso::apply_model(m, x, o);
    }
  };
  auto m = std::make_shared<Ve>();
  separacion::usar_motor(m);
  separacion::_sep_trozo(std::vector<float>{0, 0, 1, 1});
  const double sd = std::sqrt(0.5) + 1e-8;
  ASSERT_EQ(m->visto.size(), 4u);
  EXPECT_NEAR(m->visto[0], -0.5 / sd, 1e-6);
  EXPECT_NEAR(m->visto[1], 0.5 / sd, 1e-6);
}

TEST_F(Modelo, SilencioYUnSoloFrame) {
  const auto v = separacion::_sep_trozo(std::vector<float>(200, 0.0f));
  for (float s : v) EXPECT_EQ(s, 0.0f);
  const auto uno = separacion::_sep_trozo(std::vector<float>{0.25f, 0.75f});
  ASSERT_EQ(uno.size(), 2u);
  EXPECT_TRUE(std::isfinite(uno[0]) && std::isfinite(uno[1]));
  EXPECT_NEAR(uno[0] + uno[1], 2 * 0.5f, 1e-6) << "one frame: no spread, the voice sits at the mean";
  EXPECT_TRUE(separacion::_sep_trozo({}).empty());
}

TEST_F(Modelo, FalloEnLaGraficaRehaceElTrozoEnElProcesadorParaSiempre) {
  Entorno e(separacion::VAR_DISPOSITIVO, "cuda");
  motor_->falla_en("cuda");
  const auto x = estereo(100, [](int64_t i, int) { return static_cast<float>(i % 7) * 0.1f; });
  const auto v = separacion::_sep_trozo(x);
  EXPECT_EQ(v.size(), x.size());
  EXPECT_EQ(*_MODELO().obtener<std::string>("disp"), "cpu");
  auto ll = motor_->llamadas();
  ASSERT_EQ(ll.size(), 2u);
  EXPECT_EQ(ll[0].opciones.device, "cuda");
  EXPECT_EQ(ll[1].opciones.device, "cpu");
  EXPECT_EQ(motor_->ultimo_modelo()->lugar(), "cpu");
  separacion::_sep_trozo(x);
  ll = motor_->llamadas();
  ASSERT_EQ(ll.size(), 3u);
  EXPECT_EQ(ll[2].opciones.device, "cpu") << "the graphics processor is not tried again";
}

TEST_F(Modelo, LaGraficaGuardaElModeloEntreTrozos) {
  Entorno e(separacion::VAR_DISPOSITIVO, "cuda");
  const auto x = estereo(100, [](int64_t i, int) { return static_cast<float>(i % 5) * 0.1f; });
  separacion::_sep_trozo(x);
  separacion::_sep_trozo(x);
  EXPECT_EQ(motor_->ultimo_modelo()->lugar(), "cuda");
  for (const auto& l : motor_->llamadas()) EXPECT_EQ(l.opciones.device, "cuda");
}

TEST_F(Modelo, FalloEnElProcesadorLlegaYSueltaElLock) {
  motor_->falla_en("cpu");
  EXPECT_THROW(separacion::_sep_trozo(std::vector<float>(20, 0.1f)), std::runtime_error);
  EXPECT_FALSE(separacion_test::ia_lock_tomado());
}

}  // namespace
