#pragma once
// The AI back end: the tensor runtime and the separation package as this program sees them, one replaceable object.
//
// No tensor library or separation package can run inside this program, so the
// back end of this build has none: loading it fails, `_torch_local` answers
// false and AI jobs run in the installed AI module's helper process. Tests
// install a deterministic back end of their own with `usar_motor`.
//
// Audio crosses the back end as a batch of one, channel-major (each channel's
// samples contiguous), like the package's batch x channels x samples tensors.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace separacion {

// One mix: canales x muestras, channel-major.
struct Mezcla {
  int canales = 0;
  int64_t muestras = 0;
  std::vector<float> datos;
};

// What a separation model gives for one mix: fuentes x canales x muestras,
// the sources in the order of the model's `sources()`, as many samples as
// the mix.
struct Fuentes {
  int fuentes = 0;
  int canales = 0;
  int64_t muestras = 0;
  std::vector<float> datos;
  // The samples of channel c of source f (muestras values).
  const float* fila(int f, int c) const { return datos.data() + (static_cast<int64_t>(f) * canales + c) * muestras; }
};

// A pretrained separation model of the package.
class ModeloSeparacion {
 public:
  virtual ~ModeloSeparacion() = default;
  // Names of the output sources in output order; the voice is "vocals".
  virtual std::vector<std::string> sources() const = 0;
  // Inference mode.
  virtual void eval() = 0;
  // Moves the model to "cpu", "cuda" or "mps" (nothing when it is there); may
  // throw when the device cannot take it.
  virtual void to(const std::string& device) = 0;
};

// The settings of one run of the apply operation.
struct Aplicar {
  int shifts = 1;
  // Overlap of the package's own segments; none: the package's default.
  std::optional<double> overlap;
  bool split = true;
  std::string device = "cpu";
  bool progress = false;
};

class MotorIA {
 public:
  virtual ~MotorIA() = default;
  // Loads the tensor library and the separation package's model loader;
  // throws what the load raised. Cheap once it has succeeded.
  virtual void cargar() = 0;
  // The pretrained model by identifier; throws for an unknown or unavailable one.
  virtual std::shared_ptr<ModeloSeparacion> get_model(const std::string& id) = 0;
  // Runs the model on the mix on `o.device`, without recording gradients.
  virtual Fuentes apply_model(ModeloSeparacion& modelo, const Mezcla& mezcla, const Aplicar& o) = 0;
  virtual bool cuda_disponible() = 0;
  // Whether the library was built with the Apple graphics-processor back end
  // at all, and whether that back end can be used now.
  virtual bool tiene_mps() = 0;
  virtual bool mps_disponible() = 0;
  // Processor threads the library uses; may throw.
  virtual void set_num_threads(int n) = 0;
  // The library's environment variable that lets operations missing on the
  // Apple graphics processor fall back to the processor ("" for none).
  virtual std::string variable_respaldo_mps() const { return "PYTORCH_ENABLE_MPS_FALLBACK"; }
};

// The back end of this build: every operation throws "la biblioteca de IA no
// está disponible en este programa" (the device queries answer false).
std::shared_ptr<MotorIA> motor_por_defecto();

// The back end in use (never null).
std::shared_ptr<MotorIA> motor();

// Installs a back end (none restores this build's). It also forgets the
// process's model cache (`_MODELO`, every key) and the in-process runtime
// answer of `_torch_local`, which then follows the new back end. For tests;
// never while an AI job runs.
void usar_motor(std::shared_ptr<MotorIA> m);

// Whether the back end in use loads (its `cargar` succeeds). Never throws.
bool motor_carga();

}  // namespace separacion
