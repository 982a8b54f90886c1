// Ending the program while a job runs: the job is cancelled and waited for,
// so that nothing it was half writing stays in the user's folders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/herramientas_color.h"
#include "app/herramientas_musica.h"
#include "audio/sonido_generado.h"
#include "core/atomic_file.h"
#include "core/work_dirs.h"
#include "herramientas_fixture.h"

namespace kh_herr {
namespace {

// The partial files anywhere under `dir`.
std::vector<std::string> parciales(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (core::is_partial_name(it->path().filename().string())) v.push_back(it->path().string());
  return v;
}

TEST_F(Herramientas, TerminarCancelaLaCopiaGraduadaYNoDejaElParcial) {
  // Long enough that the graded copy is still being written when the end comes.
  const std::string peli = tmp + "/suelto/C0001.mov";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=120", "-c:v", "mpeg4", "-q:v", "20", peli});
  const std::string antes = core::read_file(peli);
  _start_tool("color", [peli](const core::CancelToken& c) {
    return run_color(c, peli, "look", {}, "teal_orange", 0.8, true, "video", "mp4");
  });
  ASSERT_TRUE(esperar([&] { return !parciales(tmp + "/suelto").empty() || !estado_tool()["running"].get<bool>(); }));
  ASSERT_TRUE(estado_tool()["running"].get<bool>()) << estado_tool().dump();

  EXPECT_EQ(estado_tool().count("cerrando"), 0u);
  EXPECT_TRUE(terminar_trabajos());
  json t = estado_tool();
  EXPECT_FALSE(t["running"].get<bool>());
  EXPECT_EQ(t["message"], "Cancelado.") << t.dump();
  // The page that reads this status learns that the job stopped because the program ends.
  EXPECT_EQ(t["cerrando"], true) << t.dump();
  EXPECT_EQ(estado_sync()["cerrando"], true);
  EXPECT_EQ(parciales(tmp + "/suelto"), std::vector<std::string>{});
  for (const auto& e : fs::recursive_directory_iterator(tmp + "/suelto"))
    EXPECT_EQ(e.path().filename().string().find("coloreado"), std::string::npos) << e.path();
  EXPECT_EQ(core::read_file(peli), antes);
}

TEST_F(Herramientas, TerminarCancelaElTempoMientrasBuscaLosTiemposYNoDejaSuCarpeta) {
  // Ten minutes of clicks: once read, their analysis takes seconds. The end
  // comes while it runs: the job ends as cancelled within the quit's bound,
  // writes no marker and its work folder goes.
  const std::string cancion = tmp + "/suelto/larga.wav";
  kh_test::escribir_wav(cancion, 22050, 1, 600 * 22050, [](int64_t i, int) {
    return (i % 11025) < 660 ? 0.4f * static_cast<float>(std::sin(0.285 * static_cast<double>(i))) : 0.0f;
  });
  _start_tool("tempo", [cancion](const core::CancelToken& c) { return run_tempo(c, {cancion}, "tiempos", "25"); });
  auto buscando = [] {
    const json t = estado_tool();
    return t["message"].get<std::string>().find("Buscando los tiempos") != std::string::npos;
  };
  ASSERT_TRUE(esperar([&] { return buscando() || !estado_tool()["running"].get<bool>(); }));
  ASSERT_TRUE(estado_tool()["running"].get<bool>()) << estado_tool().dump();

  EXPECT_TRUE(terminar_trabajos(5.0));
  const json t = estado_tool();
  EXPECT_FALSE(t["running"].get<bool>());
  EXPECT_EQ(t["message"], "Cancelado.") << t.dump();
  EXPECT_FALSE(fs::exists(tmp + "/suelto/" + core::RESULTS_WORK_DIR));
  for (const auto& e : fs::directory_iterator(tmp + "/suelto"))
    EXPECT_EQ(e.path().filename().string().find("tempo Velmorante"), std::string::npos) << e.path();
}

TEST_F(Herramientas, TerminarCancelaLaSincronizacionYNoDejaElParcial) {
  const std::string copia = boda + "/r - corregido Velmorante.wav";
  std::atomic<bool> escribiendo{false};
  runner_hooks().run = [&](engine::SyncJob& j, const std::optional<std::string>&) {
    core::AtomicFile f(copia, ".parcial");
    escribiendo = true;
    for (;;) {
      j._check();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  ASSERT_TRUE(iniciar_sync());
  std::thread hilo([this] {
    media::SourcesList src{{std::string("Zoom"), {rec}}};
    run_job(src, "auto", "Boda", true, tmp + "/salida");
  });
  ASSERT_TRUE(esperar([&] { return escribiendo.load(); }));
  ASSERT_EQ(parciales(boda).size(), 1u);

  EXPECT_EQ(estado_sync().count("cerrando"), 0u);
  EXPECT_TRUE(terminar_trabajos());
  json s = estado_sync();
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_EQ(s["message"], "Cancelado.");
  EXPECT_EQ(s["cerrando"], true) << s.dump();
  EXPECT_EQ(parciales(boda), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(copia));
  hilo.join();

  // Nothing running: nothing to wait for.
  EXPECT_TRUE(terminar_trabajos(0.0));
}

}  // namespace
}  // namespace kh_herr
