#pragma once
// Constants of the sound analysis and of match acceptance, and the
// vocabularies of media files, still-image codecs and standard frame rates.
#include <array>
#include <exception>
#include <set>
#include <string>

namespace engine {

// Analysis audio: mono, 32-bit float, SR samples per second.
inline constexpr int SR = 8000;
// Fingerprint frame step (10 ms) and frame length (32 ms) in samples.
inline constexpr int HOP = 80;
inline constexpr int WIN = 256;
// Fingerprint columns per second; a real number on purpose.
inline constexpr double ENV_RATE = static_cast<double>(SR) / HOP;
// Frequency bands of the fingerprint.
inline constexpr int NB = 12;

inline constexpr double MIN_OVERLAP_S = 8.0;
inline constexpr double Z_MIN = 12.0;
inline constexpr double RATIO_MIN = 1.18;
inline constexpr double Z_MIN_CLARO = 8.5;
inline constexpr double RATIO_CLARO = 1.8;
inline constexpr double SAME_DEVICE_TOL = 1.0;
inline constexpr double DRIFT_MIN_PPM = 15.0;
inline constexpr double DRIFT_MIN_LEN = 300.0;

inline constexpr bool IS_WIN = false;

// Extensions (lower case, with the dot) that make a file a media file.
inline const std::set<std::string, std::less<>> MEDIA_EXT = {
    // video containers
    ".3gp", ".avi", ".dv", ".flv", ".lrv", ".m2ts", ".m4v", ".mkv", ".mov", ".mp4",
    ".mpeg", ".mpg", ".mts", ".mxf", ".ts", ".vob", ".webm", ".wmv",
    // sound only
    ".aac", ".ac3", ".aif", ".aiff", ".bwf", ".caf", ".flac", ".m4a", ".mka", ".mp2",
    ".mp3", ".ogg", ".opus", ".rf64", ".w64", ".wav", ".wma"};

// Extensions of sound-only files. ".alac" and ".m4b" are deliberately here
// and not in MEDIA_EXT: they are never picked up as media by name, but a
// picture stream inside such a file is always cover art.
inline const std::set<std::string, std::less<>> EXT_AUDIO = {
    ".aac", ".ac3", ".aif", ".aiff", ".bwf", ".caf", ".flac", ".m4a", ".mka", ".mp2",
    ".mp3", ".ogg", ".opus", ".rf64", ".w64", ".wav", ".wma", ".alac", ".m4b"};

// Still-image codecs (FFmpeg names): a picture stream coded with one of them
// may be cover art rather than video.
inline const std::set<std::string, std::less<>> COD_IMAGEN = {
    "bmp", "gif", "jpeg2000", "mjpeg", "png", "tiff", "webp"};

// Standard frame rates; on a tie the earlier entry wins.
inline constexpr std::array<double, 12> STD_FPS = {
    23.976, 24.0, 25.0, 29.97, 30.0, 48.0, 50.0, 59.94, 60.0, 100.0, 119.88, 120.0};

// Raised by the synchronisation job when its cancel token is set; caught by type.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

}  // namespace engine
