#pragma once
// The classic beat tracker, for songs with a marked rhythm: tempo by the
// onset envelope's autocorrelation, beats by dynamic programming, and bars of
// four beats whose first beat falls where the bass hits hardest.
#include <span>
#include <vector>

#include "audio/audio_tools/comprobar.h"
#include "audio/audio_tools/onsets.h"

namespace tempo {

struct RitmoBasico {
  std::vector<double> beats;      // seconds, ascending
  std::vector<double> downbeats;  // every fourth beat from the chosen phase
  double bpm = 0.0;               // the tempo the tracker followed
};

// x: mono samples at sr Hz (22050 in the song job). Fewer than 8 beats skip
// the bar analysis (beats 0, 4, 8, ... begin the bars). A sound too short to
// hold the slowest beat period has no rhythm: no beats, bpm 0.0; so has a
// sound where no music plays (audio_tools::_donde_suena), silence above all.
// comprobar is called every few milliseconds of the analysis: what it throws
// (a cancelled job) ends it.
RitmoBasico detectar_basico(std::span<const float> x, double sr, const audio_tools::Comprobar& comprobar = {});

// The bar phase 0..3 whose beats (k, k + 4, ...) score best as the mean bass
// flux at their frames plus 0.3 x the mean onset strength there; the lowest
// phase wins ties. The bass is the sum of the magnitudes of the bins strictly
// between 30 and 150 Hz; its flux is the rise from the frame before (0 for the
// first frame, falls count 0). A beat's frame is int(time x fps), clamped to
// the frames there are. Needs at least 4 beats.
int _fase_compas(std::span<const double> beats, const audio_tools::Onsets& o);

}  // namespace tempo
