// The wedding folder chosen whole with «Elegir carpeta…» lists the devices a
// user gets by choosing each device folder on its own (the loose files as one
// last group), and synchronising either listing places the same clips at the
// same places, by the same devices. What a device folder could not read stays
// with that device.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/medios.h"
#include "audio/sonido_generado.h"
#include "carpeta_temporal.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "sync/engine/syncjob.h"

using namespace korrelhaven;

namespace {

using kh_test::ffmpeg;

// A camera clip whose sound is the recording from `at` for `len` seconds.
void camara(const std::string& rec, const std::string& out, double at, double len) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-ss", std::to_string(at), "-t",
          std::to_string(len), "-i", rec, "-map", "0:v", "-map", "1:a", "-t", std::to_string(len), "-c:v",
          "mpeg4", "-c:a", "aac", "-ar", "48000", out});
}

std::vector<std::string> rutas(const json& lista) {
  std::vector<std::string> v;
  for (const auto& f : lista["files"]) v.push_back(f["path"].get<std::string>());
  return v;
}

// A group of the listing as the page sends it to the synchronisation.
media::SourceGroup como_grupo(const json& lista) {
  media::SourceGroup g;
  if (lista["label"].is_string() && !lista["label"].get<std::string>().empty())
    g.device = lista["label"].get<std::string>();
  g.paths = rutas(lista);
  return g;
}

struct Sincronizado {
  int colocados = 0;
  std::map<std::string, double> posiciones;  // by clip name
  std::map<std::string, std::string> dispositivos;
};

Sincronizado sincronizar(const media::SourcesList& fuentes) {
  engine::SyncJob j(std::nullopt, "auto", std::nullopt, nullptr, fuentes);
  j.run();
  Sincronizado s;
  s.colocados = static_cast<int>(j.synced.size());
  for (const auto& c : *j.clips) {
    s.posiciones[c.name] = j.positions.at(c.id);
    s.dispositivos[c.name] = c.group;
  }
  return s;
}

TEST(BodaEntera, ChosenWholeListsAndPlacesWhatItsDeviceFoldersDo) {
  kh_test::TempDir d;
  const std::string boda = d / "Boda Ana y Luis";
  const std::string cam = boda + "/Cam", zoom = boda + "/Zoom";
  core::run_process({"mkdir", "-p", cam + "/DCIM/100MEDIA", zoom, boda + "/.miniaturas"});
  const std::string rec = zoom + "/ZOOM0001.WAV";
  ffmpeg({"-f", "lavfi", "-i",
          "aevalsrc=0.25*sin(2*PI*(300+mod(floor(t/0.7)*337\\,1500))*t)*lt(mod(t*1.37\\,2.3)\\,0.6):s=48000:d=40",
          "-f", "lavfi", "-i", "anoisesrc=d=40:c=pink:a=0.1:r=48000:seed=7", "-filter_complex",
          "[0:a][1:a]amix=inputs=2:normalize=0:duration=longest[a]", "-map", "[a]", "-ac", "1", "-c:a", "pcm_s16le",
          rec});
  camara(rec, cam + "/DCIM/100MEDIA/C0001.MP4", 14, 15);
  // The phone's clip lies loose in the wedding folder.
  const std::string movil = boda + "/VID_20240601.mp4";
  camara(rec, movil, 3, 12);
  // One unreadable file in each device, and a hidden folder that is no device.
  kh_test::escribir_bytes(cam + "/DCIM/100MEDIA/ROTO.MP4", std::string(2048, 'z'));
  kh_test::escribir_bytes(zoom + "/ROTO2.WAV", std::string(2048, 'z'));
  kh_test::escribir_bytes(boda + "/.miniaturas/x.mp4", std::string(2048, 'z'));

  const json entera = add_from_folder(boda);
  ASSERT_TRUE(entera.contains("grupos")) << entera.dump();
  const json& grupos = entera["grupos"];
  ASSERT_EQ(grupos.size(), 3u) << entera.dump();
  EXPECT_EQ(grupos[0]["label"], "Cam");
  EXPECT_EQ(grupos[1]["label"], "Zoom");
  EXPECT_TRUE(grupos[2]["label"].is_null());
  EXPECT_EQ(grupos[0]["sueltos"], false);
  EXPECT_EQ(grupos[2]["sueltos"], true);
  EXPECT_EQ(entera["label"], "Boda Ana y Luis");
  EXPECT_EQ(entera["skipped"], (json{"ROTO.MP4", "ROTO2.WAV"}));

  // The same folders chosen one by one: a device folder, even with its clips
  // in subfolders of its own, is one device named after it.
  const json solo_cam = add_from_folder(cam), solo_zoom = add_from_folder(zoom);
  for (const json* uno : {&solo_cam, &solo_zoom}) ASSERT_EQ((*uno)["grupos"].size(), 1u) << uno->dump();
  EXPECT_EQ(solo_cam["grupos"][0]["label"], "Cam");
  EXPECT_EQ(solo_cam["label"], "Cam");
  const json suelto = describe_files({movil});
  EXPECT_EQ(rutas(grupos[0]), rutas(solo_cam));
  EXPECT_EQ(rutas(grupos[1]), rutas(solo_zoom));
  EXPECT_EQ(rutas(grupos[2]), rutas(suelto));
  EXPECT_EQ(grupos[0]["skipped"], solo_cam["skipped"]);
  EXPECT_EQ(grupos[0]["skipped"], (json{"ROTO.MP4"}));
  EXPECT_EQ(grupos[1]["skipped"], (json{"ROTO2.WAV"}));
  EXPECT_EQ(grupos[2]["skipped"], json::array());
  EXPECT_EQ(rutas(entera), (std::vector<std::string>{cam + "/DCIM/100MEDIA/C0001.MP4", rec, movil}));

  const Sincronizado a_la_vez =
      sincronizar({como_grupo(grupos[0]), como_grupo(grupos[1]), como_grupo(grupos[2])});
  const Sincronizado de_una_en_una =
      sincronizar({como_grupo(solo_cam["grupos"][0]), como_grupo(solo_zoom["grupos"][0]), como_grupo(suelto)});
  EXPECT_EQ(de_una_en_una.colocados, 3);
  EXPECT_EQ(a_la_vez.colocados, de_una_en_una.colocados);
  EXPECT_EQ(a_la_vez.dispositivos, de_una_en_una.dispositivos);
  ASSERT_EQ(a_la_vez.posiciones.size(), de_una_en_una.posiciones.size());
  for (const auto& [nombre, t] : de_una_en_una.posiciones) {
    ASSERT_TRUE(a_la_vez.posiciones.count(nombre)) << nombre;
    EXPECT_NEAR(a_la_vez.posiciones.at(nombre), t, 1e-6) << nombre;
  }
  EXPECT_NEAR(a_la_vez.posiciones.at("C0001.MP4") - a_la_vez.posiciones.at("ZOOM0001.WAV"), 14.0, 0.05);
}

// A folder with loose files only is one device, named after it.
TEST(BodaEntera, FolderWithoutDeviceSubfoldersStaysOneDevice) {
  kh_test::TempDir d;
  const std::string cam = d / "Cam B";
  core::run_process({"mkdir", "-p", cam + "/vacia"});
  for (const char* n : {"A.wav", "B.wav"})
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1:r=48000", "-c:a", "pcm_s16le", cam + "/" + n});
  const json l = add_from_folder(cam);
  ASSERT_EQ(l["grupos"].size(), 1u) << l.dump();
  EXPECT_EQ(l["grupos"][0]["label"], "Cam B");
  EXPECT_EQ(l["grupos"][0]["sueltos"], false);
  EXPECT_EQ(rutas(l["grupos"][0]), (std::vector<std::string>{cam + "/A.wav", cam + "/B.wav"}));
  EXPECT_EQ(rutas(l), rutas(l["grupos"][0]));
}

}  // namespace
