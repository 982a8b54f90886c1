// Before the process ends, every network socket and pipe goes and nothing
// else does: a file (which may lie on a share that does not answer) and the
// window's local sockets stay untouched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/descriptores.h"

namespace {

bool abierto(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Descriptores, SeCierranSocketsYTuberiasYNadaMas) {
  // In a child of its own: the test program keeps its own descriptors.
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    int par[2], tubo[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, par) != 0 || ::pipe(tubo) != 0) ::_exit(10);
    const int escucha = ::socket(AF_INET, SOCK_STREAM, 0);
    const int red6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    const int archivo = ::open("/proc/self/status", O_RDONLY);
    if (escucha < 0 || archivo < 0) ::_exit(11);
    bool antes[3];
    for (int fd : {0, 1, 2}) antes[fd] = abierto(fd);
    platform::cerrar_sockets_y_tuberias();
    int fallo = 0;
    for (int fd : {tubo[0], tubo[1], escucha, red6})
      if (fd >= 0 && abierto(fd)) fallo |= 1;
    // A local socket (a window's or the display's) stays, and so does a file.
    for (int fd : {par[0], par[1], archivo})
      if (!abierto(fd)) fallo |= 2;
    for (int fd : {0, 1, 2})
      if (antes[fd] && !abierto(fd)) fallo |= 4;
    ::_exit(fallo);
  }
  int estado = 0;
  ASSERT_EQ(::waitpid(hijo, &estado, 0), hijo);
  ASSERT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), 0)
      << "1: a network socket or pipe stayed open, 2: a local socket or file was closed, 4: a standard one was";
}

}  // namespace
