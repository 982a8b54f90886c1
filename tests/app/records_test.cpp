#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <filesystem>
#include <set>
#include <thread>

#include "app/records.h"
#include "core/paths.h"
#include "core/version.h"

using namespace korrelhaven;

namespace {

GetEnv fake_env(std::map<std::string, std::string> m) {
  return [m](const char* k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

bool url_safe(const std::string& s) {
  return std::regex_match(s, std::regex("[A-Za-z0-9_-]{24}"));
}

}  // namespace

TEST(Entorno, AbsentPortsGiveDefaults) {
  auto r = leer_entorno(fake_env({}));
  ASSERT_TRUE(r.valor) << r.error;
  EXPECT_EQ(r.valor->port, 47811);
  EXPECT_EQ(r.valor->sp_port, 47812);
}

TEST(Entorno, WholeNumbersWithBlanks) {
  auto r = leer_entorno(fake_env({{"KORRELHAVEN_PORT", " 5000\n"}, {"KORRELHAVEN_SPOTIFY_PORT", "+6_001"}}));
  ASSERT_TRUE(r.valor) << r.error;
  EXPECT_EQ(r.valor->port, 5000);
  EXPECT_EQ(r.valor->sp_port, 6001);
}

TEST(Entorno, BadPortIsAnError) {
  for (std::string bad : {"abc", "", "  ", "12.5", "0x10", "1__0", "_1", "1_", "99999999999999999999"}) {
    auto r = leer_entorno(fake_env({{"KORRELHAVEN_PORT", bad}}));
    EXPECT_FALSE(r.valor) << "'" << bad << "'";
    EXPECT_NE(r.error.find("KORRELHAVEN_PORT"), std::string::npos);
  }
  auto r = leer_entorno(fake_env({{"KORRELHAVEN_SPOTIFY_PORT", "x"}}));
  EXPECT_FALSE(r.valor);
  EXPECT_NE(r.error.find("invalid literal for int() with base 10: 'x'"), std::string::npos) << r.error;
}

TEST(Entorno, ParseInt) {
  EXPECT_EQ(parse_int("47811"), 47811);
  EXPECT_EQ(parse_int("-3"), -3);
  EXPECT_EQ(parse_int("\t7 "), 7);
  EXPECT_EQ(parse_int("1_000"), 1000);
  EXPECT_FALSE(parse_int("+"));
  EXPECT_FALSE(parse_int("1 2"));
  EXPECT_FALSE(parse_int("٣"));
}

TEST(Entorno, TokenFromEnvironmentOrRandom) {
  auto r = leer_entorno(fake_env({{"KORRELHAVEN_TOKEN", "fijo-123"}}));
  ASSERT_TRUE(r.valor);
  EXPECT_EQ(r.valor->token, "fijo-123");
  EXPECT_TRUE(url_safe(r.valor->entrada));

  auto a = leer_entorno(fake_env({}));
  auto b = leer_entorno(fake_env({{"KORRELHAVEN_TOKEN", ""}}));  // empty counts as absent
  ASSERT_TRUE(a.valor && b.valor);
  EXPECT_TRUE(url_safe(a.valor->token)) << a.valor->token;
  EXPECT_TRUE(url_safe(b.valor->token)) << b.valor->token;
  EXPECT_NE(a.valor->token, b.valor->token);
  EXPECT_NE(a.valor->token, a.valor->entrada);  // independent draws
}

TEST(Entorno, TokenIsBase64UrlOf18Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = token_aleatorio();
    ASSERT_TRUE(url_safe(t)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The program ends with status 1 (and says why on standard error) when a port
// variable is not a whole number; nothing of it is written elsewhere.
TEST(EntornoDeathTest, BadPortEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KORRELHAVEN_PORT", "abc", 1);
        inicializar_o_salir();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "KORRELHAVEN_PORT");
  EXPECT_EXIT(
      {
        setenv("KORRELHAVEN_PORT", "", 1);
        inicializar_o_salir();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "invalid literal");
  EXPECT_EXIT(
      {
        unsetenv("KORRELHAVEN_PORT");
        setenv("KORRELHAVEN_TOKEN", "t0k", 1);
        inicializar_o_salir();
        std::exit(PORT == 47811 && TOKEN == "t0k" && ENTRADA.c.size() == 24 ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

// The records as a process starts them. Earlier tests of this program change
// them, so they are read in a fresh run of it (the death-test child), which
// reports what differs and ends with status 0 only when nothing does.
TEST(Records, InitialValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string otros;
        const std::string s = core::py_json_dumps(estado_sync());
        if (s != R"({"running": false, "progress": 0.0, "message": "", "error": null, "result": null})")
          otros += "estado_sync: " + s + "\n";
        const std::string t = core::py_json_dumps(estado_tool());
        if (t != R"({"running": false, "kind": "", "progress": 0.0, "message": "", "error": null, "result": null})")
          otros += "estado_tool: " + t + "\n";
        if (!LAST.empty()) otros += "LAST is filled\n";
        if (SEPARACION.ok().has_value() || SEPARACION.disponible()) otros += "SEPARACION is set\n";
        std::fputs(otros.c_str(), stderr);
        std::exit(otros.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_STREQ(COOKIE, "khk");
  EXPECT_EQ(IDLE_EXIT, 300.0);
  // The version the build declares.
  EXPECT_STREQ(version::VERSION, KH_PROJECT_VERSION);
  EXPECT_EQ(version::user_agent(), std::string("Velmorante/") + KH_PROJECT_VERSION);
}

TEST(Records, StartSyncIsOneLockedStep) {
  ASSERT_TRUE(iniciar_sync());
  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.progress = 0.5;
    STATE.message = "a medias";
  }
  EXPECT_FALSE(iniciar_sync());  // refused: nothing changes
  json s = estado_sync();
  EXPECT_EQ(s["progress"], 0.5);
  EXPECT_EQ(s["message"], "a medias");
  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = false;
  }
  // Two starts at the same moment: exactly one passes.
  std::atomic<int> ok{0};
  std::vector<std::thread> th;
  for (int i = 0; i < 8; ++i) th.emplace_back([&] { ok += iniciar_sync() ? 1 : 0; });
  for (auto& t : th) t.join();
  EXPECT_EQ(ok.load(), 1);
  s = estado_sync();
  EXPECT_EQ(s["message"], "Empezando…");
  EXPECT_EQ(s["progress"], 0.0);
  std::lock_guard<std::mutex> g(LOCK);
  STATE.running = false;
}

TEST(Records, OutputsOnlyGrowAndCompareExactly) {
  registrar_salidas({"/tmp/a.xml", "/tmp/b.csv"});
  registrar_salidas({"/tmp/c.xml"});
  EXPECT_TRUE(es_salida("/tmp/a.xml"));
  EXPECT_TRUE(es_salida("/tmp/c.xml"));
  EXPECT_FALSE(es_salida("/tmp//a.xml"));
  EXPECT_FALSE(es_salida("/etc/passwd"));
}

TEST(Records, EntryCodeWorksOnce) {
  Entrada e;
  std::atomic<int> ok{0};
  std::vector<std::thread> th;
  for (int i = 0; i < 8; ++i) th.emplace_back([&] { ok += e.usar() ? 1 : 0; });
  for (auto& t : th) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_FALSE(e.usar());
}

TEST(Records, SeparacionTriState) {
  Separacion s;
  EXPECT_FALSE(s.ok().has_value());
  s.set(true);
  EXPECT_EQ(s.ok(), std::optional<bool>(true));
  EXPECT_TRUE(s.disponible());
  s.set(false);
  EXPECT_EQ(s.ok(), std::optional<bool>(false));
  s.set(std::nullopt);
  EXPECT_FALSE(s.ok().has_value());
}

TEST(Records, DestIsPerThread) {
  _DEST.d = "/tmp/elegida";
  std::string other = "x";
  std::thread([&] { other = _DEST.d; }).join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(_DEST.d, "/tmp/elegida");
  _DEST.d.clear();
  std::string req = "x";
  std::thread([&] { req = _REQ.destino; }).join();
  EXPECT_EQ(req, "");
}

TEST(Records, LastClearEmptiesToolFields) {
  LastSync l;
  l.filled = true;
  l.xml = "/a.xml";
  l.musica = json::object();
  l.lista_csv = "/b.csv";
  l.clear();
  EXPECT_TRUE(l.empty());
  EXPECT_FALSE(l.musica);
  EXPECT_FALSE(l.lista_csv);
}

TEST(Records, StageSpans) {
  EXPECT_DOUBLE_EQ(stage_span("audio").a, 0.05);
  EXPECT_DOUBLE_EQ(stage_span("drift").b, 0.99);
  EXPECT_DOUBLE_EQ(stage_span("otro").a, 0.0);
  EXPECT_DOUBLE_EQ(stage_span("otro").b, 1.0);
}

TEST(Records, HereIsTheProgramFolder) {
  std::string here = carpeta_programa();
  ASSERT_FALSE(here.empty());
  EXPECT_EQ(here[0], '/');
  // The test programs live at the top of the build tree.
  EXPECT_TRUE(std::filesystem::equivalent(here, KH_BINARY_DIR)) << here;
}
