#include "audio/separacion/ayudante.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "audio/mejoras/cancelado.h"
#include "audio/separacion/disponibilidad.h"
#include "carpeta_temporal.h"
#include "core/paths.h"
#include "proceso_matado.h"
#include "update/modulo_ia.h"

namespace {

using separacion::json;
namespace fs = std::filesystem;

std::string leer(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void escribir(const std::string& p, const std::string& d, mode_t modo = 0644) {
  fs::create_directories(core::dirname(p));
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << d;
  }
  ::chmod(p.c_str(), modo);
}

bool existe(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether a process is gone (or only waits to be reaped).
bool muerto(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  const std::string st = leer("/proc/" + std::to_string(pid) + "/stat");
  const auto par = st.rfind(')');
  return par == std::string::npos || st.substr(par + 2, 1) == "Z";
}

// A data folder of the test's own with an installed fake module whose
// interpreter is the shell script given; the script sees the output folder
// as $KH_CARPETA.
class Ayudante : public ::testing::Test {
 protected:
  void SetUp() override {
    datos_ = core::make_temp_dir("kh_ayudante_test_");
    const std::string d = datos_;
    ia_modulo::configuracion().dir_datos = [d] { return d; };
    carpeta_ = core::join(datos_, "salida");
    fs::create_directories(carpeta_);
    ::setenv("KH_CARPETA", carpeta_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KH_CARPETA");
    ia_modulo::configuracion() = {};
    core::remove_tree(datos_);
  }
  void modulo(const std::string& guion) {
    const std::string base = core::join(core::join(datos_, "modulo_ia"), "actual");
    fs::create_directories(core::join(base, "codigo"));
    escribir(core::join(base, "modulo.json"), R"({"version": 1, "plataforma": "mac_x86_64"})");
    escribir(ia_modulo::interprete_de(base), "#!/bin/sh\n" + guion + "\n", 0755);
  }
  std::string codigo() const { return core::join(datos_, "modulo_ia/actual/codigo"); }

  json correr(const std::string& fn = "separar", const core::CancelToken* cancel = nullptr,
              mejoras::Progreso prog = nullptr) {
    if (!prog) prog = [this](double f, const std::string& m) { vistos_.emplace_back(f, m); };
    return separacion::_separar_externo(core::join(datos_, "fuente/cancion.wav"), carpeta_, std::nullopt, prog,
                                        cancel, json(60.0), json(2.0), fn);
  }

  std::string datos_, carpeta_;
  std::vector<std::pair<double, std::string>> vistos_;
};

TEST(ArgsAyudante, TextoAsciiConSeparadoresYOrden) {
  const std::string t = separacion::_args_ayudante(
      "separar", "/m/canción 🎵.wav", "/sal", std::vector<std::string>{"/b/ñ.wav", "/a/z.wav", "/B"}, json(60.0),
      json(2), json{{"solo_habla", false}, {"trozo_s", 30}});
  EXPECT_EQ(t,
            R"({"_fn": "separar", "src": "/m/canci\u00f3n \ud83c\udfb5.wav", "carpeta": "/sal", )"
            R"("originales": ["/B", "/a/z.wav", "/b/\u00f1.wav"], "trozo_s": 30, "solape_s": 2, "solo_habla": false})");
  EXPECT_EQ(separacion::_args_ayudante("valorar", "/a.wav", "", std::nullopt, json(0), json(0)),
            R"({"_fn": "valorar", "src": "/a.wav", "carpeta": "", "originales": [], "trozo_s": 0, "solape_s": 0})");
}

TEST_F(Ayudante, LineasDelProtocolo) {
  modulo(R"(printf '%s|%s|%s\n' "$1" "$2" "$#" > "$KH_CARPETA/../argv.txt"
printf '%s' "$3" > "$KH_CARPETA/../programa.txt"
printf '%s' "$4" > "$KH_CARPETA/../codigo.txt"
printf '%s' "$5" > "$KH_CARPETA/../args.txt"
printf '%s|%s|%s' "$PYTHONIOENCODING" "$TORCH_HOME" "$HF_HUB_OFFLINE" > "$KH_CARPETA/../env.txt"
printf 'P 0.0000 Leyendo el audio…\n'
printf 'P 0.5000\n'
printf 'P 0.5000 \n'
printf 'P 0.2500 con  dos espacios\r\n'
printf 'P x y\n'
printf 'p 0.1000 no\n'
printf 'Rx\n'
printf '\n'
printf 'basura \377\n'
printf 'R {"a": 1}\n'
printf 'R {"a": "\\u00e9"}\r'
echo aviso >&2
exit 1)");
  const json r = correr();
  EXPECT_EQ(r, (json{{"a", "é"}})) << "the last result line wins, and exit status 1 does not matter";
  const std::vector<std::pair<double, std::string>> esperado = {
      {0.0, "Leyendo el audio…"}, {0.5, ""}, {0.5, ""}, {0.25, "con  dos espacios"}};
  EXPECT_EQ(vistos_, esperado);
  EXPECT_EQ(leer(core::join(datos_, "argv.txt")), "-u|-c|5\n");
  EXPECT_EQ(leer(core::join(datos_, "programa.txt")), separacion::_AYUDANTE);
  EXPECT_EQ(leer(core::join(datos_, "codigo.txt")), codigo());
  // The folder it writes into is a work folder of ours in the output folder's hidden one.
  const std::regex args(R"(\{"_fn": "separar", "src": ")" + core::join(datos_, "fuente/cancion.wav") +
                        R"(", "carpeta": ")" + carpeta_ +
                        R"(/\.korrelhaven_tmp/korrelhaven_\w{6}", "originales": \[\], "trozo_s": 60\.0, )"
                        R"("solape_s": 2\.0\})");
  EXPECT_TRUE(std::regex_match(leer(core::join(datos_, "args.txt")), args)) << leer(core::join(datos_, "args.txt"));
  EXPECT_EQ(leer(core::join(datos_, "env.txt")),
            "utf-8|" + core::join(datos_, "modulo_ia/actual/modelos") + "|1");
}

TEST_F(Ayudante, SinResultadoFalla) {
  const std::string largo(700, 'x');
  const std::pair<std::string, std::string> casos[] = {
      {"printf 'Traceback\\n  File \"m.py\"\\nValueError: boom\\n' >&2; exit 0",
       "la separación ha fallado: ValueError: boom"},
      {"printf 'P 0.5000 casi\\n'; printf '\\n  \\n\\n' >&2; exit 0", "la separación ha fallado"},
      {"exit 3", "la separación ha fallado"},
      {"printf 'uno\\n" + largo + "\\n' >&2; exit 1", "la separación ha fallado: " + std::string(600 - 1, 'x')},
      {"printf 'R no es json\\n'; exit 0", ""},
  };
  for (const auto& [guion, mensaje] : casos) {
    modulo(guion);
    try {
      correr("valorar");
      ADD_FAILURE() << guion;
    } catch (const json::exception&) {
      EXPECT_EQ(mensaje, "") << guion;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), mensaje) << guion;
    }
  }
}

TEST_F(Ayudante, ElProgresoQueRechazaNoCorta) {
  modulo("printf 'P 0.1000 uno\\nP 0.2000 dos\\nR {}\\n'");
  int llamadas = 0;
  EXPECT_EQ(correr("separar", nullptr,
                   [&](double, const std::string&) {
                     ++llamadas;
                     throw std::invalid_argument("no");
                   }),
            json::object());
  EXPECT_EQ(llamadas, 2);
  EXPECT_THROW(correr("valorar", nullptr, [](double, const std::string&) { throw std::logic_error("otro"); }),
               std::logic_error);
}

// The start of a fake helper that writes where a real one does: into the
// folder its arguments give it ($C).
const std::string kCarpetaDada =
    R"sh(C=$(printf '%s' "$5" | sed -n 's/.*"carpeta": "\([^"]*\)".*/\1/p'); [ -n "$C" ] || exit 9
)sh";

// What a cancelled separation's helper wrote goes with its folder; files of
// the same name patterns that are not its own stay, also those that another
// writer made in the output folder while it ran.
TEST_F(Ayudante, CancelarMataElGrupoYLimpiaSoloLoSuyo) {
  // Files of others, there before the run.
  escribir(core::join(carpeta_, "cancion - música Velmorante.wav.parcial"), "de antes");
  escribir(core::join(carpeta_, "otro.parcial"), "del usuario");
  escribir(core::join(carpeta_, ".korrelhaven_tmp/1_5_sep.f32"), "de otro proceso");
  modulo(kCarpetaDada + R"(mkdir -p "$C/.korrelhaven_tmp"
: > "$C/.korrelhaven_tmp/$$_123_sep.f32"
: > "$C/.korrelhaven_tmp/$$_123_sepv.f32"
: > "$C/cancion - voces Velmorante.wav.parcial"
printf '%s' "$C" > "$KH_CARPETA/../suya"
: > "$KH_CARPETA/cancion - voces Velmorante 2.wav.parcial"
: > "$KH_CARPETA/.korrelhaven_tmp/$$_7_sep.f32"
sleep 30 &
echo $! > "$KH_CARPETA/../hijo.pid"
echo $$ > "$KH_CARPETA/../pid"
echo 'P 0.1000 listo'
sleep 30)");
  core::CancelToken cancel;
  std::chrono::steady_clock::time_point cuando;
  auto prog = [&](double, const std::string&) {
    cuando = std::chrono::steady_clock::now();
    cancel.cancel();
  };
  EXPECT_THROW(correr("separar", &cancel, prog), mejoras::Cancelado);
  const double tardo = std::chrono::duration<double>(std::chrono::steady_clock::now() - cuando).count();
  EXPECT_LT(tardo, 2.0);
  const long hijo = std::stol(leer(core::join(datos_, "hijo.pid")));
  const long pid = std::stol(leer(core::join(datos_, "pid")));
  // The helper and what it started go with it.
  for (int i = 0; i < 500 && !muerto(hijo); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(muerto(hijo));
  EXPECT_TRUE(muerto(pid));
  EXPECT_FALSE(existe(leer(core::join(datos_, "suya"))));
  // Written while it ran, by the same name patterns, by someone else.
  const std::string ajeno = std::to_string(pid) + "_7_sep.f32";
  EXPECT_EQ(kh_test::contenido(carpeta_),
            (std::vector<std::string>{".korrelhaven_tmp", "cancion - música Velmorante.wav.parcial",
                                      "cancion - voces Velmorante 2.wav.parcial", "otro.parcial"}));
  std::vector<std::string> suyos{"1_5_sep.f32", ajeno};
  std::sort(suyos.begin(), suyos.end());  // listed in name order, and the pid decides it
  EXPECT_EQ(kh_test::contenido(core::join(carpeta_, ".korrelhaven_tmp")), suyos);

  // Once only its own files were there, the hidden work folder goes too.
  fs::remove(core::join(carpeta_, ".korrelhaven_tmp/1_5_sep.f32"));
  fs::remove(core::join(carpeta_, ".korrelhaven_tmp/" + ajeno));
  modulo(kCarpetaDada + R"(: > "$C/cancion - voces Velmorante.wav.parcial"
echo 'P 0.1000 listo'
sleep 30)");
  core::CancelToken otra;
  auto prog2 = [&](double, const std::string&) { otra.cancel(); };
  EXPECT_THROW(correr("separar", &otra, prog2), mejoras::Cancelado);
  EXPECT_FALSE(existe(core::join(carpeta_, ".korrelhaven_tmp")));
}

// A process killed mid-separation leaves its helper's folder, ours by mark
// or record: the next separation into that output folder removes it.
TEST_F(Ayudante, LaCarpetaDeUnaSeparacionMatadaSeVaConLaSiguiente) {
  escribir(core::join(carpeta_, ".korrelhaven_tmp/korrelhaven_ajeno/boda.wav"), "del usuario");
  modulo(kCarpetaDada + R"(: > "$C/cancion - voces Velmorante.wav.parcial"
printf '%s' "$C" > "$KH_CARPETA/../suya"
echo $$ > "$KH_CARPETA/../pid"
echo 'P 0.1000 listo'
sleep 30)");
  ASSERT_TRUE(kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
    correr("separar", nullptr, [&](double, const std::string&) { aqui(); });
  }));
  // Its helper lives on in a group of its own.
  const long pid = std::stol(leer(core::join(datos_, "pid")));
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
  const std::string suya = leer(core::join(datos_, "suya"));
  ASSERT_TRUE(existe(suya + "/cancion - voces Velmorante.wav.parcial"));
  ASSERT_TRUE(kh_test::esperar_cerrojo_libre(suya));

  modulo("exit 3");
  EXPECT_THROW(correr("separar"), std::runtime_error);
  EXPECT_FALSE(existe(suya));
  EXPECT_EQ(kh_test::contenido(carpeta_), std::vector<std::string>{".korrelhaven_tmp"});
  EXPECT_EQ(leer(core::join(carpeta_, ".korrelhaven_tmp/korrelhaven_ajeno/boda.wav")), "del usuario");
}

// The finished stems come out of the helper's folder into the output folder,
// under the free names a separation here gives them; the result names them there.
TEST_F(Ayudante, LasPistasTerminadasSalenConNombreLibre) {
  escribir(core::join(carpeta_, "cancion - voces Velmorante.wav"), "del usuario");
  modulo(kCarpetaDada + R"(mkdir -p "$C/.korrelhaven_tmp"
: > "$C/.korrelhaven_tmp/$$_1_sep.f32"
printf voz > "$C/cancion - voces Velmorante.wav"
printf musica > "$C/cancion - música Velmorante.wav"
printf 'R {"voces": "%s", "musica": "%s", "nombre_voces": "cancion - voces Velmorante.wav", "segundos": 1}\n' \
  "$C/cancion - voces Velmorante.wav" "$C/cancion - música Velmorante.wav")");
  const json r = correr();
  const std::string voces = core::join(carpeta_, "cancion - voces Velmorante 2.wav");
  const std::string musica = core::join(carpeta_, "cancion - música Velmorante.wav");
  EXPECT_EQ(r, (json{{"voces", voces}, {"musica", musica}, {"nombre_voces", "cancion - voces Velmorante 2.wav"},
                     {"segundos", 1}}));
  EXPECT_EQ(leer(voces), "voz");
  EXPECT_EQ(leer(musica), "musica");
  EXPECT_EQ(leer(core::join(carpeta_, "cancion - voces Velmorante.wav")), "del usuario");
  EXPECT_EQ(kh_test::contenido(carpeta_), (std::vector<std::string>{"cancion - música Velmorante.wav",
                                                            "cancion - voces Velmorante 2.wav",
                                                            "cancion - voces Velmorante.wav"}));
}

TEST_F(Ayudante, OtrosTrabajosNoLimpian) {
  modulo(R"(: > "$KH_CARPETA/cancion - voces Velmorante.wav.parcial"
echo 'P 0.1000 listo'
sleep 30)");
  core::CancelToken cancel;
  EXPECT_THROW(correr("valorar", &cancel, [&](double, const std::string&) { cancel.cancel(); }), mejoras::Cancelado);
  EXPECT_TRUE(existe(core::join(carpeta_, "cancion - voces Velmorante.wav.parcial")));
  // A failure that is not a cancel cleans a separation too.
  modulo(kCarpetaDada + R"(: > "$C/cancion - voces Velmorante 2.wav.parcial"
printf '%s' "$C" > "$KH_CARPETA/../suya"
echo 'Error: roto' >&2)");
  EXPECT_THROW(correr("separar"), std::runtime_error);
  EXPECT_FALSE(existe(leer(core::join(datos_, "suya"))));
  EXPECT_EQ(kh_test::contenido(carpeta_), std::vector<std::string>{"cancion - voces Velmorante.wav.parcial"});
}

TEST_F(Ayudante, SinModuloNoArrancaNada) {
  try {
    correr();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "el módulo de IA no está instalado");
  }
}

}  // namespace
