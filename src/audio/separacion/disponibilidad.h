#pragma once
// Where the AI work can run. The tensor runtime of this build never loads
// inside the program (motor_ia.h), so every AI job runs in the installed AI
// module's helper process when there is one, and separation is available
// exactly when that module's interpreter passes its import test. None of
// these functions throws.
#include <optional>
#include <string>

#include "update/modulo_ia.h"

namespace separacion {

// Whether the tensor library and the separation package load inside this
// process: whether the AI back end in use loads (never with this build's).
// Cached for the life of the process.
bool _torch_local();
// Forgets that answer; only usar_motor does, when it replaces the back end.
void _olvidar_torch_local();

// The installed module's interpreter and code folder, worked out afresh on
// every call (a module installed or removed meanwhile is seen at once).
struct IAExterna {
  std::string interprete;
  std::string codigo;
};
std::optional<IAExterna> _ia_externa();

// The environment for the module's processes: the module's own (its models,
// no network) when one is installed, else a copy of `env` (the process
// environment when none or empty).
ia_modulo::Entorno _env_ia(const std::optional<ia_modulo::Entorno>& env = std::nullopt);

// "¿Se pueden separar voces y música en este ordenador?" The first answer is
// kept until olvidar_disponibilidad; working it out may start the module's
// interpreter for an import test of up to 180 s.
bool separacion_disponible();

// After installing or removing the AI module: ask again next time.
void olvidar_disponibilidad();

// The import test's time limit in seconds (180); a seam for tests.
double& _limite_prueba_ia();

}  // namespace separacion
