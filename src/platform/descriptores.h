#pragma once
// What another process can talk to this one through.

namespace platform {

// Shuts and closes every network socket (listening or connected) and every
// pipe (to helpers and programs we started) of this process above standard
// error, looked up in /proc without asking any file system. Local sockets
// (the display's, the window's own processes') are left to the toolkit.
// For the moment just before the process ends: a thread caught in a wait on
// a share that stopped answering keeps the process's descriptor table alive
// after its exit, and with it every socket and pipe still open.
void cerrar_sockets_y_tuberias();

}  // namespace platform
