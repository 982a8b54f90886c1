#pragma once
// Every HTTPS transfer of the program starts from a libcurl handle made here,
// so the program's trust decision (where the CA certificates come from, made
// once at start-up) reaches each client without the client having to know of
// it. The clients set everything else on the handle.
#include <functional>

typedef void CURL;

namespace core::https {

// The trust decision, as what it does to a fresh handle. The application sets
// it once at start-up, before any transfer; unset, libcurl's own store is used.
using Confianza = std::function<void(CURL*)>;
void fijar_confianza(Confianza confianza);

// A new libcurl easy handle (libcurl's global set-up done once first) with the
// trust decision applied and peer and host verification on; nullptr when
// libcurl cannot make one. The caller frees it with curl_easy_cleanup.
CURL* nueva();

}  // namespace core::https
