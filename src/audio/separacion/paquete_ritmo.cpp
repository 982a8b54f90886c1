/*
 * Keeps one process-wide beat package behind a mutex and hands out shared_ptr copies, so a
 * replaced package lives until its last holder releases it. Until another is installed, the
 * package in use throws from both of its operations.
 */
#include "audio/separacion/paquete_ritmo.h"

#include <mutex>
#include <stdexcept>

#include "audio/separacion/modelo.h"

namespace separacion {

namespace {

constexpr const char* kNoDisponible = "el modelo de ritmo de la IA no está disponible en este programa";

class PaqueteAusente final : public PaqueteRitmo {
 public:
  void cargar() override { throw std::runtime_error(kNoDisponible); }
  std::shared_ptr<ModeloRitmo> Audio2Beats(const std::string&, const std::string&, bool) override {
    throw std::runtime_error(kNoDisponible);
  }
};

std::mutex& cerrojo() {
  static std::mutex m;
  return m;
}

// Built on first use while the caller holds the mutex; the default factory takes no lock, so this
// cannot deadlock.
std::shared_ptr<PaqueteRitmo>& actual() {
  static std::shared_ptr<PaqueteRitmo> p = paquete_ritmo_por_defecto();
  return p;
}

}  // namespace

std::shared_ptr<PaqueteRitmo> paquete_ritmo_por_defecto() { return std::make_shared<PaqueteAusente>(); }

std::shared_ptr<PaqueteRitmo> paquete_ritmo() {
  std::lock_guard<std::mutex> g(cerrojo());
  return actual();
}

void usar_paquete_ritmo(std::shared_ptr<PaqueteRitmo> p) {
  {
    std::lock_guard<std::mutex> g(cerrojo());
    actual() = p ? std::move(p) : paquete_ritmo_por_defecto();
  }
  // The cache has no way to drop one key: an empty model counts as none.
  _MODELO().poner("beat", std::shared_ptr<ModeloRitmo>());
}

}  // namespace separacion
