// The cost of a small atomic write while the record of unfinished work holds
// many stale entries.
//
//   bench_work_record_write [stale=2000] [writes=300]
//
// Times `writes` small atomic writes into a local folder: first on a disk
// that takes marks (the file is marked and recorded), then, as on a card
// without extended attributes (nothing is marked, every partial file is
// recorded), with an empty record and again after a killed writer left
// `stale` entries of partial files in folders that have since been deleted.
// Prints the median and mean time of one write in each case.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/work_dirs.h"

namespace {

struct Figures {
  double median_ms = 0, mean_ms = 0;
};

Figures time_writes(const std::string& dir, int writes) {
  std::vector<double> ms;
  const std::string path = core::join(dir, "ajustes.json");
  const std::string data(200, 'x');
  for (int i = 0; i < writes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    core::write_file_atomic(path, data);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size())};
}

// A writer that dies (without running any destructor) after starting a
// partial file in each of `n` folders, which then go.
bool leave_stale_entries(const std::string& where, int n) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    for (int i = 0; i < n; ++i) {
      const std::string dir = core::join(where, std::to_string(i));
      if (::mkdir(dir.c_str(), 0700) != 0) ::_exit(1);
      new core::AtomicFile(core::join(dir, "copia.wav"), core::PARTIAL_SUFFIX);
    }
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  core::remove_tree(where);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int stale = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int writes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
  const std::string data = core::make_temp_dir("kh_bench_datos_");
  const std::string here = core::make_temp_dir("kh_bench_local_");
  core::set_work_record_dir(data);
  const Figures marked = time_writes(here, writes);

  core::set_marks_unsupported_for_tests(true);
  const Figures none = time_writes(here, writes);
  if (!leave_stale_entries(core::make_temp_dir("kh_bench_idas_"), stale)) {
    std::fprintf(stderr, "no se pudieron dejar las entradas\n");
    return 1;
  }
  const Figures many = time_writes(here, writes);
  std::printf("small atomic write, marks taken:           median %.3f ms, mean %.3f ms\n", marked.median_ms,
              marked.mean_ms);
  std::printf("small atomic write, record empty:         median %.3f ms, mean %.3f ms\n", none.median_ms,
              none.mean_ms);
  std::printf("small atomic write, %d stale entries: median %.3f ms, mean %.3f ms\n", stale, many.median_ms,
              many.mean_ms);
  core::remove_tree(here);
  core::remove_tree(data);
  return 0;
}
