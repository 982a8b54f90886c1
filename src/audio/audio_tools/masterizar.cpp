#include "audio/audio_tools/masterizar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/audio_tools/limitador.h"
#include "core/pytext.h"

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
  inf.ganancia_db = std::clamp(inf.objetivo - inf.antes.lufs, -MAX_GANANCIA_DB, MAX_GANANCIA_DB);
  Buffer y = limitar(por_ganancia(x, inf.ganancia_db), sr, techo_db);
  for (int paso = 0; paso < 3; ++paso) {
    const double d = inf.objetivo - sonoridad(y, sr).lufs;
    if (d < 0.2) break;  // also when the output is already louder than the target
    y = limitar(por_ganancia(std::move(y), std::min(d, 6.0)), sr, techo_db);
  }
  inf.despues = sonoridad(y, sr);
  return {std::move(y), inf};
}

std::string aviso_objetivo(double lufs, double objetivo, bool ganancia_al_limite, double techo_db) {
  auto una_decimal = [](double v) { return std::round(v * 10.0) / 10.0; };
  const double alcanzado = una_decimal(lufs);
  const double diferencia = una_decimal(alcanzado - una_decimal(objetivo));
  if (alcanzado <= -70.0 || std::fabs(diferencia) <= 1.0) return "";
  const std::string porque =
      diferencia > 0.0     ? std::string("el original es tan fuerte que no se ha podido bajar más")
      : ganancia_al_limite ? std::string("el original es tan flojo que no se ha podido subir más")
                           : "los picos ya llegan al máximo permitido (" + core::fixed_es(techo_db, 1) +
                                 " dB) y con más volumen lo habrían pasado";
  return "El volumen final se ha quedado en " + core::fixed_es(alcanzado, 1) + " LUFS, " +
         core::fixed_es(std::fabs(diferencia), 1) + " LU por " + (diferencia > 0.0 ? "encima" : "debajo") +
         " del objetivo (" + core::fixed_es(una_decimal(objetivo), 1) + " LUFS): " + porque + ".";
}

}  // namespace audio_tools
