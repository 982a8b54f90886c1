#pragma once
// The beat-tracking package as this program sees it: its inference class, one
// replaceable object.
//
// The package lives in the AI module, next to the tensor library, and cannot
// run inside this program: the package of this build has no model, so loading
// it fails and the tempo tool's AI tracking goes through the module's helper
// process (or falls back to its classic tracker). Tests install a
// deterministic package of their own with `usar_paquete_ritmo`.
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace separacion {

// Beats and downbeats (first beat of each bar), seconds from the start, in the
// order the model gives them.
using Ritmo = std::pair<std::vector<double>, std::vector<double>>;

// One built beat model (an `Audio2Beats` object of the package).
class ModeloRitmo {
 public:
  virtual ~ModeloRitmo() = default;
  // Mono samples (contiguous 32-bit floats) at `sr` Hz -> (beats, downbeats).
  virtual Ritmo operator()(std::span<const float> x, int sr) = 0;
};

class PaqueteRitmo {
 public:
  virtual ~PaqueteRitmo() = default;
  // Loads the tensor library and the package's inference class; throws what
  // the load raised. Cheap once it has succeeded.
  virtual void cargar() = 0;
  // Builds the inference class with these keyword settings; throws when the
  // model cannot be built on `device`.
  virtual std::shared_ptr<ModeloRitmo> Audio2Beats(const std::string& checkpoint_path, const std::string& device,
                                                   bool dbn) = 0;
};

// The package of this build: `cargar` throws "el modelo de ritmo de la IA no
// está disponible en este programa", and so does `Audio2Beats`.
std::shared_ptr<PaqueteRitmo> paquete_ritmo_por_defecto();

// The package in use (never null).
std::shared_ptr<PaqueteRitmo> paquete_ritmo();

// Installs a package (none restores this build's) and forgets the beat model
// built so far, which belonged to the previous one. For tests; never while a
// beat tracking runs.
void usar_paquete_ritmo(std::shared_ptr<PaqueteRitmo> p);

}  // namespace separacion
