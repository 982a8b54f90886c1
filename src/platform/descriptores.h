#pragma once
// What another process can talk to this one through.

namespace platform {

// Shuts and closes every socket and pipe of this process above standard
// error (listening sockets, connections, pipes to helpers and to the
// window's processes), looked up in /proc without asking any file system.
// For the moment just before the process ends: a thread caught in a wait on
// a share that stopped answering keeps the process's descriptor table alive
// after its exit, and with it every socket and pipe still open.
void cerrar_sockets_y_tuberias();

}  // namespace platform
