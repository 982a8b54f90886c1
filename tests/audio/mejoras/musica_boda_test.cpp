#include "audio/mejoras/musica_boda.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_tools/musica.h"
#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/mono22_archivo.h"
#include "audio/mejoras/tramos_archivo.h"
#include "core/numeric.h"
#include "herramientas.h"
#include "musica_fixture.h"
#include "sync/engine/clip_record.h"
#include "temp_dir.h"

using mejoras::_agrupar_musica;
using mejoras::_mejor_fuente;
using mejoras::CandidatoMusica;
using mejoras::musica_de_la_boda;
using mejoras::TrabajoMusica;
using mejoras_test::TempDir;
using mejoras_test::contenido;

namespace {

CandidatoMusica cand(double ini, double fin, std::size_t clip = 0, double pr = 0.8) {
  return {ini, fin, clip, 0.0, fin - ini, pr};
}

class MusicaBoda : public mejoras_test::ConMusica {};

}  // namespace

TEST(AgruparMusica, OverlapOfMoreThanFiveSecondsJoins) {
  struct Caso {
    const char* que;
    std::vector<CandidatoMusica> c;
    std::vector<std::pair<double, double>> grupos;
    std::vector<std::size_t> fuentes;
  };
  const Caso casos[] = {
      {"exactly 5 s before the end opens a group", {cand(0, 100), cand(95, 150)}, {{0, 100}, {95, 150}}, {1, 1}},
      {"more than 5 s before it joins", {cand(0, 100), cand(94.99, 150)}, {{0, 150}}, {2}},
      // B overlaps A, C overlaps only B: one chain, ending at C's end.
      {"chains", {cand(60, 130), cand(0, 100), cand(120, 200)}, {{0, 200}}, {3}},
      {"a start never moves and the end only grows", {cand(10, 100), cand(20, 50)}, {{10, 100}}, {2}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const auto g = _agrupar_musica(c.c);
    ASSERT_EQ(g.size(), c.grupos.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
      EXPECT_EQ(g[i].ini, c.grupos[i].first);
      EXPECT_EQ(g[i].fin, c.grupos[i].second);
      EXPECT_EQ(g[i].fuentes.size(), c.fuentes[i]);
    }
  }
  // Equal starts keep their order (clip order, then region order).
  const auto g = _agrupar_musica({cand(0, 50, 3), cand(0, 60, 1), cand(0, 40, 2)});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].fuentes[0].clip, 3u);
  EXPECT_EQ(g[0].fuentes[1].clip, 1u);
  EXPECT_EQ(g[0].fuentes[2].clip, 2u);
}

TEST(AgruparMusica, BestSourceByLengthAndProbability) {
  // A camera's 60 s at 0.9 (84 points) against a recorder's 200 s at 0.6 (220).
  mejoras::GrupoMusica g{0, 200, {{0, 60, 0, 0, 60, 0.9}, {0, 200, 1, 0, 200, 0.6}}};
  EXPECT_EQ(_mejor_fuente(g).clip, 1u);
  // Equal points: the first source.
  g.fuentes = {{0, 40, 5, 0, 40, 0.5}, {0, 40, 4, 10, 50, 0.5}};
  EXPECT_EQ(_mejor_fuente(g).clip, 5u);
}

TEST_F(MusicaBoda, SectionsOnTheTimelineFromTheBestSource) {
  // The camera has no sound, one recorder cannot be read, the music lies
  // in a recording placed 100 s into the wedding.
  TrabajoMusica job;
  job.clips = {{0, f("falta.mov"), "camara.mov", false},
               {1, tmp_ / "roto.wav", "roto.wav", true},
               {2, f("boda.wav"), "boda.wav", true}};
  job.positions = {{0, 0.0}, {1, 3.0}, {2, 100.0}};
  mejoras_test::escribir_bytes(tmp_ / "roto.wav", "no es sonido");
  const std::string trabajo = tmp_ / "tmp";
  ASSERT_EQ(::mkdir(trabajo.c_str(), 0777), 0);

  std::vector<std::pair<double, std::string>> pasos;
  const auto s = musica_de_la_boda(job, trabajo, [&](double f, const std::string& m) { pasos.emplace_back(f, m); });
  const std::vector<std::pair<double, std::string>> esperado{{0.0, "Buscando música en roto.wav…"},
                                                             {0.375, "Buscando música en boda.wav…"},
                                                             {0.75, "Analizando la música 1 de 1…"},
                                                             {1.0, "Hecho"}};
  EXPECT_EQ(pasos, esperado);
  EXPECT_TRUE(contenido(trabajo).empty());
  ASSERT_EQ(s.size(), 1u);

  // The same stretch, decoded whole and analysed in memory.
  const auto regiones = mejoras::tramos_en_archivo(f("boda.wav"), tmp_ / "ref", nullptr).regiones;
  ASSERT_EQ(regiones.size(), 1u);
  const auto [x, sr] = mejoras::_mono22_archivo(f("boda.wav"), tmp_ / "ref2", nullptr);
  const double t0 = regiones[0].inicio_s, t1 = regiones[0].fin_s;
  const std::vector<float> tramo(x.begin() + core::py_int(t0 * sr), x.begin() + core::py_int(t1 * sr));
  const auto an = audio_tools::analizar_musica(audio_tools::Buffer::mono(tramo), sr);

  const core::json& sec = s[0];
  std::vector<std::string> claves;
  for (auto it = sec.begin(); it != sec.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"ini", "fin", "clip", "golpes_tl", "bpm", "bpm_confianza",
                                              "tonalidad", "lufs", "energia", "caracter"}));
  EXPECT_EQ(sec["ini"], core::round_to(100.0 + t0, 2));
  EXPECT_EQ(sec["fin"], core::round_to(100.0 + t1, 2));
  EXPECT_EQ(sec["clip"], "boda.wav");
  ASSERT_EQ(sec["golpes_tl"].size(), an.golpes_s.size());
  ASSERT_FALSE(an.golpes_s.empty());
  for (std::size_t i = 0; i < an.golpes_s.size(); ++i)
    EXPECT_EQ(sec["golpes_tl"][i].get<double>(), core::round_to(100.0 + t0 + an.golpes_s[i], 3));
  EXPECT_EQ(sec["bpm"], an.bpm);
  EXPECT_NEAR(an.bpm, 96.0, 1.0);
  EXPECT_EQ(sec["tonalidad"]["camelot"], an.tonalidad.camelot);
  EXPECT_FALSE(sec["tonalidad"].contains("croma"));
  EXPECT_EQ(sec["caracter"], an.caracter);

  // The sync result itself serves as the job.
  engine::SyncResult res;
  res.clips.resize(2);
  res.clips[0].id = 0;
  res.clips[0].path = f("corta.wav");
  res.clips[0].name = "corta.wav";
  res.clips[1].id = 1;
  res.clips[1].path = f("boda.wav");
  res.clips[1].name = "boda.wav";
  res.clips[1].audio = media::AudioInfo{};
  res.positions = {{0, 0.0}, {1, 100.0}};
  const auto t = mejoras::trabajo_musica(res);
  ASSERT_EQ(t.clips.size(), 2u);
  EXPECT_FALSE(t.clips[0].audio);
  EXPECT_TRUE(t.clips[1].audio);
  const auto s2 = musica_de_la_boda(t, trabajo);
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_EQ(core::py_json_dumps(s2[0]), core::py_json_dumps(sec));
}

TEST_F(MusicaBoda, ShortestRegionAndNothingToSearch) {
  TrabajoMusica job;
  job.clips = {{7, f("boda.wav"), "boda.wav", true}};
  job.positions = {{7, 0.0}};
  // The region is about 36 s: a longer minimum leaves nothing to analyse.
  std::vector<std::string> m;
  EXPECT_TRUE(musica_de_la_boda(job, tmp_.path, [&](double, const std::string& t) { m.push_back(t); }, nullptr, 60.0)
                  .empty());
  EXPECT_EQ(m, (std::vector<std::string>{"Buscando música en boda.wav…", "Hecho"}));

  // No clip with sound: one report.
  job.clips[0].audio = false;
  std::vector<std::pair<double, std::string>> p;
  EXPECT_TRUE(musica_de_la_boda(job, tmp_.path, [&](double f, const std::string& t) { p.emplace_back(f, t); }).empty());
  EXPECT_EQ(p, (std::vector<std::pair<double, std::string>>{{1.0, "Hecho"}}));
}

TEST_F(MusicaBoda, CancelledAndMissingPosition) {
  TrabajoMusica job;
  job.clips = {{0, f("boda.wav"), "boda.wav", true}};
  job.positions = {{0, 0.0}};
  core::CancelToken cancel;
  cancel.cancel();
  int informes = 0;
  EXPECT_THROW(musica_de_la_boda(job, tmp_.path, [&](double, const std::string&) { ++informes; }, &cancel),
               mejoras::Cancelado);
  EXPECT_EQ(informes, 0);

  // Cancelled during the search of the clip: no partial list, no work file.
  core::CancelToken luego;
  EXPECT_THROW(musica_de_la_boda(job, tmp_.path, [&](double, const std::string&) { luego.cancel(); }, &luego),
               mejoras::Cancelado);
  EXPECT_TRUE(contenido(tmp_.path).empty());

  // A clip without a place on the timeline is a fault of the job's records.
  job.positions.clear();
  EXPECT_THROW(musica_de_la_boda(job, tmp_.path), std::out_of_range);
}

TEST_F(MusicaBoda, StretchAnalysisReadsOnlyTheMiddleAndMatchesTheWholeStretch) {
  // 250 s of music on disk: the analysis looks at its middle 240 s; beats
  // still count from the stretch's first sample.
  const mejoras::_Raw v(f("larga.f32"), 1);
  ASSERT_EQ(v.size(), 250 * 22050);
  struct Caso {
    int64_t a, b;
  };
  for (const Caso c : {Caso{0, 250 * 22050}, Caso{22050 * 3 + 7, 22050 * 248}, Caso{22050 * 10, 22050 * 100}}) {
    SCOPED_TRACE(c.a);
    const auto todo = v.leer(mejoras::Corte{c.a, c.b}, 0);
    const auto ref = audio_tools::a_json(audio_tools::analizar_musica(audio_tools::Buffer::mono(todo), 22050.0));
    const auto got = audio_tools::a_json(mejoras::_analizar_tramo(v, c.a, c.b, 22050.0));
    EXPECT_EQ(core::py_json_dumps(got), core::py_json_dumps(ref));
  }
}
