#pragma once
// Where a voice stem holds speech, in quarter-second steps, and the gain that
// keeps only that speech in the voice track: 1 where people speak, 0
// elsewhere, with short S-shaped fades between.
#include <cstdint>
#include <functional>
#include <vector>

#include "audio/audio_tools/frames.h"
#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/progreso.h"
#include "audio/separacion/constantes_habla.h"
#include "audio/separacion/modelo_habla.h"

namespace separacion {

// leer(a, b): the mono samples of frames a .. b-1 (0 <= a < b <= n).
using LectorMono = std::function<std::vector<float>(int64_t a, int64_t b)>;

// The step series: per step the largest speech output (H) and the largest
// singing output (C) of the classifier for a two-second window centred on the
// step's middle. T = max(1, ceil(n / sr / paso)) values each.
struct PasosHabla {
  std::vector<double> H;
  std::vector<double> C;
};

// The classifier is obtained (and its weights fetched) before the first
// cancellation poll; cancellation is polled once per step. Progress after
// every full batch of 32 windows: t / T with "Dejando en las voces sólo el
// habla… N %".
PasosHabla _probs_paso(const LectorMono& leer, int64_t n, int sr, double paso,
                       const core::CancelToken* cancel = nullptr, const mejoras::Progreso& progreso = {});
PasosHabla _probs_paso(const Clasificador& red, const LectorMono& leer, int64_t n, int sr, double paso,
                       const core::CancelToken* cancel = nullptr, const mejoras::Progreso& progreso = {});

// One decision per step: true where the voice stays. Weak runs shorter than
// HABLA_MIN_S are removed first, then gaps up to HABLA_HUECO_S are bridged.
std::vector<bool> decidir_habla(const std::vector<double>& H, const std::vector<double>& C,
                                double paso = HABLA_PASO);

// The gain curve of a voice stem (frames x channels, read by ranges and
// averaged to mono): ceil(n / sr * GAN_HZ) + 1 points between 0 and 1.
// Reading, cancellation polls and progress calls happen on the caller's
// thread, in step order; the network given by the first form shares each
// batch's windows out among the worker pool's threads (the same scores as on
// one thread). A caller that wants the caller's thread alone passes
// clasificador_de(_modelo_habla(), 1) to the second form.
std::vector<float> mascara_habla(const audio_tools::FrameSource& V, int64_t n, int sr,
                                 const core::CancelToken* cancel = nullptr, const mejoras::Progreso& progreso = {});
std::vector<float> mascara_habla(const Clasificador& red, const audio_tools::FrameSource& V, int64_t n, int sr,
                                 const core::CancelToken* cancel = nullptr, const mejoras::Progreso& progreso = {});

// One gain per frame for frames s .. e-1 at rate sr, interpolated linearly on
// the curve; frames past its last point take the last point's value.
std::vector<float> _ganancia_muestras(const std::vector<float>& g, int64_t s, int64_t e, int sr);

// A window of samples at rate sr, made HABLA_VENTANA samples at HABLA_SR by
// linear interpolation without filtering (unchanged at HABLA_SR).
std::vector<float> _a_ventana_habla(std::vector<float> x, int sr);

// Largest of the given outputs of one row of scores.
double _maximo_clases(const float* fila, const int* clases, std::size_t n);

}  // namespace separacion
