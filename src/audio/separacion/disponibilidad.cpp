#include "audio/separacion/disponibilidad.h"

#include <atomic>

#include "audio/separacion/motor_ia.h"
#include "update/proceso_ia.h"

namespace separacion {

namespace {

// The availability cache: -1 unknown, 0 no, 1 yes. Two first calls at the
// same time may both work the answer out; the last one stored stays.
std::atomic<int> g_local{-1};
std::atomic<int> g_ok{-1};

// The four imports the module's AI work needs, in one statement.
const char* const kPruebaImport = "import torch, demucs.pretrained, av, numpy";

}  // namespace

double& _limite_prueba_ia() {
  static double limite = 180.0;
  return limite;
}

bool _torch_local() {
  const int v = g_local.load();
  if (v >= 0) return v == 1;
  const bool ok = motor_carga();
  g_local.store(ok ? 1 : 0);
  return ok;
}

void _olvidar_torch_local() { g_local.store(-1); }

std::optional<IAExterna> _ia_externa() {
  try {
    auto r = ia_modulo::rutas();
    if (!r) return std::nullopt;
    return IAExterna{r->interprete, r->codigo};
  } catch (...) {
    return std::nullopt;
  }
}

ia_modulo::Entorno _env_ia(const std::optional<ia_modulo::Entorno>& env) {
  try {
    if (auto r = ia_modulo::rutas()) return ia_modulo::entorno(r->modelos, env);
  } catch (...) {
  }
  try {
    return env && !env->empty() ? *env : ia_modulo::entorno_proceso();
  } catch (...) {
    return {};
  }
}

bool separacion_disponible() {
  const int v = g_ok.load();
  if (v >= 0) return v == 1;
  bool ok = _torch_local();
  if (!ok) {
    if (auto ext = _ia_externa()) {
      try {
        const auto s = ia_modulo::ejecutar({ext->interprete, "-c", kPruebaImport}, _env_ia(), _limite_prueba_ia());
        ok = s.estado == 0;
      } catch (...) {
        ok = false;
      }
    }
  }
  g_ok.store(ok ? 1 : 0);
  return ok;
}

void olvidar_disponibilidad() { g_ok.store(-1); }

}  // namespace separacion
