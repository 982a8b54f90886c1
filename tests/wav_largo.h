#pragma once
// A very long recording that takes no disk: a valid PCM WAV header followed
// by a hole (silence when read), as a forgotten recorder or a day-long file
// would be, for the paths that must not try to hold it all in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kh_test {

// `segundos` of silence at `rate` Hz, `canales` channels of `bits`-bit PCM.
// The data must fit a RIFF header (under 4 GiB).
inline void wav_largo(const std::string& ruta, double segundos, int rate = 48000, int canales = 1,
                      int bits = 16) {
  const uint64_t bloque = static_cast<uint64_t>(canales) * static_cast<uint64_t>(bits / 8);
  const uint64_t datos = static_cast<uint64_t>(segundos * rate) * bloque;
  if (datos + 36 > 0xFFFFFFFFULL) throw std::invalid_argument("too long for a RIFF header");
  std::vector<uint8_t> h;
  auto texto = [&](const char* s) {
    for (; *s; ++s) h.push_back(static_cast<uint8_t>(*s));
  };
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  texto("RIFF");
  le(36 + datos, 4);
  texto("WAVEfmt ");
  le(16, 4);
  le(1, 2);  // integer PCM
  le(static_cast<uint64_t>(canales), 2);
  le(static_cast<uint64_t>(rate), 4);
  le(static_cast<uint64_t>(rate) * bloque, 4);
  le(bloque, 2);
  le(static_cast<uint64_t>(bits), 2);
  texto("data");
  le(datos, 4);
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + ruta);
  const bool ok = ::write(fd, h.data(), h.size()) == static_cast<ssize_t>(h.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(h.size() + datos)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + ruta);
}

}  // namespace kh_test
