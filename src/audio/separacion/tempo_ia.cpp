#include "audio/separacion/tempo_ia.h"

#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "audio/mejoras/carpetas.h"
#include "audio/mejoras/decodificar.h"
#include "audio/mejoras/vistas.h"
#include "audio/separacion/modelo.h"
#include "core/paths.h"

namespace separacion {

namespace {

std::shared_ptr<ModeloRitmo> modelo_en_cache() {
  auto m = _MODELO().obtener<std::shared_ptr<ModeloRitmo>>("beat");
  return m ? *m : nullptr;
}

// Built outside `_IA_LOCK`: building may take long and must not hold up a
// separation chunk on another thread.
std::shared_ptr<ModeloRitmo> modelo_ritmo() {
  if (auto m = modelo_en_cache()) return m;
  const std::shared_ptr<PaqueteRitmo> paquete = paquete_ritmo();
  paquete->cargar();
  try {
    motor()->set_num_threads(_hilos_ia());
  } catch (...) {
    // The library keeps its own thread count.
  }
  std::string disp;
  {
    std::lock_guard<std::mutex> g(_IA_LOCK);
    disp = dispositivo();
  }
  std::shared_ptr<ModeloRitmo> m;
  try {
    m = paquete->Audio2Beats(PUNTO_RITMO, disp, false);
  } catch (...) {
    // The device the separation chose may still refuse this model; the
    // separation's own choice is left as it is.
    m = paquete->Audio2Beats(PUNTO_RITMO, "cpu", false);
  }
  if (!m) throw std::runtime_error("el modelo de ritmo de la IA no se pudo crear");
  _MODELO().poner("beat", m);
  return m;
}

}  // namespace

void _cargar_ritmo() { paquete_ritmo()->cargar(); }

Ritmo tempo_ia(std::span<const float> x, int sr) {
  const std::shared_ptr<ModeloRitmo> m = modelo_ritmo();
  std::lock_guard<std::mutex> g(_IA_LOCK);
  return (*m)(x, sr);
}

core::json tempo_ia_ruta(const std::string& src, const std::string& carpeta) {
  const core::ResultFolder hecha = mejoras::crear_carpetas(carpeta);
  const std::string raw = core::join(carpeta, std::to_string(::getpid()) + "_tempo_ia.f32");
  // Removed whatever happens, also when decoding never created it.
  struct Borrar {
    const std::string& f;
    ~Borrar() { ::unlink(f.c_str()); }
  } borrar{raw};
  const mejoras::Decodificado d = mejoras::decodificar(src, raw, SR_RITMO, 1);
  const audio_tools::Buffer x = mejoras::_Raw(raw, 1).leer(mejoras::Corte::todo());
  const auto [beats, downbeats] = tempo_ia(x.data, d.rate);
  core::json r = core::json::object();
  r["beats"] = beats;
  r["downbeats"] = downbeats;
  // Seconds of the song read as silence, for the job's notice; only when some were.
  if (d.segundos_no_numeros > 0) r["segundos_no_numeros"] = d.segundos_no_numeros;
  return r;
}

}  // namespace separacion
