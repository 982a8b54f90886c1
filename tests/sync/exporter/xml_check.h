#pragma once
// Checks of written timelines with the system's XML tools.
#include <string>

#include "core/subprocess.h"

namespace exporter_test {

inline std::string test_source(const std::string& rel) {
  return std::string(KH_SOURCE_DIR) + "/tests/sync/exporter/" + rel;
}

// Empty when xmllint accepts the file (against the DTD when one is given),
// else xmllint's complaint.
inline std::string xmllint_errors(const std::string& file, const std::string& dtd = {}) {
  std::vector<std::string> argv = {"xmllint", "--noout", "--nonet"};
  if (!dtd.empty()) {
    argv.push_back("--dtdvalid");
    argv.push_back(dtd);
  }
  argv.push_back(file);
  core::ProcOptions opt;
  opt.timeout_s = 60;
  core::ProcResult r = core::run_process(argv, opt);
  if (r.start_failed) return "xmllint is not installed (package libxml2-utils)";
  if (r.exit_code == 0) return {};
  return r.err.empty() ? "xmllint exit " + std::to_string(r.exit_code) : r.err;
}

}  // namespace exporter_test
