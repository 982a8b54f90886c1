// The AVX2 + FMA build of the classifier's hot loops: vectors of eight floats
// and fused multiply-adds. Only these functions are built for that
// instruction set (function attributes, not a file-wide flag), so the rest of
// the program still runs on processors without it; nucleos_avx2() offers them
// only when the processor has both.
#include "audio/separacion/nucleos.h"

namespace separacion {

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

#define KH_ANCHO 8
#define KH_DESTINO __attribute__((target("avx2,fma")))
#define KH_FMA(a, b, c) __builtin_ia32_vfmaddps256((a), (b), (c))
#include "audio/separacion/nucleos_cuerpo.h"
#undef KH_ANCHO
#undef KH_DESTINO
#undef KH_FMA

bool procesador_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace

const NucleosHabla* nucleos_avx2() {
  static const bool hay = procesador_avx2();
  static const NucleosHabla n{"avx2+fma", producto, wino_entrada, wino_salida, conv_1canal};
  return hay ? &n : nullptr;
}

#else

const NucleosHabla* nucleos_avx2() { return nullptr; }

#endif

}  // namespace separacion
