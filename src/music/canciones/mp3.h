#pragma once
// The fragment as the recognition service takes it best: a small MP3 file at
// 128 kb/s (WAV and low bit rates are recognised poorly), peak-limited so it
// never clips. Built in memory; nothing is written to disk.
#include <span>
#include <string>
#include <vector>

namespace canciones {

// Peak ceiling of an uploaded fragment, of full scale.
inline constexpr double TECHO_MP3 = 0.89;

// The samples scaled down so their peak is at most TECHO_MP3 (never raised).
std::vector<float> _limitar_pico(std::span<const float> x);

// A complete mono MP3 file of x at rate sr and kbps kb/s, encoded by
// libmp3lame: through the FFmpeg libraries when media::HAVE_AV(), else
// through the ffmpeg program. The program path raises when the program fails
// or writes nothing, so an empty file is never uploaded.
std::string _mp3_bytes(std::span<const float> x, int sr, int kbps = 128);
std::string _mp3_bytes_av(const std::vector<float>& x, int sr, int kbps);
std::string _mp3_bytes_cli(const std::vector<float>& x, int sr, int kbps);

// The ffmpeg arguments of the program path (after the program itself).
std::vector<std::string> _args_mp3(int sr, int kbps);

}  // namespace canciones
