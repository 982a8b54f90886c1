// Grading of a finished job against a case's expectations, on hand-made jobs.
#include <gtest/gtest.h>

#include "core/paths.h"
#include "diagnostics/caso.h"

using core::json;

namespace {

engine::ClipRecord clip(int id, const std::string& name) {
  engine::ClipRecord c;
  c.id = id;
  c.name = name;
  c.path = "/casos/x/" + name;
  return c;
}

struct Placed {
  const char* name;  // literals: a std::string here makes GCC 12 warn about the case table's destruction
  double pos;
  const char* how;  // "sync", "hora" or "nada"
};

engine::SyncResult job_of(const std::vector<Placed>& v) {
  engine::SyncResult j;
  int id = 0;
  for (const auto& p : v) {
    j.clips.push_back(clip(id, p.name));
    j.positions[id] = p.pos;
    if (std::string(p.how) != "nada") j.synced.insert(id);
    if (std::string(p.how) == "hora") j.approx.insert(id);
    ++id;
  }
  return j;
}

json entry(const std::string& f, const std::string& e, json start, json tol = nullptr) {
  json x = {{"file", f}, {"expect", e}, {"start", start}};
  if (!tol.is_null()) x["tol_ms"] = tol;
  return x;
}

json grade(const json& archivos, const engine::SyncResult& job, json extra = json::object()) {
  json caso = {{"nombre", "c"}, {"descripcion", "d"}, {"grupos", json::object()}, {"archivos", archivos}};
  for (auto it = extra.begin(); it != extra.end(); ++it) caso[it.key()] = it.value();
  json r = {{"caso", "c"}, {"descripcion", "d"}, {"fallos", json::array()}, {"graves", json::array()},
            {"detalle", json::array()}};
  pruebas::_calificar(caso, job, r);
  return r;
}

}  // namespace

TEST(Calificar, RulesAtoE) {
  struct Case {
    const char* what;
    json entry;
    Placed placed;
    std::vector<std::string> graves, fallos;
    json error_ms;
  };
  const std::vector<Case> cases = {
      {"exactly 0.5 s off is not grave, but out of tolerance", entry("A.MP4", "sync", 10), {"A.MP4", 110.5, "sync"},
       {}, {"A.MP4 sincroniza pero con 500 ms de error"}, 500.0},
      {"just over 0.5 s is misplaced", entry("A.MP4", "sync", 10), {"A.MP4", 110.51, "sync"},
       {"A.MP4 COLOCADO MAL: se va 0,51 s"}, {}, 510.0},
      {"earlier placement, negative error", entry("A.MP4", "sync", 10), {"A.MP4", 109.4, "sync"},
       {"A.MP4 COLOCADO MAL: se va -0,60 s"}, {}, -600.0},
      {"within tolerance", entry("A.MP4", "sync", 10), {"A.MP4", 110.02, "sync"}, {}, {}, 20.0},
      {"tol_ms 100 accepts 0.09 s", entry("A.MP4", "sync", 10, 100), {"A.MP4", 110.09, "sync"}, {}, {}, 90.0},
      {"tol_ms 0 means 40 ms", entry("A.MP4", "sync", 10, 0), {"A.MP4", 110.05, "sync"}, {},
       {"A.MP4 sincroniza pero con 50 ms de error"}, 50.0},
      {"placed by camera time", entry("A.MP4", "sync", 10), {"A.MP4", 110.0, "hora"}, {},
       {"A.MP4 debería sincronizar y ha quedado hora"}, 0.0},
      {"left unplaced", entry("A.MP4", "sync", 10), {"A.MP4", 500.0, "nada"}, {},
       {"A.MP4 debería sincronizar y ha quedado nosync"}, nullptr},
      {"missing file", entry("X.MP4", "sync", 10), {"A.MP4", 500.0, "nada"}, {},
       {"X.MP4 debería sincronizar y ha quedado ilegible"}, nullptr},
      {"sync_o_nosync unplaced: nothing", entry("A.MP4", "sync_o_nosync", 10), {"A.MP4", 500.0, "nada"}, {}, {}, nullptr},
      {"sync_o_nosync far off is still grave", entry("A.MP4", "sync_o_nosync", 10), {"A.MP4", 111.0, "sync"},
       {"A.MP4 COLOCADO MAL: se va 1,00 s"}, {}, 1000.0},
      {"nosync placed near its start: nothing", entry("A.MP4", "nosync", 10), {"A.MP4", 110.3, "sync"}, {}, {}, 300.0},
      {"nosync placed without a true start", entry("A.MP4", "nosync", nullptr), {"A.MP4", 150.0, "sync"},
       {"A.MP4 se ha colocado, pero no tiene nada en común con la boda"}, {}, nullptr},
      {"ilegible left unplaced is accepted", entry("A.MP4", "ilegible", nullptr), {"A.MP4", 500.0, "nada"}, {}, {}, nullptr},
      {"ilegible placed by time", entry("A.MP4", "ilegible", nullptr), {"A.MP4", 150.0, "hora"},
       {"A.MP4 se ha colocado, pero no tiene nada en común con la boda"},
       {"A.MP4 es ilegible pero aparece como hora"}, nullptr},
      {"sync with a null start placed by sound: a problem, not a crash", entry("A.MP4", "sync", nullptr),
       {"A.MP4", 150.0, "sync"}, {"A.MP4 se ha colocado, pero no tiene nada en común con la boda"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine::SyncResult job = job_of({{"REF.WAV", 100.0, "sync"}, c.placed});
    json r = grade(json::array({entry("REF.WAV", "sync", 0), c.entry}), job);
    EXPECT_EQ(r["graves"], json(c.graves));
    EXPECT_EQ(r["fallos"], json(c.fallos));
    ASSERT_EQ(r["detalle"].size(), 2u);
    const json& e = r["detalle"][1]["error_ms"];
    if (c.error_ms.is_null())
      EXPECT_TRUE(e.is_null()) << e;
    else
      EXPECT_NEAR(e.get<double>(), c.error_ms.get<double>(), 1e-9);
  }
}

TEST(Calificar, StatisticsAndReference) {
  // The reference joins the statistics with 0; sync_o_nosync within 40 ms too.
  engine::SyncResult job =
      job_of({{"REF.WAV", 100.0, "sync"}, {"A.MP4", 112.52, "sync"}, {"B.MOV", 130.04, "sync"}});
  json r = grade(json::array({entry("REF.WAV", "sync", 0), entry("A.MP4", "sync", 12.5),
                              entry("B.MOV", "sync_o_nosync", 30)}),
                 job);
  EXPECT_TRUE(r["fallos"].empty()) << r;
  EXPECT_DOUBLE_EQ(r["detalle"][1]["error_ms"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(r["peor_error_ms"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(r["media_error_ms"].get<double>(), 20.0);
  EXPECT_EQ(r["detalle"][0],
            json({{"archivo", "REF.WAV"}, {"esperado", "sync"}, {"resultado", "sync"}, {"error_ms", 0.0}, {"nota", ""}}));

  // No entry at 0: the first placed "sync" entry anchors, with its own start.
  engine::SyncResult j2 = job_of({{"A.MP4", 50.0, "sync"}, {"B.MOV", 60.01, "sync"}});
  json r2 = grade(json::array({entry("A.MP4", "sync", 5), entry("B.MOV", "sync", 15)}), j2);
  EXPECT_NEAR(r2["detalle"][1]["error_ms"].get<double>(), 10.0, 1e-9);

  // No reference at all: no error measured, nothing accepted.
  engine::SyncResult j3 = job_of({{"A.MP4", 50.0, "nada"}});
  json r3 = grade(json::array({entry("A.MP4", "nosync", 5)}), j3);
  EXPECT_TRUE(r3["detalle"][0]["error_ms"].is_null());
  EXPECT_TRUE(r3["peor_error_ms"].is_null());
  EXPECT_TRUE(r3["media_error_ms"].is_null());
}

TEST(Calificar, CorrectedRecorderIsGradedUnderItsOwnName) {
  engine::SyncResult job = job_of({{"GRAB - corregido.wav", 0.0, "sync"}, {"A.MP4", 12.0, "sync"}});
  job.clips[0].path = "/out/c - audio corregido/GRAB - corregido.wav";
  job.clips[0].orig_path = "/casos/c/GRAB.WAV";
  job.clips[0].orig_name = "GRAB.WAV";
  job.clips[0].corrected = true;
  const std::string copia = core::make_temp_dir("kh-pruebas-copia-");
  job.drift_info = {json({{"name", "GRAB.WAV"}, {"ppm", 430.0}, {"corrected", true}, {"file", copia}})};
  json r = grade(json::array({entry("GRAB.WAV", "sync", 0), entry("A.MP4", "sync", 12)}), job,
                 json({{"deriva_ppm", 400}}));
  EXPECT_EQ(r["detalle"][0]["resultado"], "sync");
  EXPECT_TRUE(r["fallos"].empty()) << r;  // 30 ppm away is still within tolerance
  EXPECT_DOUBLE_EQ(r["deriva_medida_ppm"].get<double>(), 430.0);
  core::remove_tree(copia);

  // The copy gone: only that failure.
  json r2 = grade(json::array({entry("GRAB.WAV", "sync", 0)}), job, json({{"deriva_ppm", 400}}));
  EXPECT_EQ(r2["fallos"], json({"falta la copia corregida"}));

  job.drift_info[0]["ppm"] = 431.0;
  json r3 = grade(json::array({entry("GRAB.WAV", "sync", 0)}), job, json({{"deriva_ppm", 400}}));
  EXPECT_EQ(r3["fallos"][0], "deriva medida 431 ppm (real 400)");
}

TEST(Calificar, NoDriftCorrectionQuotesTheReports) {
  engine::SyncResult job = job_of({{"GRAB.WAV", 0.0, "sync"}});
  json r = grade(json::array({entry("GRAB.WAV", "sync", 0)}), job, json({{"deriva_ppm", 400}}));
  EXPECT_EQ(r["fallos"], json({"no ha corregido la deriva de 400 ppm (medida: [])"}));
  job.drift_info = {json({{"name", "GRAB.WAV"}, {"ppm", 12.5}, {"corrected", false}, {"err_ppm", 3.0}, {"tramo_s", 300}})};
  json r2 = grade(json::array({entry("GRAB.WAV", "sync", 0)}), job, json({{"deriva_ppm", 400}}));
  EXPECT_EQ(r2["fallos"][0],
            "no ha corregido la deriva de 400 ppm (medida: [{'name': 'GRAB.WAV', 'ppm': 12.5, "
            "'corrected': False, 'err_ppm': 3.0, 'tramo_s': 300}])");
  // No drift expected (absent, null or 0): nothing checked.
  for (json d : {json(nullptr), json(0)}) {
    json r3 = grade(json::array({entry("GRAB.WAV", "sync", 0)}), job, json({{"deriva_ppm", d}}));
    EXPECT_TRUE(r3["fallos"].empty());
  }
}
