#include "audio/audio_tools/masterizar.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_tools/limitador.h"

namespace audio_tools {

double objetivo_lufs(const std::variant<std::string, double>& objetivo) {
  if (const double* v = std::get_if<double>(&objetivo)) return *v;
  const std::string& nombre = std::get<std::string>(objetivo);
  for (const auto& [k, v] : OBJETIVOS)
    if (k == nombre) return v;
  return -14.0;
}

namespace {
Buffer por_ganancia(Buffer y, double db) {
  const auto f = static_cast<float>(std::pow(10.0, db / 20.0));
  for (float& v : y.data) v *= f;
  return y;
}
}  // namespace

std::pair<Buffer, InformeMaster> masterizar(const Buffer& x, double sr,
                                            const std::variant<std::string, double>& objetivo, double techo_db) {
  InformeMaster inf;
  inf.objetivo = objetivo_lufs(objetivo);
  inf.antes = sonoridad(x, sr);
  inf.ganancia_db = std::clamp(inf.objetivo - inf.antes.lufs, -30.0, 30.0);
  Buffer y = limitar(por_ganancia(x, inf.ganancia_db), sr, techo_db);
  for (int paso = 0; paso < 3; ++paso) {
    const double d = inf.objetivo - sonoridad(y, sr).lufs;
    if (d < 0.2) break;  // also when the output is already louder than the target
    y = limitar(por_ganancia(std::move(y), std::min(d, 6.0)), sr, techo_db);
  }
  inf.despues = sonoridad(y, sr);
  return {std::move(y), inf};
}

}  // namespace audio_tools
