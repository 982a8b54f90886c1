// The long-recording test at 15 minutes: every clip inside the recording,
// none overlapping, all eight placed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "diagnostics/extras.h"

TEST(PruebaLarga, FifteenMinutesPlacesAllEightClips) {
  const std::string out = core::make_temp_dir("kh-pruebas-larga-");
  core::json r = pruebas::prueba_larga(out, 15);
  // Nothing of the test outlives the call.
  EXPECT_TRUE(std::filesystem::is_empty(out));
  core::remove_tree(out);

  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"minutos", "segundos", "memoria_pico_mb", "memoria_antes_mb",
                                            "peor_error_ms", "sincronizados", "de"}));
  EXPECT_EQ(r["minutos"], 15);
  EXPECT_EQ(r["de"], 8);
  EXPECT_EQ(r["sincronizados"], 8) << r;
  EXPECT_LT(r["peor_error_ms"].get<double>(), 40.0);
  EXPECT_TRUE(r["memoria_pico_mb"].is_number_float());
  EXPECT_GE(r["memoria_pico_mb"].get<double>(), r["memoria_antes_mb"].get<double>());
  EXPECT_GT(r["memoria_antes_mb"].get<double>(), 0.0);
}

TEST(PruebaLarga, PeakMemoryIsInMebibytes) {
  // The kernel's own high-water mark, in KiB.
  auto hwm_kib = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
    return -1.0;
  };
  std::vector<char> big(64u << 20, 1);
  volatile char sink = big[12345];
  (void)sink;
  const double kib = hwm_kib();
  ASSERT_GT(kib, 0.0);
  EXPECT_NEAR(pruebas::_peak_mb(), kib / 1024.0, 8.0);
  EXPECT_GT(pruebas::_peak_mb(), 64.0);
}
