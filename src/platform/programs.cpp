#include "platform/programs.h"

#include <sstream>
#include <thread>

#include "core/paths.h"
#include "core/subprocess.h"

namespace platform {

namespace {

const char* kSep = "\x1f";  // a separator that no file name holds in practice

std::optional<std::string> zenity(const std::vector<std::string>& args) {
  auto exe = core::which("zenity");
  if (!exe) return std::nullopt;
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // No time limit: the chooser stays open as long as the user wants.
  auto r = core::run_process(argv);
  if (r.start_failed || r.exit_code != 0) return std::nullopt;
  return r.out;
}

}  // namespace

std::vector<std::string> zenity_choose_files(const std::string& title) {
  auto out = zenity({"--file-selection", "--multiple", std::string("--separator=") + kSep, "--title=" + title});
  std::vector<std::string> paths;
  if (!out) return paths;
  std::string s = *out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(kSep, i);
    if (j == std::string::npos) j = s.size();
    std::string p = s.substr(i, j - i);
    i = j + 1;
    auto b = p.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    auto e = p.find_last_not_of(" \t\r\n");
    paths.push_back(p.substr(b, e - b + 1));
  }
  return paths;
}

std::optional<std::string> zenity_choose_folder(const std::string& title) {
  auto out = zenity({"--file-selection", "--directory", "--title=" + title});
  if (!out || out->empty()) return std::nullopt;
  std::string s = *out;
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  auto e = s.find_last_not_of(" \t\r\n");
  s = s.substr(b, e - b + 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void reveal_in_file_manager(const std::string& path) {
  auto exe = core::which("xdg-open");
  if (!exe) return;
  std::string dir = core::dirname(path);
  if (dir.empty()) dir = ".";
  core::run_process({*exe, dir}, {.timeout_s = 30});
}

void open_in_browser(const std::string& url) {
  auto exe = core::which("xdg-open");
  if (!exe) return;
  std::string e = *exe;
  std::thread([e, url] { core::run_process({e, url}, {.timeout_s = 60}); }).detach();
}

}  // namespace platform
