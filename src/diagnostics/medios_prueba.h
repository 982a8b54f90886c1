#pragma once
// Test media written at run time (16-bit WAV files, small camera clips) and
// the fingerprints that prove afterwards that a run left its files untouched.
#include <optional>
#include <span>
#include <string>

namespace autoprueba {

// Limits to [-1, 1], scales by 32767 and truncates toward zero (never -32768).
int16_t _s16(double v);

// Canonical 44-byte-header PCM WAV at FS, 16 bits; with 2 channels both carry
// x. Written under a temporary name and renamed into place.
void _write_wav(const std::string& path, std::span<const float> x, int channels = 2);
void _write_wav(const std::string& path, std::span<const double> x, int channels = 2);

// A 96x64 MPEG-4 Part 2 clip at `fps` with stereo sound x coded by `acodec`
// ("aac" or "pcm_s16le"), through the FFmpeg libraries, or through the ffmpeg
// program when the libraries are not in use. Container from the extension.
void _write_video(const std::string& path, std::span<const float> x, int fps,
                  const std::string& acodec);

// SHA-256 of the file's bytes, lower-case hex, read 1 MiB at a time.
std::string _sha(const std::string& p);

// SHA-256 of the payloads of the first video stream's non-empty packets; none
// without the FFmpeg libraries.
std::optional<std::string> _vhash(const std::string& f);

}  // namespace autoprueba

namespace pruebas {
// The battery's own fingerprint of a file (same rule as the self-test's).
std::string _sha(const std::string& p);
}  // namespace pruebas
