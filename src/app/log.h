#pragma once
// The log and the error wrapper, on Linux.
//
// When standard output is missing or not a terminal, `setup_log` sends standard
// output and standard error, for the rest of the process, to one file opened for
// appending: $XDG_STATE_HOME/Korrelhaven/Korrelhaven.log (default
// ~/.local/state/Korrelhaven/Korrelhaven.log), line-buffered.
#include <exception>
#include <functional>
#include <string>

namespace korrelhaven {

// The log file's path (the folder is not created here).
std::string ruta_log();

// Never fails: any error leaves the streams where they were.
void setup_log();

// Appends one line to the log file (its folder created), for what must be in
// the log even when the output went to a terminal. Never fails.
void anotar_en_log(const std::string& linea);

// Calls `fn`; an exception is printed with its type and text to standard error
// (so to the log) and swallowed. A request to end the process (std::exit, a
// signal) is not an exception and passes through untouched.
void _safe(const std::function<void()>& fn);

// "<type>: <text>" of the exception being handled (for the runners' error lines).
std::string describir_excepcion(std::exception_ptr e);

}  // namespace korrelhaven
