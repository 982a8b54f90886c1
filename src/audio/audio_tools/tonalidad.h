#pragma once
// Key estimation: a 12-class chroma of the log-compressed magnitudes between
// 100 and 2000 Hz (each class the mean over its bins), correlated with the Krumhansl-Kessler major and minor
// profiles on all twelve tonics; the key is given with Spanish note names and
// its Camelot code (number 1-12 on the wheel, A minor, B major; relative keys
// share the number).
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "audio/audio_tools/onsets.h"

namespace audio_tools {

// Note names by pitch class counted from C (sharps for 1 and 6, flats for 3, 8, 10).
inline constexpr std::array<std::string_view, 12> NOTAS{"Do",  "Do#", "Re",  "Mib", "Mi", "Fa",
                                                        "Fa#", "Sol", "Lab", "La",  "Sib", "Si"};
// Krumhansl-Kessler profiles, index 0 = the tonic.
inline constexpr std::array<double, 12> _KS_MAY{6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr std::array<double, 12> _KS_MEN{6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
// Camelot wheel number of the major (B) and minor (A) key on each tonic.
inline constexpr std::array<int, 12> _CAM_MAY{8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1};
inline constexpr std::array<int, 12> _CAM_MEN{5, 12, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10};

// Camelot code of a key: "%dB" for major, "%dA" for minor (8B, 12A).
std::string codigo_camelot(int tonica, bool mayor);

// KeyEstimate. Its JSON form (a_json in musica.h) keeps this field order.
struct KeyEstimate {
  std::string tonica;     // NOTAS[tonic]
  std::string modo;       // "mayor" or "menor"
  std::string nombre;     // "%s %s": "La menor"
  std::string camelot;    // "8A"
  double confianza = 0.0; // best score minus the second best; >= 0; NaN for silence
  std::array<double, 12> croma{};  // normalised chroma, 4 decimals, by pitch class
};

// M: magnitudes (frames x bins), f: the bin frequencies in Hz (one per bin).
// Candidates in the order tonic 0..11, major before minor; a later one wins
// only with a strictly greater Pearson correlation. Silence (or no frames)
// makes every correlation NaN: Do mayor, 8B, confidence NaN, chroma zeros.
KeyEstimate _tonalidad(const Espectrograma& M, std::span<const double> f);

}  // namespace audio_tools
