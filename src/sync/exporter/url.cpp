#include "sync/exporter/url.h"

#include "core/paths.h"

namespace exporter {

std::string encoded_abs_path(const std::string& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string abs = core::abspath(p);
  std::string out;
  out.reserve(abs.size() * 3);
  for (char ch : abs) {
    auto b = static_cast<unsigned char>(ch);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                b == '_' || b == '.' || b == '-' || b == '~' || b == '/';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

}  // namespace exporter
