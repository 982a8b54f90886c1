// The waveform cache over many versions of one stem: writes a 1-hour mono
// 8-kHz 24-bit WAV (the peaks depend only on the length), then 40 times moves
// its modification second forward and draws it, as the mix editor does after
// each rewrite of a stem. Prints, per version, the cache's entries and bytes
// and this process's resident memory. Target: the cache stays at one entry
// of one version's size (about 1.4 MB) however many versions are drawn.
//   bench_mezcla_onda_versiones_memoria [versions] [hours] [folder]
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio/mejoras/wav_nuevo.h"
#include "audio/mezcla/onda.h"
#include "core/paths.h"

namespace {

double residente_mb() {
  std::ifstream f("/proc/self/statm");
  long total = 0, residente = 0;
  f >> total >> residente;
  return static_cast<double>(residente) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int versiones = argc > 1 ? std::atoi(argv[1]) : 40;
  const double horas = argc > 2 ? std::atof(argv[2]) : 1.0;
  const std::string dir =
      argc > 3 ? core::make_temp_dir(core::join(argv[3], "kh_bench_")) : core::make_temp_dir("kh_bench_");
  const int sr = 8000;
  const auto n = static_cast<int64_t>(horas * 3600.0 * sr);
  const std::string wav = dir + "/voces.wav";
  {
    mejoras::WavNuevo w(wav, sr, 1);
    std::vector<float> b;
    for (int64_t s = 0; s < n; s += sr) {
      const int64_t m = std::min<int64_t>(sr, n - s);
      b.resize(static_cast<std::size_t>(m));
      for (int64_t i = 0; i < m; ++i) b[static_cast<std::size_t>(i)] = 0.5f * std::sin(0.05f * static_cast<float>(s + i));
      w.escribir(std::span<const float>(b));
    }
    w.terminar();
  }

  struct stat st;
  if (::stat(wav.c_str(), &st) != 0) return 1;
  std::printf("%d versions of a %.1f-hour stem\n", versiones, horas);
  std::printf("version  entries  cache MB  resident MB\n");
  const double rss0 = residente_mb();
  for (int k = 1; k <= versiones; ++k) {
    struct timespec t[2] = {st.st_atim, st.st_mtim};
    t[1].tv_sec += k;
    if (::utimensat(AT_FDCWD, wav.c_str(), t, 0) != 0) return 1;
    mezcla::onda(wav, 0, 1e9, 1000);
    const mezcla::CachePicos c = mezcla::_cache_picos();
    std::printf("%7d  %7zu  %8.2f  %11.1f\n", k, c.entradas, static_cast<double>(c.bytes) / 1048576.0,
                residente_mb());
  }
  std::printf("resident memory grew %.1f MB over %d versions\n", residente_mb() - rss0, versiones);
  core::remove_tree(dir);
  return 0;
}
