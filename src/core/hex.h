#pragma once
// Lower-case hexadecimal text of bytes (digests, keychain values).
#include <cstddef>
#include <string>

namespace core {

inline std::string hex_lower(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

}  // namespace core
