#include "audio/separacion/modelo_habla.h"

#include <unistd.h>

#include <mutex>

#include "audio/separacion/constantes_habla.h"
#include "audio/separacion/pesos_habla.h"
#include "audio/separacion/safetensors.h"

namespace separacion {

namespace {

std::mutex& cerrojo() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Cnn10>& cache() {
  static std::shared_ptr<const Cnn10> red;
  return red;
}

}  // namespace

std::shared_ptr<const Cnn10> _modelo_habla() {
  // Held through the build: a second caller waits for the first one's network
  // instead of fetching the same file at the same time.
  std::lock_guard<std::mutex> g(cerrojo());
  if (cache()) return cache();
  const std::string path = _traer_pesos_habla(carpeta_pesos_habla(), fuente_habla());
  std::shared_ptr<const Cnn10> red;
  try {
    red = std::make_shared<const Cnn10>(_nombres_red(_safetensors(path)));
  } catch (...) {
    // A damaged copy would otherwise be used, and fail, on every later run.
    ::unlink(path.c_str());
    throw;
  }
  cache() = red;
  return red;
}

void _olvidar_modelo_habla() {
  std::lock_guard<std::mutex> g(cerrojo());
  cache().reset();
}

Clasificador clasificador_de(std::shared_ptr<const Cnn10> red, unsigned hilos) {
  auto reserva = std::make_shared<Cnn10::Reserva>();
  return [red = std::move(red), hilos, reserva](const float* ventanas, int64_t B) {
    return (*red)(ventanas, B, HABLA_VENTANA, hilos, reserva.get());
  };
}

}  // namespace separacion
