#include "audio/separacion/separar_voces.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/decodificar.h"
#include "audio/mejoras/vistas.h"
#include "audio/separacion/constantes_habla.h"
#include "audio/sonido_generado.h"
#include "carpeta_temporal.h"
#include "core/paths.h"
#include "motor_falso.h"
#include "update/modulo_ia.h"

namespace {

using separacion::json;
using separacion::SEP_SR;
using separacion_test::MotorFalso;
namespace fs = std::filesystem;

// Largest difference allowed between two sums of 24-bit samples and the
// float source: one step of the 24-bit scale and a little float noise.
constexpr double kLsb = 1.0 / 8388607.0;

struct Audio {
  int64_t n = 0;
  int ch = 0;
  std::vector<float> d;  // interleaved
  float at(int64_t i, int c) const { return d[static_cast<std::size_t>(i * ch + c)]; }
};

Audio leer_wav(const std::string& p, int ch) {
  const auto v = mejoras::_leer_wav24(p, ch);
  Audio a;
  a.n = static_cast<int64_t>(v->frames());
  a.ch = ch;
  a.d.resize(static_cast<std::size_t>(a.n * ch));
  if (a.n > 0) v->read(0, static_cast<std::size_t>(a.n), a.d.data());
  return a;
}

// The decoded source as the pipeline sees it.
Audio decodificado(const std::string& src, int ch, const std::string& tmp) {
  const std::string raw = core::join(tmp, "ref.f32");
  const auto dec = mejoras::decodificar(src, raw, SEP_SR, ch);
  const mejoras::_Raw X(raw, ch);
  Audio a;
  a.n = dec.frames;
  a.ch = ch;
  a.d.resize(static_cast<std::size_t>(a.n * ch));
  if (a.n > 0) X.read(0, static_cast<std::size_t>(a.n), a.d.data());
  ::unlink(raw.c_str());
  return a;
}

// The voice the fake back end must lead to, worked out from the chunk
// geometry by hand: each chunk's voice is 0.5 (x - mu) + mu with mu the mean
// of its context's mono mix, kept over [s, e) and cross-faded over the first
// O frames with the previous chunk's tail.
Audio voz_esperada(const Audio& X, int64_t B, int64_t O) {
  Audio V{X.n, X.ch, std::vector<float>(X.d.size(), 0.0f)};
  std::vector<double> rampa(static_cast<std::size_t>(std::max<int64_t>(O, 1)), 0.0);
  for (int64_t i = 0; O > 1 && i < O; ++i) rampa[static_cast<std::size_t>(i)] = static_cast<double>(i) / (O - 1);
  std::vector<double> cola;  // frames x ch
  for (int64_t s = 0; s < X.n; s += B) {
    const int64_t a = std::max<int64_t>(0, s - O), b = std::min(X.n, s + B + O), e = std::min(X.n, s + B);
    double mu = 0;
    for (int64_t i = a; i < b; ++i) {
      double m = 0;
      for (int c = 0; c < X.ch; ++c) m += X.at(i, c);
      mu += m / X.ch;
    }
    mu /= static_cast<double>(b - a);
    auto v = [&](int64_t i, int c) { return 0.5 * (X.at(i, c) - mu) + mu; };
    for (int64_t i = s; i < e; ++i)
      for (int c = 0; c < X.ch; ++c) {
        double y = v(i, c);
        const int64_t k = i - s;
        if (k < static_cast<int64_t>(cola.size()) / X.ch && k < O) {
          const double w = rampa[static_cast<std::size_t>(k)];
          y = cola[static_cast<std::size_t>(k * X.ch + c)] * (1 - w) + y * w;
        }
        V.d[static_cast<std::size_t>(i * X.ch + c)] = static_cast<float>(y);
      }
    cola.clear();
    for (int64_t i = e; i < std::min(e + O, b); ++i)
      for (int c = 0; c < X.ch; ++c) cola.push_back(v(i, c));
  }
  return V;
}

// A slow level drift under a tone, so that every chunk has its own mean and
// a wrong cross-fade shows.
float senal(int64_t i, int c) {
  const double t = static_cast<double>(i) / SEP_SR;
  return static_cast<float>(0.1 * t + 0.2 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) - 0.15);
}

class Separar : public separacion_test::ConMotorFalso {
 protected:
  void SetUp() override {
    ConMotorFalso::SetUp();
    const std::string d = datos_.path;
    ia_modulo::configuracion().dir_datos = [d] { return d; };
    separacion::set_espacio_libre_for_tests(nullptr);
    carpeta_ = datos_ / "salida";
  }
  void TearDown() override {
    separacion::set_espacio_libre_for_tests(nullptr);
    ia_modulo::configuracion() = {};
    ConMotorFalso::TearDown();
  }
  std::string fuente(const std::string& nombre, int rate, int ch, double segundos,
                     float (*f)(int64_t, int) = senal) {
    const std::string p = datos_ / nombre;
    kh_test::escribir_wav(p, rate, ch, static_cast<int64_t>(segundos * rate), f);
    return p;
  }
  json separar(const std::string& src, double trozo, double solape, bool solo_habla = false,
               const core::CancelToken* cancel = nullptr, const std::set<std::string>& originales = {},
               const separacion::Clasificador& red = {}) {
    return separacion::separar_voces(
        src, carpeta_, originales, [this](double f, const std::string& m) { vistos_.emplace_back(f, m); }, cancel,
        trozo, solape, solo_habla, red);
  }
  // voice + music == decoded source, frame by frame.
  void suma_es_la_fuente(const json& r, const Audio& X) {
    const int ch = r.at("canales").get<int>();
    const Audio V = leer_wav(r.at("voces"), ch), M = leer_wav(r.at("musica"), ch);
    ASSERT_EQ(V.n, X.n);
    ASSERT_EQ(M.n, X.n);
    double peor = 0;
    for (std::size_t i = 0; i < X.d.size(); ++i)
      peor = std::max(peor, std::fabs(static_cast<double>(V.d[i]) + M.d[i] - X.d[i]));
    EXPECT_LE(peor, 1.5 * kLsb);
  }

  kh_test::TempDir datos_{"kh_separar_test_"};
  std::string carpeta_;
  std::vector<std::pair<double, std::string>> vistos_;
};

// Chunk geometry: several chunks with a last one shorter than the overlap,
// no overlap at all, and a source that fits in one chunk.
TEST_F(Separar, TrozosSolapeYFundido) {
  struct Caso {
    const char* que;
    double segundos, trozo, solape;
    std::size_t trozos;
  };
  const Caso casos[] = {
      {"three chunks and a 0.1-s last one", 3.1, 1.0, 0.25, 4},
      {"no overlap: a ramp of one 0, no tail", 2.5, 1.0, 0.0, 3},
      {"one chunk, no cross-fade", 0.8, 1.0, 0.25, 1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    fs::remove_all(carpeta_);
    motor_ = MotorFalso::instalar();
    const std::string src = fuente("estereo.wav", SEP_SR, 2, c.segundos);
    const Audio X = decodificado(src, 2, datos_.path);
    const json r = separar(src, c.trozo, c.solape);
    EXPECT_EQ(motor_->llamadas().size(), c.trozos);
    for (const auto& l : motor_->llamadas()) EXPECT_EQ(l.canales, 2);
    const Audio V = leer_wav(r.at("voces"), 2);
    const Audio esperado = voz_esperada(X, static_cast<int64_t>(c.trozo * SEP_SR),
                                        static_cast<int64_t>(c.solape * SEP_SR));
    ASSERT_EQ(V.n, X.n);
    double peor = 0;
    for (std::size_t i = 0; i < V.d.size(); ++i)
      peor = std::max(peor, std::fabs(static_cast<double>(V.d[i]) - esperado.d[i]));
    EXPECT_LE(peor, 2e-6);
    suma_es_la_fuente(r, X);

    EXPECT_EQ(r.at("origen"), src);
    EXPECT_EQ(r.at("voces"), core::join(carpeta_, "estereo - voces Velmorante.wav"));
    EXPECT_EQ(r.at("musica"), core::join(carpeta_, "estereo - música Velmorante.wav"));
    EXPECT_EQ(r.at("nombre_voces"), "estereo - voces Velmorante.wav");
    EXPECT_EQ(r.at("nombre_musica"), "estereo - música Velmorante.wav");
    EXPECT_EQ(r.at("rate"), 44100);
    EXPECT_EQ(r.at("canales"), 2);
    EXPECT_EQ(r.at("dispositivo"), "cpu");
    EXPECT_DOUBLE_EQ(r.at("segundos").get<double>(), static_cast<double>(X.n) / SEP_SR);
    EXPECT_TRUE(r.at("tiempo_s").is_number_float());
    EXPECT_EQ(kh_test::contenido(carpeta_),
              (std::vector<std::string>{"estereo - música Velmorante.wav", "estereo - voces Velmorante.wav"}))
        << "nothing else is left, the work folder neither";
  }
}

// Mono stays mono (the model gets two equal channels), more channels, or
// another rate, give 44.1-kHz stereo of the decoded length.
TEST_F(Separar, CanalesYFrecuencia) {
  struct Caso {
    const char* que;
    int rate, ch, salida;
  };
  const Caso casos[] = {
      {"mono", SEP_SR, 1, 1},
      {"three channels", SEP_SR, 3, 2},
      {"48 kHz stereo", 48000, 2, 2},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    fs::remove_all(carpeta_);
    motor_ = MotorFalso::instalar();
    const std::string src = fuente("f" + std::to_string(c.ch) + "_" + std::to_string(c.rate) + ".wav", c.rate,
                                   c.ch, 1.5);
    const Audio X = decodificado(src, c.salida, datos_.path);
    const json r = separar(src, 1.0, 0.1);
    EXPECT_EQ(r.at("canales"), c.salida);
    EXPECT_EQ(r.at("rate"), SEP_SR);
    EXPECT_DOUBLE_EQ(r.at("segundos").get<double>(), static_cast<double>(X.n) / SEP_SR);
    for (const auto& l : motor_->llamadas()) EXPECT_EQ(l.canales, 2);
    if (c.salida == 1) {
      const Audio V = leer_wav(r.at("voces"), 1);
      const Audio esperado = voz_esperada(X, SEP_SR, static_cast<int64_t>(0.1 * SEP_SR));
      ASSERT_EQ(V.n, X.n);
      for (int64_t i = 0; i < V.n; i += 97) ASSERT_NEAR(V.d[i], esperado.d[i], 2e-6) << i;
    }
    suma_es_la_fuente(r, X);
  }
}

// A classifier that scores every window as speech (or as nothing).
separacion::Clasificador habla(float h) {
  return [h](const float*, int64_t B) {
    std::vector<float> out(static_cast<std::size_t>(B * separacion::HABLA_SALIDAS), 0.0f);
    for (int64_t b = 0; b < B; ++b) out[static_cast<std::size_t>(b * separacion::HABLA_SALIDAS)] = h;
    return out;
  };
}

// Speech only: what the gain takes out of the voice lands in the music.
TEST_F(Separar, SoloHablaMueveLoQuitadoALaMusica) {
  const std::string src = fuente("s.wav", SEP_SR, 2, 2.0);
  const Audio X = decodificado(src, 2, datos_.path);

  const json todo = separar(src, 1.0, 0.2, true, nullptr, {}, habla(1.0f));
  const Audio V1 = leer_wav(todo.at("voces"), 2);
  const Audio esperado = voz_esperada(X, SEP_SR, static_cast<int64_t>(0.2 * SEP_SR));
  for (std::size_t i = 0; i < V1.d.size(); i += 31) ASSERT_NEAR(V1.d[i], esperado.d[i], 2e-6) << i;
  suma_es_la_fuente(todo, X);
  // The speech step's share of the bar: 0.93 .. 0.97, then saving.
  ASSERT_GE(vistos_.size(), 3u);
  EXPECT_NEAR(vistos_[vistos_.size() - 3].first, 0.93, 1e-12) << "the last chunk ends the separation share";

  const json nada = separar(src, 1.0, 0.2, true, nullptr, {}, habla(0.0f));
  EXPECT_EQ(nada.at("nombre_voces"), "s - voces Velmorante 2.wav");
  const Audio V0 = leer_wav(nada.at("voces"), 2);
  for (float v : V0.d) ASSERT_EQ(v, 0.0f);
  const Audio M0 = leer_wav(nada.at("musica"), 2);
  for (std::size_t i = 0; i < X.d.size(); ++i) ASSERT_NEAR(M0.d[i], X.d[i], kLsb) << i;
}

TEST_F(Separar, ProgresoSinHabla) {
  const std::string src = fuente("p.wav", SEP_SR, 1, 2.5);
  separar(src, 1.0, 0.25);
  const std::vector<std::pair<double, std::string>> esperado{
      {0.0, "Leyendo el audio…"},
      {0.05, "Cargando el modelo de separación…"},
      {0.08 + 0.9 * 44100.0 / 110250.0, "Separando voces y música… 40 %"},
      {0.08 + 0.9 * 88200.0 / 110250.0, "Separando voces y música… 80 %"},
      {0.98, "Separando voces y música… 100 %"},
      {0.97, "Guardando las pistas…"},
      {1.0, "Hecho"},
  };
  ASSERT_EQ(vistos_.size(), esperado.size());
  for (std::size_t i = 0; i < esperado.size(); ++i) {
    EXPECT_NEAR(vistos_[i].first, esperado[i].first, 1e-12) << i;
    EXPECT_EQ(vistos_[i].second, esperado[i].second);
  }
  // And without anyone listening.
  EXPECT_NO_THROW(separacion::separar_voces(src, carpeta_, {}, nullptr, nullptr, 1.0, 0.25, false));
}

// Taken names get a number; a protected source's name is never used, nor the
// voice stem's for the music.
TEST_F(Separar, NombresQueNoPisanNada) {
  const std::string src = fuente("boda.wav", SEP_SR, 2, 0.5);
  fs::create_directories(carpeta_);
  kh_test::escribir_bytes(core::join(carpeta_, "boda - voces Velmorante.wav"), "del usuario");
  const std::set<std::string> originales{core::join(carpeta_, "boda - música Velmorante.wav"),
                                         core::join(carpeta_, "boda - voces Velmorante 2.wav")};
  const json r = separar(src, 1.0, 0.1, false, nullptr, originales);
  EXPECT_EQ(r.at("nombre_voces"), "boda - voces Velmorante 3.wav");
  EXPECT_EQ(r.at("nombre_musica"), "boda - música Velmorante 2.wav");
  EXPECT_EQ(kh_test::leer_bytes(core::join(carpeta_, "boda - voces Velmorante.wav")), "del usuario");
}

// Cancelling while separating, while finding the speech or while saving
// leaves the folder as it was: no stem, no partial file, no work file.
TEST_F(Separar, CancelarNoDejaNada) {
  const std::string src = fuente("c.wav", SEP_SR, 2, 2.5);
  fs::create_directories(carpeta_);
  kh_test::escribir_bytes(core::join(carpeta_, "de antes.txt"), "x");
  struct Caso {
    const char* que;
    const char* mensaje;  // cancel at the first progress report starting so
    bool en_habla;        // cancel from inside the classifier
  };
  const Caso casos[] = {
      {"while separating", "Separando", false},
      {"while finding the speech", nullptr, true},
      {"while saving", "Guardando", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    core::CancelToken cancel;
    int clasificadas = 0;
    separacion::Clasificador red = [&](const float* v, int64_t B) {
      ++clasificadas;
      if (c.en_habla) cancel.cancel();
      return habla(1.0f)(v, B);
    };
    auto prog = [&](double, const std::string& m) {
      if (c.mensaje != nullptr && m.rfind(c.mensaje, 0) == 0) cancel.cancel();
    };
    EXPECT_THROW(separacion::separar_voces(src, carpeta_, {}, prog, &cancel, 1.0, 0.25, true, red),
                 mejoras::Cancelado);
    EXPECT_EQ(kh_test::contenido(carpeta_), std::vector<std::string>{"de antes.txt"});
    if (c.en_habla) {
      EXPECT_EQ(clasificadas, 1);
    }
  }
  EXPECT_LT(motor_->llamadas().size(), 3u + 3u + 3u) << "the first case stops after its first chunk";
}

TEST_F(Separar, SinEspacioFallaAntesDelModelo) {
  const std::string src = fuente("e.wav", SEP_SR, 2, 1.0);
  std::string preguntada;
  separacion::set_espacio_libre_for_tests([&](const std::string& p) {
    preguntada = p;
    return 200882000LL - 1;
  });
  try {
    separar(src, 1.0, 0.1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no hay espacio en el disco (hacen falta 0,2 GB libres)");
  }
  EXPECT_EQ(preguntada, carpeta_);
  EXPECT_TRUE(motor_->pedidos().empty());
  EXPECT_TRUE(kh_test::contenido(carpeta_).empty()) << "the decoded work file is gone again";
  // Exactly enough is enough.
  separacion::set_espacio_libre_for_tests([](const std::string&) { return 200882000LL; });
  EXPECT_NO_THROW(separar(src, 1.0, 0.1));
}

TEST_F(Separar, SinMotorNiModuloFallaAlCargarYLimpia) {
  separacion::usar_motor(nullptr);
  const std::string src = fuente("m.wav", SEP_SR, 1, 0.5);
  try {
    separar(src, 1.0, 0.1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "la biblioteca de IA no está disponible en este programa");
  }
  EXPECT_TRUE(kh_test::contenido(carpeta_).empty());
  EXPECT_THROW(separar(src, 0.0, 0.1), std::invalid_argument) << "a chunk of no frames would never end";
  EXPECT_THROW(separar(src, 1.0, -1.0), std::invalid_argument);
}

// Without the runtime here but with the AI module installed, the job goes to
// the helper: the protected paths include the source, the speech choice is a
// boolean, and the helper's result comes back as it was.
TEST_F(Separar, TraspasoAlModulo) {
  separacion::usar_motor(nullptr);
  const std::string base = core::join(core::join(datos_.path, "modulo_ia"), "actual");
  fs::create_directories(core::join(base, "codigo"));
  kh_test::escribir_bytes(core::join(base, "modulo.json"), R"({"version": 1, "plataforma": "mac_x86_64"})");
  const std::string interprete = ia_modulo::interprete_de(base);
  fs::create_directories(core::dirname(interprete));
  kh_test::escribir_bytes(interprete, "#!/bin/sh\nprintf '%s' \"$5\" > \"" + datos_.path +
                                          "/args.txt\"\n"
                                          "printf 'P 0.5000 a medias\\n'\n"
                                          "printf 'R {\"voces\": \"v.wav\", \"dispositivo\": \"mps\"}\\n'\n");
  ::chmod(interprete.c_str(), 0755);

  const std::string src = datos_ / "fuente.wav";
  const std::string otro = datos_ / "otro.wav";
  const json r = separar(src, 60.0, 2.0, false, nullptr, {otro});
  EXPECT_EQ(r, (json{{"voces", "v.wav"}, {"dispositivo", "mps"}}));
  EXPECT_EQ(vistos_, (std::vector<std::pair<double, std::string>>{{0.5, "a medias"}}));
  // The helper writes into a work folder of ours inside the output folder.
  const std::string args = kh_test::leer_bytes(datos_ / "args.txt");
  const std::string trabajo = carpeta_ + "/.korrelhaven_tmp/korrelhaven_";
  const auto en = args.find(trabajo);
  ASSERT_NE(en, std::string::npos) << args;
  EXPECT_EQ(args.substr(0, en) + args.substr(en + trabajo.size() + 6),
            R"({"_fn": "separar", "src": ")" + src + R"(", "carpeta": ")" + R"(", "originales": [")" + src +
                R"(", ")" + otro + R"("], "trozo_s": 60.0, "solape_s": 2.0, "solo_habla": false})");
  EXPECT_TRUE(kh_test::contenido(carpeta_).empty()) << "nothing runs here";
}

}  // namespace
