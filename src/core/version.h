#pragma once
// Module `version`: the program's version text, reported by
// GET "/api/hello" and sent after "Velmorante/" in the User-Agent of the
// program's own web requests.
#include <string>

namespace version {

inline constexpr const char* VERSION = "2.6.3";

// "Velmorante/2.6.3", the User-Agent of every outgoing request.
inline std::string user_agent() { return std::string("Velmorante/") + VERSION; }

}  // namespace version
