#pragma once
// Runs a program with an argv (never a shell), drains both pipes, enforces a
// time limit (then SIGKILL) and honours a cancel token.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"

namespace core {

struct ProcResult {
  int exit_code = -1;       // exit status, or -signal when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
  bool cancelled = false;
  bool start_failed = false;  // program missing or not executable
};

struct ProcOptions {
  double timeout_s = 0;                      // 0: no limit
  const CancelToken* cancel = nullptr;
  std::optional<std::string> stdin_data;     // fed to the child's standard input
  std::string cwd;                           // empty: inherit
  std::vector<std::string> extra_env;        // "K=V" added to the environment
  // Streams stdout as it arrives instead of collecting it (out stays empty).
  std::function<void(const char*, std::size_t)> on_stdout;
  // Called with each complete stderr line (ffmpeg progress) as it arrives.
  std::function<void(const std::string&)> on_stderr_line;
};

ProcResult run_process(const std::vector<std::string>& argv, const ProcOptions& opt = {});

// Looks a program up on PATH like shutil.which (PATH unset: os.defpath).
std::optional<std::string> which(const std::string& name);

}  // namespace core
