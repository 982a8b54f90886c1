#pragma once
// The music analysis record of one piece: tempo, beats, key, loudness and an
// energy score with its character word. The wedding's music sections and the
// music library store it (as JSON); the song suggestions compare records.
//
// Road: _mono22 -> (middle max_s seconds) -> _onsets -> _tempo -> _beats,
// _tonalidad on the same spectrogram, sonoridad on the excerpt, and the energy
// from onset density, spectral centroid and loudness dynamics.
#include <string>
#include <vector>

#include "audio/audio_tools/frames.h"
#include "audio/audio_tools/tonalidad.h"
#include "core/pytext.h"

namespace audio_tools {

// The version of the analysis's results. Raised whenever the same sound
// would get another record (another tempo, key, loudness or energy), so that
// records stored by an earlier version are made again.
inline constexpr int VERSION_ANALISIS_MUSICA = 2;

// MusicAnalysis. Numbers are rounded as stored (halves to even); the key keeps
// its chroma and its unrounded confidence, which is NaN for silence.
struct MusicAnalysis {
  double bpm = 0.0;                // 1 decimal
  double bpm_confianza = 0.0;      // 1 decimal, a standard score (may be negative)
  std::vector<double> golpes_s;    // beat times from the start of x, 3 decimals each
  KeyEstimate tonalidad;
  double lufs = -70.0;             // integrated loudness of the excerpt, 1 decimal
  double energia = 0.0;            // 0..1, 2 decimals
  std::string caracter;            // "tranquila", "media" or "animada" (from the unrounded energy)
};

// x: mono or frames x channels samples in memory at rate sr. Only the middle
// max_s seconds of a longer input are analysed; beat times still count from
// the first sample of x. An empty input fails in the onset/tempo analysis
// (std::invalid_argument); silence is no failure. desde_s is added to every
// beat time before it is rounded: the time of x's first sample in a longer
// sound of which x is a piece.
MusicAnalysis analizar_musica(const Buffer& x, double sr, double max_s = 240.0, double desde_s = 0.0);

// The character word of an energy score: below 0.35 "tranquila", below 0.65
// "media", else "animada".
std::string caracter_de(double energia);

// The records as JSON objects in their key order. NaN stays NaN here (the
// library cache writes it as the bare token); answers to the page go through
// json_http (json_http.h), which writes null instead.
core::json a_json(const KeyEstimate& k);
core::json a_json(const MusicAnalysis& a);

}  // namespace audio_tools
