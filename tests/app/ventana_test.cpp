// The native window and its self-test, run under Xvfb (installed by
// scripts/install-deps: a missing xvfb-run is a failure, never a skip).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/programa.h"
#include "core/paths.h"
#include "core/subprocess.h"

namespace fs = std::filesystem;
using namespace testprog;

namespace {

bool have_xvfb() { return core::which("xvfb-run").has_value(); }
const char* kNoXvfb = "xvfb-run is missing: run scripts/install-deps (Debian packages xvfb and xauth)";

// The self-test on a copy of the program that serves `page` instead of ui.html.
core::ProcResult self_test_with_page(const Home& h, const std::string& page) {
  std::string bin = h.dir + "/bin";
  fs::create_directories(bin);
  fs::copy_file(kProgram, bin + "/korrelhaven");
  std::ofstream(bin + "/ui.html") << page;
  return core::run_process({"xvfb-run", "-a", bin + "/korrelhaven", "--autoprueba-ventana"},
                           {.timeout_s = 120, .extra_env = h.env()});
}

}  // namespace

TEST(Ventana, SelfTestPassesWithThePageAndLeavesAScreenshot) {
  ASSERT_TRUE(have_xvfb()) << kNoXvfb;
  Home h;
  // For a person to look at: the page's form controls as the window draws them.
  std::string captura = std::string(KH_BINARY_DIR) + "/ventana.png";
  fs::remove(captura);
  auto env = h.env();
  env.push_back("KORRELHAVEN_CAPTURA_VENTANA=" + captura);
  auto r = core::run_process({"xvfb-run", "-a", kProgram, "--autoprueba-ventana"}, {.timeout_s = 120, .extra_env = env});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("VENTANA: OK"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(slurp(captura).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "no screenshot at " << captura;
}

TEST(Ventana, SelfTestFailsOnAPageWithoutStatus) {
  ASSERT_TRUE(have_xvfb()) << kNoXvfb;
  Home h;
  auto r = self_test_with_page(h, "<!doctype html><p>sin estado</p>");
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("VENTANA: FALLO"), std::string::npos);
}

TEST(Ventana, SelfTestFailsWhenThePageNeverReachedTheProgram) {
  ASSERT_TRUE(have_xvfb()) << kNoXvfb;
  Home h;
  // What the page shows when its requests to the program fail.
  auto r = self_test_with_page(
      h, "<!doctype html><meta charset=\"utf-8\"><div id=\"estado\">Sin conexión con Velmorante</div>");
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("VENTANA: FALLO"), std::string::npos);
}

TEST(Ventana, SelfTestWithoutDisplayEndsWithItsFailureStatus) {
  Home h;
  auto env = h.env();
  env.push_back("DISPLAY=");
  env.push_back("WAYLAND_DISPLAY=");
  FakeOpener opener("exit 0\n");
  env.push_back(opener.path_env());
  auto t0 = Clock::now();
  auto r = core::run_process({kProgram, "--autoprueba-ventana"}, {.timeout_s = 60, .extra_env = env});
  EXPECT_FALSE(r.timed_out) << "still running after 60 s";
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_LT(since(t0), 50.0);
  EXPECT_NE(r.out.find("VENTANA: FALLO"), std::string::npos) << r.out;
  EXPECT_FALSE(opener.started()) << "the self-test went on to the browser";
}

TEST(Ventana, WithoutDisplayFallsBackToTheBrowserAndSaysWhy) {
  Home h;
  auto env = h.env();
  env.push_back("DISPLAY=");
  env.push_back("WAYLAND_DISPLAY=");
  FakeOpener opener("exit 0\n");  // so nothing real opens
  env.push_back(opener.path_env());
  Running p({kProgram}, env, false);
  // The browser is opened after the fallback is logged and the server runs.
  EXPECT_TRUE(wait_for([&] { return opener.started(); }, 60)) << slurp(h.log());
  std::string log = slurp(h.log());
  EXPECT_NE(log.find("No se puede abrir la ventana"), std::string::npos) << log;
  EXPECT_NE(log.find("Velmorante en http://127.0.0.1:"), std::string::npos) << log;
}

// The page the built program serves is the one in the sources, whether or not
// the last build linked the program again.
TEST(Ventana, ThePageBesideTheProgramIsTheSourcesOwn) {
  const std::string junto = core::join(core::dirname(kProgram), "ui.html");
  ASSERT_TRUE(fs::exists(junto)) << junto;
  EXPECT_TRUE(core::read_file(junto) == core::read_file(std::string(KH_SOURCE_DIR) + "/ui/ui.html"))
      << junto << " is not the page of the sources: build again";
}
