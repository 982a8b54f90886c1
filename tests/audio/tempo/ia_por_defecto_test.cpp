// The tempo tool's AI as the program wires it: the installed module's helper
// process (a fake module), and the beat model in process (the fake AI back end
// and beat package).
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "audio/mejoras/cancelado.h"
#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/modulo_falso.h"
#include "audio/separacion/motor_falso.h"
#include "audio/separacion/ritmo_falso.h"
#include "audio/tempo/ia.h"
#include "audio/tempo/leer_mono.h"
#include "audio/tempo/marcar_cancion.h"
#include "util.h"

namespace {

using tempo_test::contenido;
using tempo_test::existe;
using tempo_test::leer_bytes;

// Each test starts without a module, with this build's back end and package,
// and with the availability answer forgotten; and leaves it so.
class IAPorDefecto : public ::testing::Test {
 protected:
  void SetUp() override { limpiar(); }
  void TearDown() override { limpiar(); }
  static void limpiar() {
    separacion::usar_paquete_ritmo(nullptr);
    separacion::usar_motor(nullptr);
    separacion::olvidar_disponibilidad();
  }
  // A fake module that passes the import test and answers the helper's
  // "tempo" job with `resultado`, leaving its arguments in the note "args".
  void modulo(const std::string& resultado) {
    modulo_.instalar("if [ \"$1\" = -c ]; then exit 0; fi\nprintf '%s' \"$5\" > '" + modulo_.nota("args") +
                     "'\nprintf 'R %s\\n' '" + resultado + "'");
  }
  std::string args() const { return leer_bytes(modulo_.nota("args")); }

  separacion_test::ModuloFalso modulo_;
  tempo_test::TempDir d_;
};

TEST_F(IAPorDefecto, WithoutRuntimeOrModuleTheAICannotRun) {
  EXPECT_FALSE(tempo::ia_tempo_disponible());
  EXPECT_THROW(tempo::detectar_ia(tempo_test::vals() + "/Vals.mp3", d_.path), std::runtime_error);
  EXPECT_TRUE(contenido(d_.path).empty());
}

TEST_F(IAPorDefecto, TheHelperIsAskedForTheTempoJob) {
  modulo(R"({"beats": [2.5, 0.5, 1.0], "downbeats": [0.5]})");
  EXPECT_TRUE(tempo::ia_tempo_disponible());
  const tempo::RitmoIA r = tempo::detectar_ia("/música/Vals.mp3", d_.path);
  EXPECT_EQ(r.beats, (std::vector<double>{2.5, 0.5, 1.0}));
  EXPECT_EQ(r.downbeats, (std::vector<double>{0.5}));
  EXPECT_EQ(args(), R"({"_fn": "tempo", "src": "/m\u00fasica/Vals.mp3", "carpeta": ")" + d_.path +
                        R"(", "originales": [], "trozo_s": 0, "solape_s": 0})");

  // Protected sources given to the hand-off reach the helper, sorted.
  tempo::ArgsAyudante a;
  a.src = "/b/Vals.mp3";
  a.carpeta = d_.path;
  a.originales = {"/b/Vals.mp3", "/a/ñ.wav"};
  EXPECT_EQ(tempo::ia_por_defecto().ayudante(a, nullptr),
            core::json::parse(R"({"beats": [2.5, 0.5, 1.0], "downbeats": [0.5]})"));
  EXPECT_EQ(args(), R"({"_fn": "tempo", "src": "/b/Vals.mp3", "carpeta": ")" + d_.path +
                        R"(", "originales": ["/a/\u00f1.wav", "/b/Vals.mp3"], "trozo_s": 0, "solape_s": 0})");
}

TEST_F(IAPorDefecto, TheSongJobTakesTheHelpersBeats) {
  modulo(R"({"beats": [0.5, 1.0, 1.5, 2.0, 2.5, 3.0], "downbeats": [0.5, 2.0]})");
  const std::string salida = d_ / "salida";
  const tempo::TempoReport r = tempo::marcar_cancion(tempo_test::vals() + "/Vals.mp3", salida, "tiempos", "auto");
  EXPECT_EQ(r.metodo, "ia");
  EXPECT_EQ(r.tiempos, 6);
  EXPECT_EQ(r.bpm, 120.0);
  const core::json a = core::json::parse(args());
  EXPECT_EQ(a["_fn"], "tempo");
  EXPECT_EQ(a["src"], tempo_test::vals() + "/Vals.mp3");
  // The job's own work folder, inside the hidden one.
  EXPECT_EQ(a["carpeta"].get<std::string>().rfind(salida + "/.velmorante_tmp/korrelhaven_", 0), 0u) << a["carpeta"];
  EXPECT_FALSE(existe(salida + "/.velmorante_tmp"));
}

TEST_F(IAPorDefecto, ACancelKillsTheHelper) {
  modulo_.instalar("if [ \"$1\" = -c ]; then exit 0; fi\necho $$ > '" + modulo_.nota("pid.tmp") + "'\nmv '" +
                   modulo_.nota("pid.tmp") + "' '" + modulo_.nota("pid") + "'\nexec sleep 30");
  core::CancelToken cancel;
  std::thread cancelar([&] {
    while (!existe(modulo_.nota("pid"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  EXPECT_THROW(tempo::detectar_ia("/musica/Vals.mp3", d_.path, &cancel), mejoras::Cancelado);
  cancelar.join();
  const pid_t pid = static_cast<pid_t>(std::stol(leer_bytes(modulo_.nota("pid"))));
  // Gone, or only waiting to be reaped by nobody.
  bool vivo = true;
  for (int i = 0; i < 1000 && vivo; ++i) {
    const std::string st = leer_bytes("/proc/" + std::to_string(pid) + "/stat");
    const auto par = st.rfind(')');
    vivo = ::kill(pid, 0) == 0 && par != std::string::npos && st.substr(par + 2, 1) != "Z";
    if (vivo) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(vivo);
}

TEST_F(IAPorDefecto, InProcessTheBeatModelTracksTheSong) {
  const auto motor = separacion_test::MotorFalso::instalar();
  const auto ritmo = separacion_test::RitmoFalso::instalar();
  // A module installed beside a runtime that loads here is not used.
  modulo(R"({"beats": [9.0], "downbeats": []})");
  ritmo->responde({{0.5, 1.0, 1.5}, {0.5}});
  EXPECT_TRUE(tempo::ia_tempo_disponible());
  const tempo::RitmoIA r = tempo::detectar_ia(tempo_test::vals() + "/Vals.mp3", d_.path);
  EXPECT_EQ(r.beats, (std::vector<double>{0.5, 1.0, 1.5}));
  EXPECT_EQ(r.downbeats, (std::vector<double>{0.5}));
  EXPECT_FALSE(existe(modulo_.nota("args")));
  const auto ll = ritmo->llamadas();
  ASSERT_EQ(ll.size(), 1u);
  EXPECT_EQ(ll[0].sr, tempo::SR_IA);
  EXPECT_NEAR(static_cast<double>(ll[0].x.size()), 8.0 * tempo::SR_IA, 0.05 * tempo::SR_IA);
  EXPECT_TRUE(contenido(d_.path).empty());

  // A beat package that does not load: the AI tracker is not available.
  ritmo->falla_carga(true);
  EXPECT_FALSE(tempo::ia_tempo_disponible());
}

}  // namespace
