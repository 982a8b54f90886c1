#pragma once
// The error types of song recognition.
#include <stdexcept>
#include <string>

#include "media/fragmento.h"

namespace canciones {

// The service token is missing, or the service refused the token or the plan.
// The tool slot shows its text as the failure.
class SinClave : public std::runtime_error {
 public:
  explicit SinClave(const std::string& msg) : std::runtime_error(msg) {}
};

// The service could not be reached: no connection, no answer in time, a
// connection too slow, an untrusted certificate. Its text is Spanish.
class SinServicio : public std::runtime_error {
 public:
  explicit SinServicio(const std::string& msg) : std::runtime_error(msg) {}
};

// Text of a search started without a token.
inline constexpr const char* FALTA_CLAVE =
    "Falta la clave de AudD (ponla en «Ajustes de reconocimiento»).";

// Cancelado, the search's cancel, is the sound fragments' own (media/fragmento.h):
// a cancelled read and a cancelled search end the same way.

}  // namespace canciones
