// The portable build of the classifier's hot loops: vectors of four floats,
// which any x86-64 processor (SSE2) and the other usual targets handle.
#include "audio/separacion/nucleos.h"

namespace separacion {

namespace {

#define KH_ANCHO 4
#define KH_DESTINO
#define KH_FMA(a, b, c) ((a) * (b) + (c))
#include "audio/separacion/nucleos_cuerpo.h"
#undef KH_ANCHO
#undef KH_DESTINO
#undef KH_FMA

}  // namespace

const NucleosHabla& nucleos_genericos() {
  static const NucleosHabla n{"generic", producto, wino_entrada, wino_salida, conv_1canal};
  return n;
}

}  // namespace separacion
