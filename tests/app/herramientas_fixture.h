/*
 * Gives each test a clean start: SetUp makes a temporary tree, installs a settings store and
 * resets the shared STATE, LAST, TOOL and SEPARACION; TearDown puts the hooks back and drops the
 * store before it deletes the tree. A test can then call sincronizar for a finished wedding, start
 * a tool and wait for its final state with esperar_herramienta.
 */
#pragma once
// A scripted synchronised wedding and small helpers for the tool runner tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ajustes.h"
#include "app/records.h"
#include "app/runner.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "sync/engine/syncjob.h"

namespace kh_herr {

using namespace korrelhaven;
namespace fs = std::filesystem;

// Reports itself unavailable, keeps nothing and finds nothing, so settings stored with it do not
// reach the desktop's keyring.
inline Llavero sin_llavero() {
  Llavero l;
  l.disponible = [] { return false; };
  l.guardar = [](const std::string&, const std::string&) { return false; };
  l.leer = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  l.borrar = [](const std::string&) {};
  return l;
}

// Built from the arguments without opening the file. Audio is set even for cameras, so a test that
// wants a silent clip resets it.
inline engine::ClipRecord clip(int id, const std::string& path, const std::string& group, double dur, bool video) {
  engine::ClipRecord c;
  c.id = id;
  c.path = path;
  c.name = core::basename(path);
  c.rel = c.name;
  c.group = group;
  c.duration = dur;
  if (video) c.video = media::VideoInfo{1920, 1080, 25.0, "h264"};
  c.audio = media::AudioInfo{2, 48000, "aac"};
  return c;
}

inline void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
  auto r = core::run_process(args);
  // ASSERT needs a function that returns void, and on failure it goes back to the caller, which
  // carries on.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A noisy tone of `s` seconds, so that the cleaning has something to do.
inline void tono(const std::string& path, double s) {
  ffmpeg({"-f", "lavfi", "-i", "sine=f=330:d=" + std::to_string(s), "-f", "lavfi", "-i",
          "anoisesrc=a=0.02:d=" + std::to_string(s), "-filter_complex", "amix=inputs=2", "-ar", "48000", path});
}

inline bool esperar(const std::function<bool()>& cond, double limite_s = 120.0) {
  auto t0 = std::chrono::steady_clock::now();
  // The condition is tested before the clock, so one that already holds costs no sleep.
  while (!cond()) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > limite_s) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline json esperar_herramienta() {
  // EXPECT lets the state be returned after a timeout too, so the caller can print it.
  EXPECT_TRUE(esperar([] { return !estado_tool()["running"].get<bool>(); }));
  return estado_tool();
}

inline std::set<std::string> salidas() {
  // The caller must not hold LOCK already. The result is a copy, so it can be compared later with
  // the outputs of that moment.
  std::lock_guard<std::mutex> g(LOCK);
  return {STATE.outputs.begin(), STATE.outputs.end()};
}

// A wedding "Boda" in tmp/boda: camera clip 0, recorder clip 1, and recorder
// clip 2 whose clock was corrected (it plays a copy, the source is r2.wav).
// The synchronisation itself is scripted; its main timeline lands in tmp/salida.
class Herramientas : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = core::make_temp_dir("kh_herr_");
    boda = tmp + "/boda";
    cam = boda + "/cam.mp4";
    rec = boda + "/r.wav";
    copia = boda + "/r2 - corregido.wav";
    fs::create_directories(tmp + "/datos");
    fs::create_directories(boda);
    fs::create_directories(tmp + "/salida");
    fs::create_directories(tmp + "/suelto");
    // One letter each: the files exist but are not media, so durations have to come from the clip
    // records.
    for (const auto& f : {cam, rec, copia, boda + "/r2.wav"}) std::ofstream(f) << "x";
    usar_almacen(AlmacenAjustes([this] { return tmp + "/datos"; }, sin_llavero()));
    saved = runner_hooks();
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = false;
    STATE.cerrando = false;
    STATE.outputs.clear();
    LAST.clear();
    TOOL = ToolState{};
    SEPARACION.set(std::nullopt);
  }
  void TearDown() override {
    // The hooks and the store may hold a pointer to this fixture, so they go before it does.
    runner_hooks() = saved;
    usar_almacen(std::nullopt);
    _DEST.d.clear();
    core::remove_tree(tmp);
  }
  void sincronizar() {
    runner_hooks().run = [this](engine::SyncJob& j, const std::optional<std::string>&) {
      auto c2 = clip(2, copia, "Zoom", 30, false);
      c2.orig_path = boda + "/r2.wav";
      c2.corrected = true;
      j.clips = std::vector<engine::ClipRecord>{clip(0, cam, "Cam A", 20, true), clip(1, rec, "Zoom", 30, false), c2};
      // The recorder opens the timeline, the camera enters 5 seconds later, and clip 2 starts at
      // 40, 10 seconds after clip 1 ends.
      j.positions = {{0, 5.0}, {1, 0.0}, {2, 40.0}};
      j.synced = {0, 1, 2};
      j.approx = {2};
      j.conf = {{0, 10.0}, {1, 12.0}};
      j.unsynced_start = std::nullopt;
      j.drift_info = std::vector<core::json>{};
    };
    {
      std::lock_guard<std::mutex> g(LOCK);
      STATE.running = true;
    }
    // The sources name r2.wav, while the clip has the copy as its path and r2.wav as orig_path.
    media::SourcesList src{{std::string("Cam A"), {cam}}, {std::string("Zoom"), {rec, boda + "/r2.wav"}}};
    run_job(src, "auto", "Boda", false, tmp + "/salida");
    _DEST.d.clear();
    ASSERT_EQ(estado_sync()["message"], "Hecho. XML guardado en " + tmp + "/salida");
  }
  std::string tmp, boda, cam, rec, copia;
  RunnerHooks saved;
};

}  // namespace kh_herr
