#pragma once
// Beat tracking by dynamic programming (Ellis, 2007): every frame takes the
// best-scoring predecessor between half a period and two periods back, with a
// penalty on the squared log deviation from the period, and the beats are
// read back from the best frame of the last period, over the stretch where
// the music plays.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_tools/comprobar.h"
#include "audio/audio_tools/onsets.h"

namespace audio_tools {

// Frames [desde, hasta] of an analysis where the music plays.
struct Sonando {
  std::size_t desde = 0;
  std::size_t hasta = 0;
};

// Where the music of o plays, by the sound's level against the piece's own
// loud parts: from the first to the last frame whose energy (the sum of its
// squared magnitudes in M), and the mean energy of the frames within 0.2 s of
// it, come within bajo_db of the 95th percentile of the frames that are not
// digital silence, and reach SUELO_DBFS as well. A lead-in or tail that far
// under the music (a noise floor, dither, digital zeros) is no music. Where
// the quietest second with sound in every frame lies 20 dB or more under
// that percentile and is steady (the 90th percentile of its frames'
// energies over 100 Hz within 3 dB of their 10th), it is a noise floor, and
// the level to reach is 6 dB over its mean as well; soft music is never
// steady. None when no frame qualifies: a sound that never rises over the
// floor (silence, samples that were no numbers, dither alone) has no music
// anywhere.
// comprobar is called between frames now and then.
std::optional<Sonando> _donde_suena(const Onsets& o, double bajo_db = 40.0, const Comprobar& comprobar = {});

// The absolute floor of _donde_suena, as the RMS in dBFS of a frame: under
// it a sound is silence whatever its loudest part, as no song is mastered
// 90 dB under full scale, and 16-bit dither lies under it.
inline constexpr double SUELO_DBFS = -90.0;

// env, fps: an onset envelope and its frame rate; bpm: the tempo to follow
// (normally _tempo's); tight: weight of the tempo-deviation penalty.
// Returns beat times in seconds, strictly ascending, each a frame index / fps
// (the envelope's own clock; golpes_en_el_sonido turns them into times in the
// sound). Given the frames `suena` where the music plays, the chain runs over
// those frames alone, as if the envelope were only them. Within the frames it
// runs over, sound is where the envelope rises above a tenth of its 99th
// percentile over its non-zero values, and beats more than period / 2 frames
// before the first such frame or after the last are dropped; an all-zero
// envelope is kept whole, its earliest beat within the first
// round(period / 2) frames.
// Throws std::invalid_argument for an empty envelope, and for a tempo whose
// period is one frame or less (or not a positive number): a frame would then
// be its own predecessor and the beat chain would never end. comprobar is
// called between frames now and then.
std::vector<double> _beats(std::span<const double> env, double fps, double bpm, double tight = 100.0,
                           const std::optional<Sonando>& suena = std::nullopt, const Comprobar& comprobar = {});

// Beats of _beats (frame index / fps) as times in the mono sound m at rate sr
// that the envelope was taken from: each at its frame's time
// (tiempo_de_frame), then at the start of the note whose attack is the
// sharpest rise of the sound's energy in 4-ms blocks within a hop of there,
// where the energy at least doubles (a frame is 23 ms; the onset it reports
// lies somewhere in its hop). That rise lies near the attack's top; the note
// starts up to 80 ms before it, where the energy of the sound's changes from
// sample to sample first rose 3 % of the way from the quietest 4 ms before to
// the attack's top. A beat never moves past half the way to its neighbours;
// one that stays before the sound's first sample (on frame 0) is left out.
// Strictly ascending. comprobar is called between beats now and then.
std::vector<double> golpes_en_el_sonido(std::span<const double> beats, double fps, std::span<const float> m,
                                        double sr, const Comprobar& comprobar = {});

}  // namespace audio_tools
