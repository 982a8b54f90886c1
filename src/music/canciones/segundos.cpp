#include "music/canciones/segundos.h"

#include <vector>

#include "media/rates.h"

namespace canciones {

std::optional<double> _segundos(std::string_view tc) {
  std::vector<std::string_view> partes;
  for (std::size_t a = 0;;) {
    const std::size_t b = tc.find(':', a);
    partes.push_back(tc.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
    if (b == std::string_view::npos) break;
    a = b + 1;
  }
  if (partes.size() > 3) return std::nullopt;
  double total = 0.0;
  for (auto p : partes) {
    auto x = media::parse_decimal(p);
    if (!x) return std::nullopt;
    total = total * 60 + *x;
  }
  return total;
}

std::optional<double> _segundos(const core::json& tc) {
  if (tc.is_string()) return _segundos(std::string_view(tc.get_ref<const std::string&>()));
  if (tc.is_number()) return tc.get<double>();
  return std::nullopt;
}

}  // namespace canciones
