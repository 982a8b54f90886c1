#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "app/ajustes.h"
#include "app/records.h"
#include "app/runner.h"
#include "core/paths.h"
#include "core/reasons.h"
#include "sync/engine/syncjob.h"
#include "audio/mejoras/cancelado.h"
#include <cmath>

using namespace korrelhaven;
namespace fs = std::filesystem;

namespace {

Llavero sin_llavero() {
  Llavero l;
  l.disponible = [] { return false; };
  l.guardar = [](const std::string&, const std::string&) { return false; };
  l.leer = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  l.borrar = [](const std::string&) {};
  return l;
}

engine::ClipRecord clip(int id, const std::string& path, const std::string& group, double dur, bool video) {
  engine::ClipRecord c;
  c.id = id;
  c.path = path;
  c.name = core::basename(path);
  c.rel = c.name;
  c.group = group;
  c.duration = dur;
  if (video) c.video = media::VideoInfo{1920, 1080, 29.97, "h264"};
  c.audio = media::AudioInfo{2, 48000, "aac"};
  return c;
}

// Replaces the engine with a scripted job and records every STATE the page could see.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = core::make_temp_dir("kh_runner_");
    fs::create_directories(tmp + "/datos");
    fs::create_directories(tmp + "/boda");
    std::ofstream(tmp + "/boda/a.mp4") << "x";
    std::ofstream(tmp + "/boda/r.wav") << "x";
    usar_almacen(AlmacenAjustes([this] { return tmp + "/datos"; }, sin_llavero()));
    saved = runner_hooks();
    runner_hooks().run = [this](engine::SyncJob& j, const std::optional<std::string>& d) {
      drift_dir = d;
      script(j);
    };
    runner_hooks().reveal = [this](const std::string& p) { revealed = p; };
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = true;
    STATE.progress = 0.0;
    STATE.message = "Empezando…";
    STATE.error.reset();
    STATE.result = nullptr;
    STATE.outputs.clear();
    LAST.clear();
  }
  void TearDown() override {
    runner_hooks() = saved;
    usar_almacen(std::nullopt);
    core::remove_tree(tmp);
  }
  void go(const std::string& name = "Ana y Luis", bool drift = true, const std::string& fps = "auto") {
    media::SourcesList src{{std::string("Cam A"), {tmp + "/boda/a.mp4"}}, {std::nullopt, {tmp + "/boda/r.wav"}}};
    run_job(src, fps, name, drift, tmp);
  }
  static void success(engine::SyncJob& j) {
    std::string base = j.folder;
    j.clips = std::vector<engine::ClipRecord>{clip(0, base + "/a.mp4", "Cam A", 60, true),
                                              clip(1, base + "/r.wav", "Audio WAV", 120, false)};
    j.positions = {{0, 12.5}, {1, 0.0}};
    j.synced = {0, 1};
    j.conf = {{0, 12.5}, {1, 13.5}};
    j.warnings = {"un aviso"};
    j.unsynced_start = 200.0;
    j.drift_info = std::vector<core::json>{};
    j._p("match", 0.5, "Comparando…");
  }
  std::string tmp;
  RunnerHooks saved;
  std::function<void(engine::SyncJob&)> script = success;
  std::optional<std::string> drift_dir;
  std::string revealed;
};

}  // namespace

TEST_F(Runner, SuccessPublishesResultLastAndOutputs) {
  go();
  json s = estado_sync();
  EXPECT_FALSE(s["running"]);
  EXPECT_EQ(s["progress"], 1.0);
  std::string x = tmp + "/Ana y Luis - Velmorante.xml";
  EXPECT_EQ(s["message"], "Hecho. XML guardado en " + tmp);
  ASSERT_TRUE(s["result"].is_object());
  const json& r = s["result"];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "xml", "xml_name", "fcpxml_name", "seq_name", "clips", "lanes",
                                            "length", "fps", "video_tracks", "audio_tracks", "warnings", "drift",
                                            "unsynced_start", "informe_name"}));
  EXPECT_EQ(r["informe_name"], "Ana y Luis - Velmorante - informe.csv");
  EXPECT_EQ(r["xml"], x);
  EXPECT_EQ(r["fcpxml_name"], "Ana y Luis - Velmorante.fcpxml");
  EXPECT_EQ(r["seq_name"], "Ana y Luis (Velmorante)");
  EXPECT_EQ(r["fps"], "29,97");
  EXPECT_EQ(r["clips"].size(), 2u);
  EXPECT_EQ(r["clips"][0].size(), 13u);
  EXPECT_EQ(r["clips"][0]["conf"], 12);  // half to even
  EXPECT_EQ(r["clips"][1]["conf"], 14);
  EXPECT_NEAR(r["clips"][0]["start"].get<double>(), 12.5, 1.0 / 29.97);
  EXPECT_EQ(r["unsynced_start"], 200.0);
  EXPECT_TRUE(fs::exists(x));
  EXPECT_TRUE(fs::exists(tmp + "/Ana y Luis - Velmorante - informe.csv"));
  EXPECT_EQ(drift_dir, tmp + "/Ana y Luis - audio corregido Velmorante");
  std::lock_guard<std::mutex> g(LOCK);
  EXPECT_TRUE(LAST.filled);
  EXPECT_EQ(LAST.xml, x);
  EXPECT_EQ(LAST.fcp, tmp + "/Ana y Luis - Velmorante.fcpxml");
  EXPECT_EQ(STATE.outputs.size(), 3u);
  EXPECT_FALSE(STATE.job);
}

TEST_F(Runner, ProgressStagesAndSettings) {
  std::vector<double> seen;
  script = [&](engine::SyncJob& j) {
    set_progress("audio", 0.5, "x");
    seen.push_back(estado_sync()["progress"].get<double>());
    set_progress("drift", 1, "x");
    seen.push_back(estado_sync()["progress"].get<double>());
    set_progress("otra", 0.25, "x");
    seen.push_back(estado_sync()["progress"].get<double>());
    success(j);
  };
  _ajustes(json{{"crear_fcpxml", false}, {"abrir_al_terminar", true}});
  go("", false);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_DOUBLE_EQ(seen[0], 0.375);
  EXPECT_DOUBLE_EQ(seen[1], 0.99);
  EXPECT_DOUBLE_EQ(seen[2], 0.25);
  json r = estado_sync()["result"];
  // An empty name takes the wedding folder's
  EXPECT_EQ(r["xml_name"], "boda - Velmorante.xml");
  EXPECT_EQ(r["fcpxml_name"], "");
  EXPECT_FALSE(drift_dir.has_value());
  EXPECT_EQ(revealed, tmp + "/boda - Velmorante.xml");
}

TEST_F(Runner, CancelAndFailure) {
  script = [](engine::SyncJob&) { throw media::Cancelled(); };
  go();
  json s = estado_sync();
  EXPECT_EQ(s["message"], "Cancelado.");
  EXPECT_EQ(s["progress"], 0.0);
  EXPECT_FALSE(s["running"]);
  EXPECT_TRUE(s["result"].is_null());

  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = true;
  }
  script = [](engine::SyncJob& j) {
    j._p("audio", 1.0, "x");
    throw std::runtime_error("");
  };
  go();
  s = estado_sync();
  EXPECT_EQ(s["message"], "Algo ha fallado.");
  EXPECT_EQ(s["error"], core::MOTIVO_GENERAL);  // never a C++ type name
  EXPECT_DOUBLE_EQ(s["progress"].get<double>(), 0.7);  // the last value stays
  std::lock_guard<std::mutex> g(LOCK);
  EXPECT_FALSE(LAST.filled);
  EXPECT_TRUE(STATE.outputs.empty());
}

TEST_F(Runner, TimelineSideFailuresDoNotFailTheRun) {
  // A folder standing where the FCPXML and the report go makes both writes fail.
  fs::create_directories(tmp + "/Boda - Velmorante.fcpxml");
  fs::create_directories(tmp + "/Boda - Velmorante - informe.csv");
  go("Boda");
  json s = estado_sync();
  EXPECT_EQ(s["message"], "Hecho. XML guardado en " + tmp);
  EXPECT_EQ(s["result"]["fcpxml_name"], "");
  // The missing FCPXML is explained, in the result the page shows.
  const json& avisos = s["result"]["warnings"];
  ASSERT_TRUE(avisos.is_array());
  ASSERT_FALSE(avisos.empty());
  const std::string ultimo = avisos.back().get<std::string>();
  EXPECT_EQ(ultimo.rfind("No se ha podido guardar el FCPXML (Final Cut Pro): ", 0), 0u) << ultimo;
  EXPECT_NE(ultimo.find(". El XML de Premiere sí se ha guardado."), std::string::npos) << ultimo;
  EXPECT_EQ(s["result"]["informe_name"], "");
  std::lock_guard<std::mutex> g(LOCK);
  EXPECT_FALSE(LAST.fcp.has_value());
  // Only the timeline is offered: a report that was not written is never listed.
  EXPECT_EQ(STATE.outputs, (std::set<std::string>{tmp + "/Boda - Velmorante.xml"}));
}

// A run that placed no clip saves no timeline, never says "Hecho.", and says
// why; the page still gets the table and the notices.
TEST_F(Runner, NothingPlacedSavesNothingAndSaysWhy) {
  struct Caso {
    const char* que;
    std::string grupo_r;
    std::vector<std::string> mezclados;
    std::string motivo;
  };
  const Caso casos[] = {
      {"one group holds several devices", "Cam A", {"Cam A"},
       "En el grupo «Cam A» hay archivos que suenan a la vez, y no se comparan entre sí: el aviso de abajo dice qué "
       "hacer."},
      {"one device only", "Cam A", {}, "Todos los archivos son de un solo dispositivo («Cam A»)"},
      {"no sound in common", "Audio WAV", {}, "Ningún archivo tiene sonido en común con el de otra cámara"},
  };
  _ajustes(json{{"abrir_al_terminar", true}});
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    {
      std::lock_guard<std::mutex> g(LOCK);
      STATE.running = true;
    }
    script = [&c](engine::SyncJob& j) {
      j.clips = std::vector<engine::ClipRecord>{clip(0, j.folder + "/a.mp4", "Cam A", 60, true),
                                                clip(1, j.folder + "/r.wav", c.grupo_r, 120, false)};
      j.positions = {{0, 0.0}, {1, 62.0}};
      j.unsynced_start = 0.0;
      j.n_unsynced = 2;
      j.grupos_mezclados = c.mezclados;
      if (!c.mezclados.empty()) j.warnings = {engine::aviso_grupos_mezclados(c.mezclados)};
    };
    go("Boda");
    json s = estado_sync();
    const std::string m = s["message"].get<std::string>();
    EXPECT_EQ(m.rfind("Hecho.", 0), std::string::npos) << m;
    EXPECT_EQ(m.rfind("No se ha colocado ningún clip, así que no se ha guardado ninguna secuencia. ", 0), 0u) << m;
    EXPECT_NE(m.find(c.motivo), std::string::npos) << m;
    EXPECT_FALSE(s["running"]);
    EXPECT_TRUE(s["error"].is_null());
    ASSERT_TRUE(s["result"].is_object());
    EXPECT_EQ(s["result"]["xml"], "");
    EXPECT_EQ(s["result"]["informe_name"], "");
    EXPECT_EQ(s["result"]["fcpxml_name"], "");
    EXPECT_EQ(s["result"]["clips"].size(), 2u);
    EXPECT_EQ(s["result"]["warnings"].size(), c.mezclados.size());
    for (const char* f : {"Boda - Velmorante.xml", "Boda - Velmorante.fcpxml", "Boda - Velmorante - informe.csv"})
      EXPECT_FALSE(fs::exists(tmp + "/" + f)) << f;
    EXPECT_EQ(revealed, "");
    std::lock_guard<std::mutex> g(LOCK);
    EXPECT_FALSE(LAST.filled);
    EXPECT_TRUE(STATE.outputs.empty());
  }
  // The guard names the group it saw and what to do, and no shared folder.
  const std::string aviso = engine::aviso_grupos_mezclados({"Cam A"});
  EXPECT_NE(aviso.find("En el grupo «Cam A» hay archivos que suenan a la vez"), std::string::npos) << aviso;
  EXPECT_NE(aviso.find("Pon los archivos de cada cámara o grabadora en su propio grupo"), std::string::npos) << aviso;
  EXPECT_EQ(aviso.find("misma carpeta"), std::string::npos) << aviso;
  EXPECT_NE(engine::aviso_grupos_mezclados({"A", "B"}).find("En los grupos «A» y «B» hay"), std::string::npos);
}

TEST(SyncSlot, TwoSimultaneousStartsOneWins) {
  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = false;
  }
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { won += iniciar_sync() ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  std::lock_guard<std::mutex> g(LOCK);
  STATE.running = false;
}

TEST_F(Runner, BadFrameRateFailsAfterTheJobAndRecordsNothing) {
  go("X", true, "0");
  json s = estado_sync();
  EXPECT_EQ(s["message"], "Algo ha fallado.");
  std::lock_guard<std::mutex> g(LOCK);
  EXPECT_TRUE(STATE.outputs.empty());
}

TEST_F(Runner, NeverRunningFalseWithoutTheResult) {
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      json s = estado_sync();
      if (!s["running"].get<bool>() && s["result"].is_null() && s["message"] != "Empezando…") ++bad;
    }
  });
  go();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ToolSlot, RefusesWhileBusyAndReportsOutcomes) {
  auto wait_idle = [] {
    for (int i = 0; i < 500; ++i) {
      if (!estado_tool()["running"].get<bool>()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  std::atomic<bool> release{false};
  _start_tool("audio", [&](const core::CancelToken&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return json{{"ok", 1}};
  });
  try {
    _start_tool("color", [](const core::CancelToken&) { return json(); });
    ADD_FAILURE() << "second start accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Espera a que termine lo que está en marcha.");
  }
  _tool_progress(-0.3, "a");
  EXPECT_EQ(estado_tool()["progress"], 0.0);
  _tool_progress(1.7, "b");
  EXPECT_EQ(estado_tool()["progress"], 1.0);
  _tool_progress(std::nan(""), "c");
  EXPECT_EQ(estado_tool()["progress"], 1.0);
  release = true;
  wait_idle();
  json t = estado_tool();
  EXPECT_EQ(t["kind"], "audio");
  EXPECT_EQ(t["message"], "Hecho.");
  EXPECT_EQ(t["result"], (json{{"ok", 1}}));

  _start_tool("audio", [](const core::CancelToken& c) -> json {
    while (!c.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw mejoras::Cancelado();
  });
  {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL.cancel->cancel();
  }
  wait_idle();
  EXPECT_EQ(estado_tool()["message"], "Cancelado.");
  EXPECT_EQ(estado_tool()["progress"], 0.0);

  _start_tool("act", [](const core::CancelToken&) -> json { throw std::runtime_error("cancelado"); });
  wait_idle();
  EXPECT_EQ(estado_tool()["message"], "Algo ha fallado.");
  EXPECT_EQ(estado_tool()["error"], "cancelado");

  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = true;
  }
  EXPECT_THROW(_start_tool("audio", [](const core::CancelToken&) { return json(); }), std::invalid_argument);
  std::lock_guard<std::mutex> g(LOCK);
  STATE.running = false;
}

// A job that does not end after its cancel is let go: the slot shows it
// cancelled and takes the next job, and nothing the first one does when it
// comes back (progress, result, end) reaches the slot.
TEST(ToolSlot, AJobLetGoAfterItsCancelWritesNothingMore) {
  auto esperar = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  auto primero = std::make_shared<std::atomic<bool>>(false);
  _start_tool("audio", [primero](const core::CancelToken&) {
    // Deaf to its cancel, like a thread inside a read that never returns.
    while (!*primero) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    _tool_progress(0.9, "tarde");
    return json{{"de", "primero"}};
  });
  cancelar_herramienta();
  ASSERT_TRUE(esperar([] { return !estado_tool()["running"].get<bool>(); })) << "the slot still holds the job";
  EXPECT_EQ(estado_tool()["message"], "Cancelado.");
  EXPECT_TRUE(estado_tool()["error"].is_null()) << estado_tool();

  auto segundo = std::make_shared<std::atomic<bool>>(false);
  _start_tool("color", [segundo](const core::CancelToken&) {
    while (!*segundo) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return json{{"de", "segundo"}};
  });
  _tool_progress(0.25, "segundo");
  // The first comes back and ends (its thread lets go of its flag).
  *primero = true;
  ASSERT_TRUE(esperar([&] { return primero.use_count() == 1; }));
  json t = estado_tool();
  EXPECT_TRUE(t["running"].get<bool>()) << t;
  EXPECT_EQ(t["kind"], "color");
  EXPECT_EQ(t["progress"], 0.25);
  EXPECT_EQ(t["message"], "segundo");
  EXPECT_TRUE(t["result"].is_null()) << t;
  *segundo = true;
  ASSERT_TRUE(esperar([] { return !estado_tool()["running"].get<bool>(); }));
  t = estado_tool();
  EXPECT_EQ(t["message"], "Hecho.");
  EXPECT_EQ(t["result"], (json{{"de", "segundo"}}));
}
