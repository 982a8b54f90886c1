#pragma once
// Cooperative cancellation of colour work: long operations poll the job's
// cancel token between units of work and leave through `Cancelado`, which the
// tool slot reports as "Cancelado.". A type of its own, not the sound tools'.
#include <stdexcept>

#include "core/cancel.h"

namespace color {

// Raised with empty text: the runner words the message, not the tool.
class Cancelado : public core::Cancelacion {};

// Raises Cancelado when a token is given and has been set.
void _chk(const core::CancelToken* cancel);

}  // namespace color
