/*
 * Tests the helpers the tools share, then two whole tools: audio improvement and mastering. The
 * early tests call the helpers directly, following a job's path from choosing files and reporting
 * progress to building a changed timeline and exporting it beside the main one. The later ones
 * hand a closure to _start_tool and read message, error, result and progress from the state that
 * esperar_herramienta returns. Files are tied to clips through the synchronised wedding, so a test
 * that needs one calls sincronizar() first. The record behind salidas() grows during a test, which
 * is why counts are compared with an earlier size or a running total.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/herramientas.h"
#include "app/herramientas_audio.h"
#include "app/http/handler.h"
#include "app/variante.h"
#include "audio/master/informe.h"
#include "herramientas_fixture.h"
#include "sync/engine/export_view.h"

using namespace korrelhaven;
using namespace kh_herr;

TEST_F(Herramientas, PreparaSeleccionYCasosQueSeDescartan) {
  std::ofstream(boda + "/notas.txt") << "x";
  std::ofstream(boda + "/.oculto.wav") << "x";
  // This file holds one letter and is still accepted below, so the selection does not depend on
  // the content being readable sound.
  std::ofstream(tmp + "/suelto/s.wav") << "x";

  // Before any synchronisation every file is loose.
  Seleccion antes = _preparar(json::array({{{"path", rec}, {"id", 1}}}));
  ASSERT_EQ(antes.size(), 1u);
  EXPECT_FALSE(antes[0].clip);
  // With no wedding there are no clip paths to add, so the protected set is just the chosen file.
  EXPECT_EQ(_originales(antes), (std::set<std::string>{rec}));

  sincronizar();
  // Fifteen entries, of which five survive: two repeat an earlier file, seven have no usable path
  // (absent, null, empty, a folder, a missing file, a text file, a hidden file) and one is not a
  // map. The survivors keep the order in which they were given.
  json items = json::array({
      {{"path", boda + "/../boda/r.wav"}, {"id", 1}},  // another form of the same file: its id wins
      {{"path", rec}, {"id", 0}},
      {{"path", cam}, {"id", 0}},
      {{"path", cam}},
      {{"id", 2}},
      {{"path", nullptr}},
      {{"path", ""}},
      {{"path", boda}},
      {{"path", boda + "/falta.wav"}},
      {{"path", boda + "/notas.txt"}},
      {{"path", boda + "/.oculto.wav"}},
      {{"path", copia}, {"id", 2}},
      {{"path", boda + "/r2.wav"}, {"id", 2}},  // the source recording of a corrected clip is loose
      {{"path", tmp + "/suelto/s.wav"}, {"id", "0"}},
      "no soy un mapa",
  });
  Seleccion s = _preparar(items);
  ASSERT_EQ(s.size(), 5u);
  // The path was given with a ".." in it and comes back in its plain form; that is also what lets
  // the second entry be recognised as a repeat.
  EXPECT_EQ(s[0].path, rec);
  ASSERT_TRUE(s[0].clip);
  EXPECT_EQ(s[0].clip->id, 1);
  EXPECT_EQ(s[1].path, cam);
  ASSERT_TRUE(s[1].clip);
  EXPECT_EQ(s[1].clip->id, 0);  // id 0 is an id like any other
  EXPECT_EQ(s[2].path, copia);
  ASSERT_TRUE(s[2].clip);
  EXPECT_EQ(s[2].clip->id, 2);
  EXPECT_EQ(s[3].path, boda + "/r2.wav");
  EXPECT_FALSE(s[3].clip);
  EXPECT_EQ(s[4].path, tmp + "/suelto/s.wav");
  EXPECT_FALSE(s[4].clip);  // an id sent as text names no clip

  // Another clip's id, or none, leaves a clip's file loose.
  Seleccion otro = _preparar(json::array({{{"path", cam}, {"id", 1}}}));
  // Path and id must both agree: cam is clip 0, so id 1 does not tie it to a clip even though clip
  // 1 exists.
  EXPECT_FALSE(otro[0].clip);
  Seleccion sin_id = _preparar(json::array({{{"path", cam}}}));
  EXPECT_FALSE(sin_id[0].clip);

  // Protected: the selection and every clip path, with the corrected copy's source.
  EXPECT_EQ(_originales(otro), (std::set<std::string>{cam, rec, copia, boda + "/r2.wav"}));

  // An empty list, a null and a list whose one entry is discarded end in the same error.
  // ADD_FAILURE does not leave the loop, so the remaining cases still run.
  for (const json& vacio : {json::array(), json(nullptr), json::array({{{"path", boda + "/notas.txt"}}})}) {
    try {
      _preparar(vacio);
      ADD_FAILURE() << vacio.dump();
    } catch (const http::ValueError& e) {
      EXPECT_STREQ(e.what(), "Añade al menos un archivo.");
    }
  }
}

TEST_F(Herramientas, CarpetaSalidaYSalidasProducidas) {
  std::string f = tmp + "/suelto";
  std::string c = _carpeta_salida(f + "/s.wav", "audio mejorado");
  EXPECT_EQ(c, f + "/Velmorante - audio mejorado");
  // Working out the name does not create the folder.
  EXPECT_FALSE(fs::exists(c));

  registrar_salidas({f + "/hecho.wav"});
  // Paths are compared in normalised form: "/../suelto//./" collapses to the registered path.
  EXPECT_TRUE(_es_salida(f + "/../suelto//./hecho.wav"));
  EXPECT_TRUE(_es_salida(f + "/hecho.wav"));  // never written: deleted files still count
  EXPECT_FALSE(_es_salida(f + "/otro.wav"));
  std::ofstream(f + "/existe.wav") << "x";
  // Being on disk is not enough; what counts is having been registered.
  EXPECT_FALSE(_es_salida(f + "/existe.wav"));
}

TEST_F(Herramientas, ProgresoPorArchivo) {
  // The index starts at 0 and the bar is (index + fraction) / total: the second of four files,
  // half done, gives (1 + 0.5) / 4 = 0.375. The message gets the bare file name in front, without
  // its folder.
  progreso_de_archivo(1, 4, "/x/b.wav")(0.5, "Guardando la copia mejorada…");
  json t = estado_tool();
  EXPECT_DOUBLE_EQ(t["progress"].get<double>(), 0.375);
  EXPECT_EQ(t["message"], "b.wav · Guardando la copia mejorada…");
  progreso_de_archivo(2, 3, "/x/c.wav")(0.5, "m");
  EXPECT_NEAR(estado_tool()["progress"].get<double>(), 2.5 / 3, 1e-12);
}

// A step's own percentage at the end of a message becomes the whole job's,
// the figure the bar shows; every other text stays as the tool wrote it.
TEST_F(Herramientas, ElPorcentajeDelTextoEsElDeLaBarra) {
  // The figure is replaced when the text ends in a number, a space and "%", and the number starts
  // the text or follows a space. So "7 %" becomes "50 %", while "20%" (no space), "x2 %" (digit
  // joined to a letter) and "vale %" (no number) stay. In the first case 0.3 + 0.7 * 0.02 = 0.314,
  // shown as 31.
  struct Caso {
    double f;
    const char* msg;
    const char* visto;
  } casos[] = {
      {0.3 + 0.7 * 0.02, "Aplicando el color al vídeo… 2 %", "Aplicando el color al vídeo… 31 %"},
      {0.905, "Creando la película masterizada… 5 %", "Creando la película masterizada… 91 %"},
      {1.0, "Guardando… 100 %", "Guardando… 100 %"},
      {0.0, "Mezclando… 0 %", "Mezclando… 0 %"},
      {0.5, "Mirando tu película…", "Mirando tu película…"},
      {0.5, "Comparando audios (3/7)", "Comparando audios (3/7)"},
      {0.5, "subida al 20%", "subida al 20%"},
      {0.5, "casi x2 %", "casi x2 %"},
      {0.5, "vale %", "vale %"},
      {0.5, " %", " %"},
      {0.5, "7 %", "50 %"},
  };
  for (const auto& c : casos) {
    _tool_progress(c.f, c.msg);
    json t = estado_tool();
    EXPECT_EQ(t["message"], c.visto) << c.msg;
    // Rounding touches the text alone; the stored progress keeps its full value, 0.314 and not
    // 0.31.
    EXPECT_DOUBLE_EQ(t["progress"].get<double>(), c.f) << c.msg;
  }
  // One file of two: the file's own share becomes the job's.
  progreso_de_archivo(1, 2, "/x/b.wav")(0.5, "Limpiando el audio… 50 %");
  // (1 + 0.5) / 2 = 0.75, so the file's own 50 % is shown as 75 %.
  EXPECT_EQ(estado_tool()["message"], "b.wav · Limpiando el audio… 75 %");
}

namespace {

// Five clips 0..4; clip 2 is a camera, clip 3 was placed by camera time, clip 4 has no score.
engine::SyncResult cinco() {
  engine::SyncResult r;
  for (int i = 0; i < 5; ++i) r.clips.push_back(clip(i, "/b/c" + std::to_string(i) + ".wav", "G", 10, i == 2));
  // A value unlike the other clips', to show that fields a split does not replace are carried
  // over.
  r.clips[1].rel = "sub/c1.wav";
  r.positions = {{0, 0.0}, {1, 1.5}, {2, 2.0}, {3, 3.0}, {4, 4.0}};
  r.synced = {0, 1, 2, 3};
  r.approx = {3};
  // The score is the id plus one, so a score taken from the wrong clip would show in the checks.
  r.conf = {{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}};
  r.folder = "/b";
  r.unsynced_start = 9.0;
  return r;
}

// Keeps the list's order, so comparing against it checks where the clips stand as well as which
// ones are there.
std::vector<int> ids(const VariantJob& v) {
  std::vector<int> o;
  for (const auto& c : v.clips) o.push_back(c.id);
  return o;
}

}  // namespace

TEST(Variante, CopiaCambiaYDivide) {
  const engine::SyncResult boda = cinco();
  // A second copy to compare with at the end, when the variants have been built and edited.
  const engine::SyncResult antes = boda;

  // Nothing asked: the same timeline.
  VariantJob igual = _copia_job(boda, {});
  EXPECT_EQ(ids(igual), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(igual.positions, boda.positions);
  EXPECT_EQ(igual.unsynced_start, 9.0);
  EXPECT_EQ(igual.folder, "/b");

  // The new name comes from the new path, while id, group and membership of the sets stay with the
  // clip. Id 99 matches no clip and is passed over without an error.
  VariantJob cambio = _copia_job(boda, {{3, "/n/X.wav"}, {99, "/n/nadie.wav"}});
  EXPECT_EQ(cambio.clips[3].path, "/n/X.wav");
  EXPECT_EQ(cambio.clips[3].name, "X.wav");
  EXPECT_EQ(cambio.clips[3].id, 3);
  EXPECT_EQ(cambio.clips[3].group, "G");
  EXPECT_TRUE(cambio.synced.count(3) && cambio.approx.count(3));
  EXPECT_EQ(cambio.clips.size(), 5u);

  CamposAudio a{44100, 1, "pcm_s24le"};
  Dividir d{{1, {{"/n/V.wav", "G · voces", a}, {"/n/M.wav", "G · música", a}}},
            {3, {{"/n/V3.wav", "G · voces", a}, {"/n/M3.wav", "G · música", a}}}};
  VariantJob v = _copia_job(boda, {{1, "/n/cambiado.wav"}}, d);  // split wins over change
  // The parts take the place of the clip they came from and get new ids after the highest in use,
  // 4: clip 1 becomes 5 and 6, clip 3 becomes 7 and 8.
  EXPECT_EQ(ids(v), (std::vector<int>{0, 5, 6, 2, 7, 8, 4}));
  const auto& c5 = v.clips[1];
  EXPECT_EQ(c5.path, "/n/V.wav");
  EXPECT_EQ(c5.name, "V.wav");
  EXPECT_EQ(c5.group, "G · voces");
  EXPECT_EQ(v.clips[2].group, "G · música");
  EXPECT_EQ(c5.rel, "sub/c1.wav");  // other keys stay
  ASSERT_TRUE(c5.audio);
  // The field order differs between the two types: CamposAudio starts with the sample rate,
  // AudioInfo with the channels.
  EXPECT_EQ(*c5.audio, (media::AudioInfo{1, 44100, "pcm_s24le"}));
  // Both parts start where clip 1 did, at 1.5, so voices and music stay aligned.
  EXPECT_EQ(v.positions.at(5), 1.5);
  EXPECT_EQ(v.positions.at(6), 1.5);
  EXPECT_EQ(v.conf.at(6), 2.0);
  // Parts inherit the state of their source: clip 1 was placed by sound, clip 3 also counts as
  // approximate, and so does its part 8.
  EXPECT_TRUE(v.synced.count(5) && !v.approx.count(5));
  EXPECT_TRUE(v.synced.count(7) && v.approx.count(8));
  EXPECT_EQ(v.positions.count(1), 1u);  // the split clip's own entries stay in the maps

  // A clip without score, unplaced, with no sound; an empty split list drops the clip.
  engine::SyncResult b2 = boda;
  b2.clips[4].audio.reset();
  VariantJob w = _copia_job(b2, {}, {{4, {{"/n/V4.wav", "G · voces", CamposAudio{std::nullopt, 1, std::nullopt}}}},
                                     {0, {}}});
  // Clip 0 disappears because its list of parts is empty, and clip 4 is replaced by one part,
  // which takes id 5.
  EXPECT_EQ(ids(w), (std::vector<int>{1, 2, 3, 5}));
  EXPECT_EQ(w.conf.at(5), 0.0);
  EXPECT_FALSE(w.synced.count(5) || w.approx.count(5));
  // With no audio data on the clip to fall back on, the missing rate becomes 0 and the missing
  // codec an empty text.
  EXPECT_EQ(*w.clips[3].audio, (media::AudioInfo{1, 0, ""}));

  // The copies are the variant's own.
  v.clips[0].path = "/otro";
  // v.clips[0] is a copy of clip 0, so changing its path must not reach the wedding's record.
  EXPECT_EQ(boda.clips[0].path, antes.clips[0].path);
  EXPECT_EQ(boda.clips.size(), antes.clips.size());
  EXPECT_EQ(boda.positions, antes.positions);

  // An empty result is refused rather than copied into an empty variant.
  EXPECT_THROW(_copia_job(engine::SyncResult{}, {}), std::invalid_argument);
}

TEST(Variante, NombresDeLaVariante) {
  // The extension is cut at the last dot of the file name. Dots in a folder ("/a.b/Boda") or at
  // the start of the name (".oculto") do not count, and "..x.y.xml" loses just ".xml".
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"/a/Boda - Velmorante.xml", "/a/Boda - Velmorante (audio mejorado)"},
      {"/a/Boda", "/a/Boda (audio mejorado)"},
      {"/a.b/Boda", "/a.b/Boda (audio mejorado)"},
      {"/a/.oculto", "/a/.oculto (audio mejorado)"},
      {"/a/..x.y.xml", "/a/..x.y (audio mejorado)"},
  };
  for (const auto& [xml, base] : casos) EXPECT_EQ(base_variante(xml, "audio mejorado"), base) << xml;
}

TEST_F(Herramientas, ExportaVarianteJuntoALaPrincipal) {
  exporter::SyncResultView vacia;
  // With an empty view and no wedding synchronised, the export throws instead of writing a file.
  EXPECT_THROW(_exportar_variante(vacia, "canciones"), std::out_of_range);

  sincronizar();
  Boda b = boda_actual();
  ASSERT_TRUE(b.hay);
  std::string base = tmp + "/salida/Boda - Velmorante (canciones)";
  // The marker at second 3 also tells this export apart from the next one, which is made without
  // markers.
  json r = _exportar_variante(engine::view_of(*b.job), "canciones", {{3.0, "Canción", ""}});
  EXPECT_EQ(r, (json{{"xml", base + ".xml"},
                     {"xml_name", "Boda - Velmorante (canciones).xml"},
                     {"fcpxml_name", "Boda - Velmorante (canciones).fcpxml"},
                     {"seq_name", "Boda (Velmorante, canciones)"}}));
  std::string x = core::read_file(base + ".xml");
  EXPECT_NE(x.find("Boda (Velmorante, canciones)"), std::string::npos);
  EXPECT_NE(x.find("Canción"), std::string::npos);
  EXPECT_NE(x.find(">r.wav<"), std::string::npos);  // the runners' tests look for its absence
  EXPECT_TRUE(fs::exists(base + ".fcpxml"));
  EXPECT_TRUE(salidas().count(base + ".xml") && salidas().count(base + ".fcpxml"));

  // Again with the same suffix: the same pair, replaced.
  fs::remove(base + ".xml");
  // The file returns under the same name with no number added, unlike the improved audio, where a
  // repeat gets a " 2".
  _exportar_variante(engine::view_of(*b.job), "canciones");
  EXPECT_EQ(core::read_file(base + ".xml").find("Canción"), std::string::npos);

  // A failing FCPXML writer leaves the xmeml variant standing.
  std::string m = tmp + "/salida/Boda - Velmorante (marcadores de música)";
  // A folder with the file's name makes the writer fail, since it cannot be opened for writing.
  fs::create_directories(m + ".fcpxml");
  json f = _exportar_variante(b, engine::view_of(*b.job), "marcadores de música");
  // An empty name is how the caller learns that there is no FCPXML; no exception reaches it.
  EXPECT_EQ(f["fcpxml_name"], "");
  EXPECT_TRUE(salidas().count(m + ".xml"));
  EXPECT_FALSE(salidas().count(m + ".fcpxml"));

  // A failing xmeml writer records nothing.
  std::string z = tmp + "/salida/Boda - Velmorante (z)";
  fs::create_directories(z + ".xml");
  // Here the error does reach the caller, and the FCPXML is not left behind on its own.
  EXPECT_ANY_THROW(_exportar_variante(b, engine::view_of(*b.job), "z"));
  EXPECT_FALSE(fs::exists(z + ".fcpxml"));
  EXPECT_FALSE(salidas().count(z + ".xml"));
}

TEST_F(Herramientas, MejoraUnaGrabadoraDeLaBodaYUnArchivoSuelto) {
  tono(rec, 2.0);
  // Both recordings last over a second, the least the tool accepts; the next test uses 0.4 seconds
  // to make it fail.
  tono(tmp + "/suelto/s.wav", 1.5);
  sincronizar();
  json items = json::array({{{"path", rec}, {"id", 1}}, {{"path", tmp + "/suelto/s.wav"}}});
  // The items are captured by value because the closure may still be needed after this statement
  // ends.
  _start_tool("audio", [items](const core::CancelToken& c) { return run_audio(c, items, "media", true, "", true); });
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["progress"], 1.0);
  const json& r = t["result"];
  ASSERT_EQ(r["archivos"].size(), 2u);
  // A clip's copy goes to the wedding's output folder, under the wedding's name; a loose file's
  // copy goes to a folder beside the original.
  std::string mejorado = tmp + "/salida/Boda - audio mejorado Velmorante/r - mejorado Velmorante.wav";
  std::string suelto = tmp + "/suelto/Velmorante - audio mejorado/s - mejorado Velmorante.wav";
  EXPECT_EQ(r["archivos"][0]["archivo"], mejorado);
  EXPECT_EQ(r["archivos"][1]["archivo"], suelto);
  EXPECT_TRUE(fs::exists(mejorado));
  EXPECT_TRUE(fs::exists(suelto));
  std::string base = tmp + "/salida/Boda - Velmorante (audio mejorado)";
  EXPECT_EQ(r["xml"], base + ".xml");
  EXPECT_EQ(r["xml_name"], "Boda - Velmorante (audio mejorado).xml");
  EXPECT_EQ(r["fcpxml_name"], "Boda - Velmorante (audio mejorado).fcpxml");
  EXPECT_EQ(r["seq_name"], "Boda (Velmorante, audio mejorado)");
  std::string x = core::read_file(base + ".xml");
  EXPECT_NE(x.find("r - mejorado Velmorante.wav"), std::string::npos);
  // The variant uses the improved copy in place of the recording, while the camera, which was not
  // chosen, remains.
  EXPECT_EQ(x.find(">r.wav<"), std::string::npos);
  EXPECT_NE(x.find("cam.mp4"), std::string::npos);
  for (const auto& p : {mejorado, suelto, base + ".xml", base + ".fcpxml"}) EXPECT_TRUE(salidas().count(p)) << p;
  // The wedding's own record is untouched.
  EXPECT_EQ(boda_actual().job->clips[1].path, rec);

  // Without the variant: the same kind of file, no timeline, only "archivos".
  _start_tool("audio", [this](const core::CancelToken& c) {
    return run_audio(c, json::array({{{"path", rec}, {"id", 1}}}), "", false, "redes", false);
  });
  t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["result"].size(), 1u);
  // The copy from the first run is still there, so this one takes the next free number instead of
  // replacing it.
  EXPECT_EQ(t["result"]["archivos"][0]["nombre"], "r - mejorado Velmorante 2.wav");
}

TEST_F(Herramientas, MejoraQueFallaOSeCancela) {
  tono(rec, 2.0);
  tono(tmp + "/suelto/corto.wav", 0.4);
  sincronizar();

  // The missing file is discarded by the selection, which leaves nothing to do: the same error as
  // for an empty list.
  _start_tool("audio", [](const core::CancelToken& c) {
    return run_audio(c, json::array({{{"path", "/nope.wav"}}}), "media", false, "", true);
  });
  json t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  EXPECT_EQ(t["error"], "Añade al menos un archivo.");
  EXPECT_TRUE(t["result"].is_null());

  // The second file is too short: the failure names it, and the first one's
  // copy stays recorded and is the result, as on success; no variant.
  const std::string hecho = tmp + "/salida/Boda - audio mejorado Velmorante/r - mejorado Velmorante.wav";
  std::size_t antes = salidas().size();
  _start_tool("audio", [this](const core::CancelToken& c) {
    return run_audio(c, json::array({{{"path", rec}, {"id", 1}}, {{"path", tmp + "/suelto/corto.wav"}}}), "media",
                     false, "", true);
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  EXPECT_EQ(t["error"], "corto.wav: el audio dura menos de un segundo");
  // The first of two files was finished, so the bar had reached at least (1 + 0) / 2 = 0.5.
  EXPECT_GE(t["progress"].get<double>(), 0.5);  // left where the failure found it
  EXPECT_EQ(salidas().size(), antes + 1);
  EXPECT_TRUE(salidas().count(hecho));
  EXPECT_FALSE(fs::exists(tmp + "/salida/Boda - Velmorante (audio mejorado).xml"));
  ASSERT_TRUE(t["result"].is_object()) << t.dump();
  EXPECT_EQ(t["result"].size(), 1u);
  ASSERT_EQ(t["result"]["archivos"].size(), 1u);
  EXPECT_EQ(t["result"]["archivos"][0]["archivo"], hecho);
  EXPECT_EQ(t["result"]["archivos"][0]["origen"], rec);

  // The first file fails: named, nothing to show, the next one not touched.
  antes = salidas().size();
  // The same two files in reverse order: nothing was finished before the failure, so the result is
  // null and not an object with an empty list.
  _start_tool("audio", [this](const core::CancelToken& c) {
    return run_audio(c, json::array({{{"path", tmp + "/suelto/corto.wav"}}, {{"path", rec}, {"id", 1}}}), "media",
                     false, "", true);
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["error"], "corto.wav: el audio dura menos de un segundo");
  EXPECT_TRUE(t["result"].is_null());
  EXPECT_EQ(salidas().size(), antes);

  // Cancelled: nothing more is written or recorded.
  antes = salidas().size();
  _start_tool("audio", [this](const core::CancelToken& c) {
    // Cancelling from inside the job, before the tool starts, makes the outcome independent of
    // timing.
    c.cancel();
    return run_audio(c, json::array({{{"path", rec}, {"id", 1}}}), "media", false, "", true);
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Cancelado.");
  // A cancelled job goes back to 0 and carries no error, whereas a failed one keeps its progress
  // and its error text.
  EXPECT_EQ(t["progress"], 0.0);
  EXPECT_TRUE(t["error"].is_null());
  EXPECT_EQ(salidas().size(), antes);
  EXPECT_FALSE(fs::exists(tmp + "/salida/Boda - Velmorante (audio mejorado).xml"));
}

TEST_F(Herramientas, MasterizaUnaPelicula) {
  std::string peli = tmp + "/suelto/peli.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
          "sine=f=220:d=3", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
          "-shortest", peli});
  // The availability check has not answered: the AI is not used.
  _start_tool("master", [peli](const core::CancelToken& c) { return run_master(c, peli, "tv", true, ""); });
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  const json& r = t["result"];
  EXPECT_EQ(r["objetivo"], "tv");
  // An empty reference path is reported as null.
  EXPECT_TRUE(r["referencia"].is_null());
  ASSERT_TRUE(r["video"].is_string());
  std::string v = r["video"], a = r["audio"];
  EXPECT_EQ(core::dirname(v), tmp + "/suelto");
  EXPECT_EQ(core::dirname(a), tmp + "/suelto");
  EXPECT_TRUE(fs::exists(v) && fs::exists(a));
  // Comparing the whole set also shows that no intermediate file was recorded.
  EXPECT_EQ(salidas(), (std::set<std::string>{v, a}));
  bool aviso = false;
  for (const auto& n : r["avisos"]) aviso = aviso || n["texto"] == master::AVISO_SIN_IA;
  EXPECT_TRUE(aviso) << r["avisos"].dump();
  EXPECT_FALSE(fs::exists(tmp + "/suelto/.velmorante_tmp"));

  // Sound only: just the WAV, and a cancelled job adds nothing.
  std::string wav = tmp + "/suelto/sonido.wav";
  tono(wav, 3.0);
  _start_tool("master", [wav](const core::CancelToken& c) { return run_master(c, wav, "redes", false, ""); });
  t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_TRUE(t["result"]["video"].is_null());
  // Two files from the film and one WAV from this run; the cancelled run below must leave the
  // total at three.
  EXPECT_EQ(salidas().size(), 3u);
  _start_tool("master", [wav](const core::CancelToken& c) {
    c.cancel();
    return run_master(c, wav, "redes", false, "");
  });
  t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Cancelado.");
  EXPECT_EQ(salidas().size(), 3u);
}
