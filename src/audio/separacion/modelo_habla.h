#pragma once
// The process's speech classifier: built once, on first use, from the cached
// weights file, and shared by every later call.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/separacion/cnn10.h"
#include "audio/separacion/constantes_habla.h"

namespace separacion {

// The network ready for inference. The first call fetches the weights file
// when needed (pesos_habla.h), reads it and loads it strictly; later calls
// return the same network without touching the file or the network. A failed
// build caches nothing, and a cached file that cannot be loaded is deleted so
// that the next call fetches a good copy.
std::shared_ptr<const Cnn10> _modelo_habla();

// Test seam: forgets the built network.
void _olvidar_modelo_habla();

// Scores of B two-second windows at HABLA_SR (row-major B x HABLA_VENTANA) ->
// B x HABLA_SALIDAS. The speech steps and the per-second scores run through
// one of these; the default is the cached network on the worker pool's
// default number of threads (`hilos` 0), the windows of each batch shared out
// among them. The classifier keeps its work arrays from batch to batch, and
// with them what a batch leaves for the next one that follows it in the
// audio (cnn10.h); it frees them when the last copy of it goes.
using Clasificador = std::function<std::vector<float>(const float* ventanas, int64_t B)>;
Clasificador clasificador_de(std::shared_ptr<const Cnn10> red, unsigned hilos = 0);

}  // namespace separacion
