#pragma once
// The voice/music separation model of this process: loaded once, the compute device chosen once, one chunk at a time.
//
// The model runs through the AI back end (motor_ia.h). Every run of the
// separation model and the device choice happen under `_IA_LOCK`, which the
// beat tracking shares; loading a model never happens under it. The lock is
// not reentrant: `_sep_trozo` takes it itself, `dispositivo` expects it held.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/separacion/motor_ia.h"

namespace separacion {

// Working sample rate of separation, Hz.
inline constexpr int SEP_SR = 44100;
// The pretrained model asked for first, and the one used when it cannot be loaded.
inline constexpr const char* MODELO_VOCES = "04573f0d";
inline constexpr const char* MODELO_RESERVA = "htdemucs";
// Forces the compute device: "cpu", "cuda" or "mps" (tested or not, see dispositivo).
inline constexpr const char* VAR_DISPOSITIVO = "VELMORANTE_DISPOSITIVO";

// The process-wide cache of models, filled on first use and never cleared
// (but by usar_motor, for tests). Keys: "m" the separation model
// (std::shared_ptr<ModeloSeparacion>), "disp" the device (std::string),
// "beat" the beat model (its own type). Reads and writes are guarded, so two
// threads loading the same model at once only waste work.
class CacheModelos {
 public:
  bool contiene(const std::string& clave) const {
    std::lock_guard<std::mutex> g(m_);
    return mapa_.count(clave) > 0;
  }
  // The value under `clave` when there is one of type T.
  template <class T>
  std::optional<T> obtener(const std::string& clave) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = mapa_.find(clave);
    if (it == mapa_.end()) return std::nullopt;
    if (const T* p = std::any_cast<T>(&it->second)) return *p;
    return std::nullopt;
  }
  void poner(const std::string& clave, std::any valor) {
    std::lock_guard<std::mutex> g(m_);
    mapa_[clave] = std::move(valor);
  }
  void _vaciar() {
    std::lock_guard<std::mutex> g(m_);
    mapa_.clear();
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::any> mapa_;
};
CacheModelos& _MODELO();

// Serialises the device choice, the separation model's runs and the beat
// model's calls within this process. Not reentrant; never held while a model
// is loaded or built.
extern std::mutex _IA_LOCK;

// Processor threads for the AI libraries: every processor, 4 when the system
// does not tell, at least 1.
int _hilos_ia();

// The separation model, loaded on the first call (MODELO_VOCES, else
// MODELO_RESERVA silently; that one's error propagates, as does a back end
// that does not load), in inference mode, on the processor. With or without
// `_IA_LOCK` held.
std::shared_ptr<ModeloSeparacion> _modelo();

// "cpu", "cuda" or "mps", decided on the first call and kept under "disp".
// VELMORANTE_DISPOSITIVO (blanks stripped, any case) "cpu"/"cuda"/"mps" forces
// that device untested; any other non-empty value takes the detected device
// untested; otherwise a graphics processor is chosen only after it reproduced
// the processor's result on a 3-s test signal within 1 % of its peak. Callers
// hold `_IA_LOCK`.
std::string dispositivo();

// The voice estimate of one chunk: x is frames x 2 (interleaved, left then
// right) at SEP_SR; the result has the same shape. The music is x minus the
// result. Takes `_IA_LOCK` itself. A failure on a graphics processor redoes
// the chunk on the processor and keeps the processor for good ("disp" =
// "cpu"); a failure on the processor propagates.
std::vector<float> _sep_trozo(std::span<const float> x);

}  // namespace separacion
