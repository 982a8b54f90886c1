// The program ended by the system (shutdown, logout, Ctrl+C) while a job
// writes: the job is cancelled and waited for, as the page's quit does, so
// that it leaves no half-written file, and the program ends by itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/http_client.h"
#include "app/programa.h"
#include "core/atomic_file.h"
#include "core/subprocess.h"

namespace fs = std::filesystem;
using namespace testprog;

namespace {

// Partial files and work folders anywhere under `dir`.
std::vector<std::string> restos(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (core::is_partial_name(n) || n.rfind("korrelhaven_", 0) == 0) v.push_back(it->path().string());
  }
  return v;
}

TEST(Senales, TerminarDuranteUnTrabajoLoCancelaYNoDejaNadaAMedias) {
  Home h;
  const std::string tmp = core::make_temp_dir("kh_senal_tmp_");
  const std::string carpeta = h.dir + "/boda";
  fs::create_directories(carpeta);
  // Long enough that the graded copy is still being written when the signal comes.
  const std::string peli = carpeta + "/C0001.mov";
  const auto r = core::run_process({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=320x240:rate=25:duration=120", "-c:v", "mpeg4", "-q:v", "20", peli});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto env = h.env();
  env.push_back("TMPDIR=" + tmp);
  Running p({kProgram, "--no-browser"}, env, true);
  ASSERT_TRUE(p.wait_output("Velmorante en http://127.0.0.1:", 60)) << p.output();
  const Sesion sesion = entrar(p.output());
  ASSERT_NE(sesion.galleta.find('='), std::string::npos) << p.output() << sesion.entrada.raw;

  const std::string cuerpo = R"({"path": ")" + peli +
                             R"(", "modo": "look", "look": "teal_orange", "salida": "video", "calidad": "mp4"})";
  const auto inicio = sesion.post("/api/color/crear", cuerpo);
  ASSERT_EQ(inicio.status, 200) << inicio.raw;
  // The film's partial copy, the longest step (not the look's quick file).
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& x : restos(carpeta))
          if (x.find(".mp4.") != std::string::npos && core::is_partial_name(fs::path(x).filename().string()))
            return true;
        return false;
      },
      120))
      << "the graded copy never started";

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  const int st = p.wait_exit(60);
  ASSERT_NE(st, -1) << "still running after the signal";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "ended by the signal, not by itself: " << st;
  EXPECT_EQ(restos(carpeta), std::vector<std::string>{});
  EXPECT_EQ(restos(tmp), std::vector<std::string>{});
  core::remove_tree(tmp);
}

}  // namespace
