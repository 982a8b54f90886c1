// Synchronising the same folders again after the tools wrote their copies
// beside the clips (a graded copy and a mastered film next to the camera
// clip): the folders list the same files as the first time, and the same
// clips are placed at the same positions.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/medios.h"
#include "audio/sonido_generado.h"
#include "audio/master/masterizar_pelicula.h"
#include "carpeta_temporal.h"
#include "color/crear.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "sync/engine/syncjob.h"

using namespace korrelhaven;

namespace {

using kh_test::ffmpeg;

struct Sincronizado {
  media::SourcesList fuentes;
  std::map<std::string, double> posiciones;  // by clip name
  int sin_colocar = 0;
};

// The device folders listed as the page lists a chosen folder, then a whole
// synchronisation of them.
Sincronizado sincronizar(const std::string& boda) {
  Sincronizado s;
  for (const char* dispositivo : {"Cam", "Zoom"}) {
    const json lista = add_from_folder(core::join(boda, dispositivo));
    media::SourceGroup g{dispositivo, {}};
    for (const auto& f : lista["files"]) g.paths.push_back(f["path"].get<std::string>());
    s.fuentes.push_back(std::move(g));
  }
  engine::SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, s.fuentes);
  j.run();
  for (const auto& c : *j.clips) s.posiciones[c.name] = j.positions.at(c.id);
  s.sin_colocar = j.n_unsynced;
  return s;
}

TEST(Resincronizar, ToolCopiesBesideTheClipsChangeNothing) {
  kh_test::TempDir d;
  const std::string cam = d / "Cam", zoom = d / "Zoom";
  core::run_process({"mkdir", "-p", cam, zoom});
  const std::string rec = zoom + "/ZOOM0001.WAV", clip = cam + "/C0001.MP4";
  ffmpeg({"-f", "lavfi", "-i",
          "aevalsrc=0.25*sin(2*PI*(300+mod(floor(t/0.7)*337\\,1500))*t)*lt(mod(t*1.37\\,2.3)\\,0.6):s=48000:d=40",
          "-f", "lavfi", "-i", "anoisesrc=d=40:c=pink:a=0.1:r=48000:seed=7", "-filter_complex",
          "[0:a][1:a]amix=inputs=2:normalize=0:duration=longest[a]", "-map", "[a]", "-ac", "1", "-c:a", "pcm_s16le",
          rec});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-ss", "14", "-t", "15", "-i", rec, "-map", "0:v",
          "-map", "1:a", "-t", "15", "-c:v", "mpeg4", "-c:a", "aac", "-ar", "48000", clip});

  const Sincronizado antes = sincronizar(d.path);
  ASSERT_EQ(antes.sin_colocar, 0);
  ASSERT_EQ(antes.posiciones.size(), 2u);
  EXPECT_NEAR(antes.posiciones.at("C0001.MP4") - antes.posiciones.at("ZOOM0001.WAV"), 14.0, 0.05);

  // Grade the camera clip into a copy beside it, and master it there.
  const json graded = color::crear(clip, cam, "look", {}, "teal_orange", 0.8, true, std::nullopt, "video", "mp4");
  ASSERT_TRUE(graded["video"].is_string());
  const auto master = master::masterizar_pelicula(clip, cam, "redes", false, "", {}, {}, nullptr, false);
  ASSERT_TRUE(master.video.has_value());
  for (const std::string& p : {graded["video"].get<std::string>(), *master.video, master.audio})
    ASSERT_TRUE(kh_test::existe(p)) << p;

  const Sincronizado despues = sincronizar(d.path);
  EXPECT_EQ(despues.fuentes, antes.fuentes);
  EXPECT_EQ(despues.sin_colocar, 0);
  ASSERT_EQ(despues.posiciones.size(), antes.posiciones.size());
  for (const auto& [nombre, t] : antes.posiciones) {
    ASSERT_TRUE(despues.posiciones.count(nombre)) << nombre;
    EXPECT_NEAR(despues.posiciones.at(nombre), t, 1e-6) << nombre;
  }
}

}  // namespace
