/*
 * Holds the back end in use and lets it be replaced. motor creates the default one on first
 * request, and that one refuses to load, so motor_carga answers false until usar_motor installs
 * another that loads.
 */
#include "audio/separacion/motor_ia.h"

#include <mutex>
#include <stdexcept>

#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/modelo.h"

namespace separacion {

namespace {

constexpr const char* kSinMotor = "la biblioteca de IA no está disponible en este programa";

// This build's back end: nothing loads.
class MotorNinguno final : public MotorIA {
 public:
  void cargar() override { throw std::runtime_error(kSinMotor); }
  std::shared_ptr<ModeloSeparacion> get_model(const std::string&) override { throw std::runtime_error(kSinMotor); }
  Fuentes apply_model(ModeloSeparacion&, const Mezcla&, const Aplicar&) override {
    throw std::runtime_error(kSinMotor);
  }
  bool cuda_disponible() override { return false; }
  bool tiene_mps() override { return false; }
  bool mps_disponible() override { return false; }
  void set_num_threads(int) override { throw std::runtime_error(kSinMotor); }
};

// Guards the pointer, not calls made on the back end.
std::mutex g_motor_m;

std::shared_ptr<MotorIA>& g_motor() {
  static std::shared_ptr<MotorIA> m;
  return m;
}

}  // namespace

std::shared_ptr<MotorIA> motor_por_defecto() { return std::make_shared<MotorNinguno>(); }

std::shared_ptr<MotorIA> motor() {
  std::lock_guard<std::mutex> g(g_motor_m);
  if (!g_motor()) g_motor() = motor_por_defecto();
  // Returned as a shared copy, so a caller's back end survives a later replacement.
  return g_motor();
}

void usar_motor(std::shared_ptr<MotorIA> m) {
  {
    std::lock_guard<std::mutex> g(g_motor_m);
    g_motor() = m ? std::move(m) : motor_por_defecto();
  }
  // Cached models and the device choice belong to the previous back end. The pointer's lock is
  // already released here, so the two locks never nest.
  _MODELO()._vaciar();
  _olvidar_torch_local();
}

bool motor_carga() {
  try {
    motor()->cargar();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace separacion
