#pragma once
// When a file started recording, on the real clock. Cameras store a creation
// time with a zone; recorders that write Broadcast Wave keep the date and the
// local time of day apart (the time in `created`, the date in `fecha`).
#include <concepts>
#include <optional>
#include <string>

namespace media {
struct MediaInfo;
}  // namespace media

namespace canciones {

// Seconds since the epoch, or none when the file does not tell. A recorder's
// date and time ("2025-06-14" and "10:32:05") are read as local time of this
// computer; anything else goes through the container-date reading (UTC when
// no zone is given, none before 2005). Never throws.
std::optional<double> hora_inicio(const std::optional<std::string>& created,
                                  const std::optional<std::string>& fecha);
std::optional<double> hora_inicio(const media::MediaInfo& info);
// Any record of a clip that keeps the probe's two fields, as the
// synchronisation's clip records do: the search reads the wedding's clips
// without knowing the job that made them.
template <class Clip>
  requires requires(const Clip& c) {
    { c.created } -> std::convertible_to<std::optional<std::string>>;
    { c.fecha } -> std::convertible_to<std::optional<std::string>>;
  }
std::optional<double> hora_inicio(const Clip& clip) {
  return hora_inicio(clip.created, clip.fecha);
}

}  // namespace canciones
