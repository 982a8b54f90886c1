#pragma once
// The analysis audio's rate, the vocabularies of media files, still-image
// codecs and standard frame rates, and the cancel of media reads.
#include <array>
#include <exception>
#include <set>
#include <string>

namespace media {

// Analysis audio: mono, 32-bit float, SR samples per second.
inline constexpr int SR = 8000;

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

// Raised by a media read or the synchronisation job when its cancel token is
// set; caught by type.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

}  // namespace media
