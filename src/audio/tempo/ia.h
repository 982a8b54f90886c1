#pragma once
// The AI beat tracker as the song job sees it. The model belongs to the
// downloadable AI module and runs either inside this process or in the
// module's helper process; both are reached through the functions of an
// IATempo, so the job runs (and is tested) whether or not the module can
// exist on this computer. The default wiring reaches the real pieces: the
// in-process runtime (which this program never has), the installed module's
// helper process, and the beat model behind separacion::tempo_ia.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/pytext.h"

namespace tempo {

// Beats and bar starts in seconds, in the order the model gave them.
struct RitmoIA {
  std::vector<double> beats;
  std::vector<double> downbeats;
  int64_t segundos_no_numeros = 0;  // of the decoded song (MonoLeido)
};

// The installed AI module's own runtime.
struct ModuloIA {
  std::string interprete;
  std::string codigo;
};

// What the helper process is asked to do (its argument object).
struct ArgsAyudante {
  std::string fn = "tempo";
  std::string src;
  std::string carpeta;
  std::vector<std::string> originales;  // sorted
  double trozo_s = 0.0;
  double solape_s = 0.0;
  // {"_fn", "src", "carpeta", "originales", "trozo_s", "solape_s"}, in that order.
  core::json to_json() const;
};

struct IATempo {
  // Whether the AI tensor runtime loads in this process.
  std::function<bool()> torch_local;
  // Loads the beat-tracking package in this process; throws when it cannot.
  std::function<void()> cargar_local;
  // The in-process model on mono samples at a rate: two lists of seconds.
  std::function<RitmoIA(std::span<const float> x, int sr)> tempo_local;
  // The installed module's runtime, or none without an AI module.
  std::function<std::optional<ModuloIA>()> ia_externa;
  // Whether separation works in that runtime (the helper's only check).
  std::function<bool()> separacion_disponible;
  // Runs the helper on its arguments and returns its result record
  // ({"beats": [...], "downbeats": [...]} for "tempo"). Raises
  // mejoras::Cancelado when cancel is set (the process is then killed) and
  // std::runtime_error "la separación ha fallado[: <last error line>]" when
  // the helper ends without a result.
  std::function<core::json(const ArgsAyudante& args, const core::CancelToken* cancel)> ayudante;
};

// The program's own AI: the runtime answer and the installed module as the
// separation sees them, the helper process for the job kind "tempo", and
// separacion::tempo_ia in process.
IATempo ia_por_defecto();

// True when the AI tracker can run: in process when the runtime loads and
// the beat package loads with it (any error there: false); otherwise when a
// module is installed and separation works in its runtime (errors of those
// two questions pass on).
bool ia_tempo_disponible(const IATempo& ia = ia_por_defecto());

// Beats and bar starts of the song at ruta by the AI tracker: through the
// helper process when the runtime does not load here but a module is
// installed, else in process (the song read as mono at SR_IA through tmp).
// The answer is returned unchanged, also when empty. A result without
// "beats" or "downbeats" raises a key error (std::out_of_range); the
// helper's and the model's errors pass on, mejoras::Cancelado among them.
RitmoIA detectar_ia(const std::string& ruta, const std::string& tmp, const core::CancelToken* cancel = nullptr,
                    const IATempo& ia = ia_por_defecto());

}  // namespace tempo
