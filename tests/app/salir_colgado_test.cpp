// The program quit, or ended by a signal, while a job waits on a share that
// stopped answering: that thread waits in the kernel, which keeps the
// process (and, after its exit, its descriptor table) alive, so the program
// closes its port before it ends and nobody is left talking to it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "app/http_client.h"
#include "app/programa.h"
#include "core/pytext.h"
#include "core/subprocess.h"
#include "share_colgada.h"

using namespace testprog;
using json = core::json;

namespace {

// Whether a connection to the port is refused (nothing listens there).
bool rechazado(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return r;
}

TEST(SalirConUnTrabajoColgado, ElPuertoSeCierraTrasSalirYTrasSigterm) {
  for (const bool por_senal : {false, true}) {
    SCOPED_TRACE(por_senal ? "SIGTERM" : "/api/quit");
    Home h;
    const std::string base = core::make_temp_dir("kh_salir_colgado_");
    {
      Running p({kProgram, "--no-browser"}, h.env(), true);
      // Declared after the program, so it goes first: the program's stuck
      // thread is freed before the program is waited for.
      kh_test::ShareColgada share(base);
      const auto r = core::run_process({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                        "sine=f=440:d=2", (share.respaldo() / "colgado.wav").string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      share.colgar();

      ASSERT_TRUE(p.wait_output("Velmorante en http://127.0.0.1:", 60)) << p.output();
      const Sesion sesion = entrar(p.output());
      ASSERT_NE(sesion.galleta.find('='), std::string::npos) << p.output() << sesion.entrada.raw;

      // An improvement of the file on the share: its thread waits there.
      const json items = json::array({json{{"path", (share.punto() / "colgado.wav").string()}}});
      ASSERT_EQ(sesion.post("/api/audio/start", json{{"items", items}, {"limpieza", "media"}}.dump()).status, 200);

      if (por_senal) {
        ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
      } else {
        ASSERT_EQ(sesion.post("/api/quit", "{}").status, 200);
      }
      EXPECT_TRUE(wait_for([&] { return rechazado(sesion.puerto); }, 5)) << "the port still answers 5 s later";
      // Freed from the share, whatever is left of the process ends.
      share.desmontar();
      EXPECT_NE(p.wait_exit(60), -1);
    }
    core::remove_tree(base);
  }
}

}  // namespace
