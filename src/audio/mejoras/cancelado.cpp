/*
 * Turns a set cancel token into an exception; null never cancels.
 */
#include "audio/mejoras/cancelado.h"

namespace mejoras {

void _chk(const core::CancelToken* cancel) {
  if (cancel != nullptr && cancel->cancelled()) throw Cancelado();
}

}  // namespace mejoras
