// The real program's "--pruebas" on a generated five-case set: exit status,
// the summary line, the report, the written timelines, untouched sources and
// no temporary folder left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "core/paths.h"
#include "core/pytext.h"
#include "core/subprocess.h"
#include "diagnostics/medios_prueba.h"
#include "fixture_cache.h"

namespace fs = std::filesystem;
using core::json;

namespace {

const std::string kProgram = std::string(KH_BINARY_DIR) + "/korrelhaven";
const std::string kGenerator = std::string(KH_BINARY_DIR) + "/kh_generar_casos";

class Bateria : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = core::make_temp_dir("kh-bateria-"); }
  void SetUp() override {
    // The generated set is made once per build of the generator; the battery
    // only reads it, which the test checks.
    if (cases_.empty())
      cases_ = kh_test::shared_fixture(
          "casos",
          [](const std::string& dir) {
            auto r = core::run_process({kGenerator, dir}, {.timeout_s = 900});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
          },
          {kGenerator});
  }
  static void TearDownTestSuite() { core::remove_tree(root_); }

  // Runs the battery with a private temporary directory.
  static core::ProcResult battery(const std::string& base, const std::string& out,
                                  const std::string& tmpdir) {
    fs::create_directories(tmpdir);
    core::ProcOptions o;
    o.timeout_s = 900;
    o.extra_env = {"TMPDIR=" + tmpdir};
    return core::run_process({kProgram, "--pruebas", base, out}, o);
  }

  static std::map<std::string, std::string> fingerprints(const std::string& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) m[e.path().string()] = pruebas::_sha(e.path().string());
    return m;
  }

  static void short_manifest();
  static std::string root_, cases_;
};
std::string Bateria::root_, Bateria::cases_;

}  // namespace

TEST_F(Bateria, FiveCasesAllPass) {
  const auto before = fingerprints(cases_);
  const std::string out = core::join(root_, "resultados");
  const std::string tmp = core::join(root_, "tmp");
  auto r = battery(cases_, out, tmp);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nRESUMEN: 0 graves, 0 fallos, extras con problemas: ninguno · "), std::string::npos)
      << r.out;

  const json inf = json::parse(core::read_file(core::join(out, "informe_pruebas.json")));
  ASSERT_EQ(inf["casos"].size(), 5u);
  for (const auto& c : inf["casos"]) {
    EXPECT_EQ(c["graves"], json::array()) << c["caso"];
    EXPECT_EQ(c["fallos"], json::array()) << c["caso"];
    EXPECT_FALSE(c.contains("positions"));
    for (const char* ext : {".xml", ".csv", ".fcpxml"})
      EXPECT_TRUE(fs::is_regular_file(core::join(out, c["caso"].get<std::string>() + ext)))
          << c["caso"] << ext;
  }
  EXPECT_EQ(inf["extra"], json({{"repetible", "bien"}, {"cancelar", "bien (cancelado)"}, {"limite_archivos", "bien"}}));
  EXPECT_EQ(inf["resumen"]["graves"], 0);
  EXPECT_EQ(inf["resumen"]["extra_con_problemas"], json::array());
  // The drifting recorder was measured near its true 400 ppm.
  ASSERT_TRUE(inf["casos"][0].contains("deriva_medida_ppm")) << inf["casos"][0];
  EXPECT_NEAR(inf["casos"][0]["deriva_medida_ppm"].get<double>(), 400.0, 30.0);

  EXPECT_EQ(fingerprints(cases_), before);
  EXPECT_TRUE(fs::is_empty(tmp)) << "temporary folders left in " << tmp;

  // On the same generated set (CTest runs every test in a process of its
  // own, so one test keeps the set made once).
  short_manifest();
}

void Bateria::short_manifest() {
  // Fewer than five cases: every case runs and is printed, then the run ends
  // at the first extra test whose case is missing, with no report.
  struct Corto {
    std::vector<int> casos;  // positions in the generated manifest
    std::string ultimo;      // the last heading printed
    int falta;               // the case the run stops for
  };
  const Corto cortos[] = {
      {{}, "== Repetibilidad", 1},
      {{2}, "== Cancelar a mitad", 2},
      {{0, 1, 2, 3}, "== Límite de archivos abiertos", 5},
  };
  const json man = json::parse(core::read_file(core::join(cases_, "manifiesto.json")));
  for (const auto& c : cortos) {
    const std::string tag = "corto-" + std::to_string(c.casos.size());
    const std::string base = core::join(root_, tag);
    fs::create_directories(base);
    json lista = json::array();
    for (int i : c.casos) {
      const std::string nombre = man["casos"][i]["nombre"].get<std::string>();
      fs::create_directory_symlink(core::join(cases_, nombre), core::join(base, nombre));
      lista.push_back(man["casos"][i]);
    }
    core::write_file_atomic(core::join(base, "manifiesto.json"), json({{"casos", lista}}).dump());
    const std::string out = core::join(root_, "resultados-" + tag);
    auto r = battery(base, out, core::join(root_, "tmp-" + tag));
    EXPECT_EQ(r.exit_code, 1) << tag << r.out << r.err;
    for (int i : c.casos)
      EXPECT_NE(r.out.find("== " + man["casos"][i]["nombre"].get<std::string>() + " ("), std::string::npos)
          << tag << r.out;
    EXPECT_TRUE(r.out.ends_with("\n" + c.ultimo + "\n")) << tag << r.out;
    EXPECT_NE(r.err.find("el manifiesto no tiene el caso " + std::to_string(c.falta)), std::string::npos)
        << tag << r.err;
    EXPECT_EQ(r.out.find("RESUMEN"), std::string::npos) << tag << r.out;
    EXPECT_FALSE(fs::exists(core::join(out, "informe_pruebas.json"))) << tag;
  }
}

TEST(BateriaArgumentos, MissingFoldersEndBeforeAnything) {
  auto r = core::run_process({kProgram, "--pruebas", "/nowhere"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}
