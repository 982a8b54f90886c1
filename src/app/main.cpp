#include <csignal>
#include <string>
#include <vector>

#include "app/arranque.h"

int main(int argc, char** argv) {
  // A closed connection must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  korrelhaven::salir(korrelhaven::main_korrelhaven(args));
}
