#include "platform/descriptores.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

void cerrar_sockets_y_tuberias() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int propio = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* fin = nullptr;
    const long fd = std::strtol(e->d_name, &fin, 10);
    if (fin == e->d_name || *fin != '\0' || fd <= 2 || fd == propio) continue;
    // The link's text names what the descriptor is without touching it: a
    // file on a share that does not answer would hold a close (its flush)
    // for ever, so only sockets and pipes are closed.
    const std::string enlace = std::string("/proc/self/fd/") + e->d_name;
    char destino[64];
    const ssize_t n = ::readlink(enlace.c_str(), destino, sizeof destino - 1);
    if (n <= 0) continue;
    destino[n] = '\0';
    const bool socket = std::strncmp(destino, "socket:", 7) == 0;
    if (!socket && std::strncmp(destino, "pipe:", 5) != 0) continue;
    if (socket) {
      // Only network sockets: the display's and the window's own local
      // connections stay, since a toolkit that loses them ends the process
      // itself, with its own status, before ours.
      int familia = 0;
      socklen_t n_familia = sizeof familia;
      if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &familia, &n_familia) != 0 ||
          (familia != AF_INET && familia != AF_INET6))
        continue;
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    ::close(static_cast<int>(fd));
  }
  ::closedir(d);
}

}  // namespace platform
