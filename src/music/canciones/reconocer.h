#pragma once
// The two song searches and their entry. The normal search ("normal") hears
// every piece on this computer first and asks the service about the most
// music-like pieces within the budget, skipping moments already heard or
// inside a song already found; the thorough search ("fondo") asks about every
// planned piece, then rescues the silent stretches of long recordings. Both
// send check pieces for songs heard once and group the answers into songs.
// Queries run on `hilos` worker threads that share the run's budget counter.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "media/fragmento.h"
#include "music/canciones/constantes.h"
#include "music/canciones/escucha.h"
#include "music/canciones/tipos.h"

namespace canciones {

// What a search uses to hear and to ask; an empty member stands for the real
// one (fragmento at SR_ESCUCHA, the stream of _escuchar, consultar with its
// 60-s limit at AUDD_URL). Queries run on worker threads: `consultar` is
// handed the search's cancel, which it honours while it waits.
struct Servicios {
  std::function<media::Fragmento(const std::string& path, double ss, double dur)> fragmento;
  Escuchar escuchar;
  std::function<std::optional<AuddMatch>(std::span<const float> x, int sr, const std::string& clave,
                                         const core::CancelToken* cancel)>
      consultar;
};

using Resultado = std::pair<std::vector<SongRecord>, RecognitionInfo>;

// Normal search. SinClave for an empty token (before anything is read) and
// for a refused token when no piece was answered; Cancelado when cancel is set
// during the listening or at the start of a batch.
Resultado _reconocer_normal(const std::vector<SongSource>& fuentes, const std::string& clave,
                            const Progreso& progreso, const core::CancelToken* cancel, int hilos,
                            int64_t presupuesto, const Servicios& servicios = {});

// Thorough search. Same errors; Cancelado once the workers have finished the
// pieces they were on.
Resultado _reconocer_a_fondo(const std::vector<SongSource>& fuentes, const std::string& clave,
                             const Progreso& progreso = {}, const core::CancelToken* cancel = nullptr,
                             int hilos = 4, int64_t presupuesto = 1000, const Servicios& servicios = {});

// One song search: the confirmed songs (in grouping order) and the run
// record. modo "normal" (exactly) runs the normal search, any other text the
// thorough one.
Resultado reconocer(const std::vector<SongSource>& fuentes, const std::string& clave, const Progreso& progreso = {},
                    const core::CancelToken* cancel = nullptr, int hilos = 4, const std::string& modo = "normal",
                    int64_t presupuesto = PRESUPUESTO_NORMAL, const Servicios& servicios = {});

}  // namespace canciones
