/*
 * Computes each block only when the iterator reaches it, from the previous start plus B_.
 */
#include "audio/mejoras/bloques.h"

#include <algorithm>
#include <stdexcept>

#include "core/numeric.h"

namespace mejoras {

void PlanBloques::iterator::avanzar(int64_t s) {
  if (plan_ == nullptr || s >= plan_->n_) {
    fin_ = true;
    return;
  }
  const int64_t e = std::min(plan_->n_, s + plan_->B_);
  // With n=100, B=40, M=5 the third block is [80, 100), read as [75, 100).
  cur_ = {s, e, std::max<int64_t>(0, s - plan_->M_), std::min(plan_->n_, e + plan_->M_)};
  fin_ = false;
}

PlanBloques::iterator PlanBloques::begin() const {
  // A zero length would never advance s.
  if (B_ < 1) throw std::invalid_argument("la longitud de bloque es menor que una muestra");
  return iterator(this, 0);
}

PlanBloques _bloques(int64_t n, double sr, double bloque_s, double margen_s) {
  return PlanBloques(n, core::py_int(bloque_s * sr), core::py_int(margen_s * sr));
}

}  // namespace mejoras
