#pragma once
// Floating-point WAV files as editors and recorders write them, made in the
// test: any samples, including ones that are not numbers, and optionally a
// "fact" chunk that states another length than the data holds.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kh_test {

// `frames` frames of `canales` channels at `rate` Hz, sample (i, c) = f(i, c),
// as 32- or 64-bit IEEE floats (format tag 3). `fact_frames`: a "fact" chunk
// claiming that many frames (the libraries take a float file's length from
// it).
inline void wav_float(const std::string& ruta, int rate, int canales, int64_t frames,
                      const std::function<double(int64_t, int)>& f, int bits = 32,
                      std::optional<uint32_t> fact_frames = std::nullopt) {
  const uint32_t bloque = static_cast<uint32_t>(canales * bits / 8);
  std::vector<char> datos(static_cast<std::size_t>(frames) * bloque);
  char* p = datos.data();
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < canales; ++c) {
      const double v = f(i, c);
      if (bits == 64) {
        std::memcpy(p, &v, 8);
        p += 8;
      } else {
        const float x = static_cast<float>(v);
        std::memcpy(p, &x, 4);
        p += 4;
      }
    }
  std::vector<char> h;
  auto texto = [&](const char* s) { h.insert(h.end(), s, s + std::strlen(s)); };
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
  };
  const uint64_t cola = fact_frames ? 12 : 0;
  texto("RIFF");
  le(4 + 26 + cola + 8 + datos.size(), 4);
  texto("WAVEfmt ");
  le(18, 4);
  le(3, 2);
  le(static_cast<uint64_t>(canales), 2);
  le(static_cast<uint64_t>(rate), 4);
  le(static_cast<uint64_t>(rate) * bloque, 4);
  le(bloque, 2);
  le(static_cast<uint64_t>(bits), 2);
  le(0, 2);
  if (fact_frames) {
    texto("fact");
    le(4, 4);
    le(*fact_frames, 4);
  }
  texto("data");
  le(datos.size(), 4);
  std::ofstream o(ruta, std::ios::binary | std::ios::trunc);
  o.write(h.data(), static_cast<std::streamsize>(h.size()));
  o.write(datos.data(), static_cast<std::streamsize>(datos.size()));
  if (!o.good()) throw std::runtime_error("cannot write " + ruta);
}

// The values that are not numbers.
inline const std::vector<std::pair<const char*, double>>& no_numeros() {
  static const std::vector<std::pair<const char*, double>> v{
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"+Inf", std::numeric_limits<double>::infinity()},
      {"-Inf", -std::numeric_limits<double>::infinity()}};
  return v;
}

// A 440-Hz tone at -6 dBFS in which every 1000th sample is `malo`.
inline std::function<double(int64_t, int)> tono_con_malos(int rate, double malo) {
  return [rate, malo](int64_t i, int) {
    if (i % 1000 == 999) return malo;
    return 0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate);
  };
}

}  // namespace kh_test
