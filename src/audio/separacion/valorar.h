#pragma once
// Whether separating a recording into voices and music is worth it: six short
// excerpts spread over the file are separated with the real model, measured,
// and judged in plain Spanish ("buena", "regular" or "mala", warnings and two
// percentages). The file is only read; nothing is written.
#include <functional>
#include <string>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "core/cancel.h"
#include "core/pytext.h"

namespace separacion {

using json = core::json;

// Excerpts per rating and the length of one, in seconds.
inline constexpr int VAL_MUESTRAS = 6;
inline constexpr double VAL_DUR = 6.0;

// Level in dB of the samples' mean square: 10 log10(m + 1e-12); -120 for
// digital silence, NaN for no samples.
double _db(const float* x, std::size_t n);
inline double _db(const std::vector<float>& x) { return _db(x.data(), x.size()); }

// Band measures of a mono excerpt at sr Hz, over its Hann-windowed power
// spectrum: lf = share of the power below 120 Hz, hf = power between 4 and
// 10 kHz over power between 300 and 3000 Hz (bin edges excluded).
struct Bandas {
  double lf = 0.0;
  double hf = 0.0;
};
Bandas _bandas(const std::vector<float>& x, int sr);

// The verdict over a list of excerpt measures (objects with "ss", "tot",
// "voz", "mus", "lf", "hf"): {"nota", "avisos", "trozos", "musica_pct",
// "voz_pct"}, or for an empty list the silence record {"nota": "mala",
// "avisos": ["Casi todo es silencio: no hay nada que separar."], "trozos": []}.
// Pure; comparisons are strict and the medians are the upper ones.
json juzgar_separacion(const json& trozos);

// How the rating reaches the file; tests replace both.
struct LectorValorar {
  // The recording's length in seconds, 0 when unknown. May throw (the
  // rating then fails with that error).
  std::function<double(const std::string& src)> duracion;
  // Mono samples of [ss, ss + dur) at sr Hz; may give fewer or throw (either
  // counts as an empty excerpt).
  std::function<std::vector<float>(const std::string& src, double ss, double dur, int sr)> fragmento;
};
// The probe's duration and canciones::fragmento.
LectorValorar lector_valorar_por_defecto();

// Rates src. In the AI module's helper process ("valorar") when the runtime
// does not load here and a module is installed; otherwise here, through the
// separation model (whose loading error propagates). Progress: 0.0 "Cargando
// el modelo de separación…", then per excerpt position "Escuchando la
// grabación… i de 6". Throws mejoras::Cancelado when cancel is set (checked
// before each excerpt; the helper is killed).
json valorar_separacion(const std::string& src, const mejoras::Progreso& progreso = {},
                        const core::CancelToken* cancel = nullptr);
json valorar_separacion(const LectorValorar& lector, const std::string& src, const mejoras::Progreso& progreso = {},
                        const core::CancelToken* cancel = nullptr);

}  // namespace separacion
