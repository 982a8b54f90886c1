#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/paths.h"
#include "core/subprocess.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(KH_BINARY_DIR) + "/korrelhaven";

struct Home {
  std::string dir = core::make_temp_dir("kh_ventana_");
  std::vector<std::string> env() const {
    return {"HOME=" + dir, "XDG_DATA_HOME=" + dir + "/datos", "XDG_STATE_HOME=" + dir + "/estado"};
  }
  ~Home() { core::remove_tree(dir); }
};

bool have_xvfb() { return core::which("xvfb-run").has_value(); }

}  // namespace

TEST(Ventana, SelfTestPassesWithThePage) {
  if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  Home h;
  auto r = core::run_process({"xvfb-run", "-a", kProgram, "--autoprueba-ventana"},
                             {.timeout_s = 120, .extra_env = h.env()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("VENTANA: OK"), std::string::npos) << r.out << r.err;
}

TEST(Ventana, SelfTestFailsOnAPageWithoutStatus) {
  if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  Home h;
  // The page is read from beside the program: a copy of it with another page.
  std::string bin = h.dir + "/bin";
  fs::create_directories(bin);
  fs::copy_file(kProgram, bin + "/korrelhaven");
  std::ofstream(bin + "/ui.html") << "<!doctype html><p>sin estado</p>";
  auto r = core::run_process({"xvfb-run", "-a", bin + "/korrelhaven", "--autoprueba-ventana"},
                             {.timeout_s = 120, .extra_env = h.env()});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("VENTANA: FALLO"), std::string::npos);
}

TEST(Ventana, WithoutDisplayFallsBackToTheBrowserAndSaysWhy) {
  Home h;
  auto env = h.env();
  env.push_back("DISPLAY=");
  env.push_back("WAYLAND_DISPLAY=");
  // a browser stand-in so nothing real opens
  std::string bin = h.dir + "/pathbin";
  fs::create_directories(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 0\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  env.push_back("PATH=" + bin + ":/usr/bin:/bin");
  core::CancelToken stop;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop.cancel();
  });
  auto r = core::run_process({kProgram}, {.cancel = &stop, .extra_env = env});
  killer.join();
  std::string log = core::read_file(h.dir + "/estado/Korrelhaven/Korrelhaven.log");
  EXPECT_NE(log.find("No se puede abrir la ventana"), std::string::npos) << log;
  EXPECT_NE(log.find("Velmorante en http://127.0.0.1:"), std::string::npos) << log;
}
