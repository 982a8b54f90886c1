/*
 * Chooses the kernel set anew on each call, so flipping the atomic flag affects later calls but
 * not references already handed out.
 */
#include "audio/separacion/nucleos.h"

#include <atomic>

namespace separacion {

namespace {

std::atomic<bool>& forzados() {
  static std::atomic<bool> f{false};
  return f;
}

}  // namespace

const NucleosHabla& nucleos_habla() {
  if (!forzados().load())
    if (const NucleosHabla* a = nucleos_avx2()) return *a;
  return nucleos_genericos();
}

void _forzar_nucleos_genericos(bool si) { forzados().store(si); }

}  // namespace separacion
