#pragma once
// Cooperative cancellation of the sound tools. Long operations poll the job's
// cancel token at fixed points and leave through `Cancelado`, which the tool
// slot reports as "Cancelado.".
#include <stdexcept>

#include "core/cancel.h"

namespace mejoras {

// Raised with empty text: the runner words the message, not the tool.
class Cancelado : public core::Cancelacion {};

// Raises Cancelado when a token is given and has been set.
void _chk(const core::CancelToken* cancel);

}  // namespace mejoras
