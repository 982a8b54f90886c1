#pragma once
// Media back-end state and discovery of the ffmpeg/ffprobe programs.
//
// Every media reader and writer chooses its back end once per call from
// HAVE_AV(): the FFmpeg libraries when true, the programs otherwise, never
// falling back from one to the other.
#include <optional>
#include <string>
#include <vector>

namespace media {

// True when media work goes through the FFmpeg libraries. The libraries are
// linked, so this is true unless a test forced the program back end.
bool HAVE_AV();
// Empty when the libraries are in use; otherwise a report whose last line
// names the reason.
std::string AV_ERROR();
// True in the delivered program, which always has the libraries; false only
// when a test says so.
bool COMPILADO();

// Test seam: forces the back end (and optionally COMPILADO) for the rest of
// the process, or until called again. Safe to call while other threads read.
void set_backend_for_tests(bool use_av, std::optional<bool> compilado = std::nullopt);
// Undoes set_backend_for_tests: back to the libraries.
void reset_backend_for_tests();

// Path of a program: the first of /opt/homebrew/bin, /usr/local/bin, /usr/bin
// where it is executable, then a search of PATH; none when not found. Keeps no
// cache, so a program installed meanwhile is found by the next call.
std::optional<std::string> find_tool(const std::string& name);
// Same with another list of fixed folders (tests).
std::optional<std::string> find_tool(const std::string& name,
                                     const std::vector<std::string>& fixed_folders);

// Whether the engine can work with what it has: the delivered program needs
// the libraries; otherwise the libraries or both programs will do.
bool tools_ok(const std::optional<std::string>& ffmpeg = std::nullopt,
              const std::optional<std::string>& ffprobe = std::nullopt);

}  // namespace media
