#pragma once
// The dialogue of a finished film, for the mastering tool: how surely each
// second holds real speech and, when there is dialogue at all, a voice stem
// and a music stem of its sound.
//
// The whole mix is heard first: without dialogue (a song, a music montage)
// nothing is separated. With dialogue the sound is separated and the speech
// confirmed on the voice stem, so a sung passage that sounds like speech in
// the mix does not count as dialogue. The source is only read.
#include <cstdint>
#include <string>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "audio/separacion/modelo_habla.h"
#include "core/cancel.h"
#include "core/pytext.h"

namespace separacion {

using json = core::json;

// A second of the mix counts toward dialogue when its value (speech minus half
// the singing, within 0..1) is above this; fewer such seconds than ANALISIS_MIN_S
// mean there is no dialogue.
inline constexpr double ANALISIS_UMBRAL = 0.55;
inline constexpr double ANALISIS_MIN_S = 4;

// Per-second speech and singing scores of one signal.
struct HablaCanto {
  std::vector<double> habla;
  std::vector<double> canto;
};

// The FilmSpeechAnalysis of src, one of two shapes:
//   no dialogue:  {"voces": null, "musica": null, "habla": [...], "sin_dialogos": true}
//   dialogue:     the separation's result (separar_voces) plus "habla".
// "habla" holds one value in 0..1 per second of the source. `carpeta` is
// created when missing and receives the work file and the stems; it belongs
// to the caller, who removes it. In the AI module's helper process
// ("pelicula") when the runtime does not load here and a module is installed.
// Progress: 0.0 then 0.08 x f while the mix is heard, 0.08 + 0.84 x f for the
// separation (its own messages), 0.92 + 0.08 x f while the voice stem is heard.
// `clasificador` scores the speech windows (empty: the process's own network).
// Throws the decoder's, the classifier's and the separation's errors, and
// mejoras::Cancelado.
json analizar_pelicula_ia(const std::string& src, const std::string& carpeta, const mejoras::Progreso& progreso = {},
                          const core::CancelToken* cancel = nullptr, double umbral = ANALISIS_UMBRAL,
                          double min_s = ANALISIS_MIN_S, const Clasificador& clasificador = {});

// The mix of src decoded to mono at HABLA_SR into "<pid>_hab.f32" in tmp_dir
// (removed on every way out) and heard second by second.
HablaCanto _habla_mezcla(const std::string& src, const std::string& tmp_dir, const core::CancelToken* cancel = nullptr,
                         const mejoras::Progreso& progreso = {}, const Clasificador& clasificador = {});

// The voice stem (a 24-bit WAV with ch channels, read from disk by ranges and
// averaged over its channels) heard second by second at its own rate.
HablaCanto _habla_voz(const std::string& wav_voces, int ch, const core::CancelToken* cancel = nullptr,
                      const mejoras::Progreso& progreso = {}, const Clasificador& clasificador = {});

// Per second i < min(len Hm, len Hv): min(Hm, Hv + 0.2) - 0.5 max(Cm, Cv),
// within 0..1. A second never scores above the mix's own speech.
std::vector<double> _combinar_habla(const std::vector<double>& Hm, const std::vector<double>& Cm,
                                    const std::vector<double>& Hv, const std::vector<double>& Cv);

// The combined series of a mix whose voice stem already exists: the mix
// (progress 0.5 x f), the stem (0.5 + 0.5 x f), combined; nothing separated.
std::vector<double> habla_por_segundo(const std::string& src, const std::string& wav_voces, int ch,
                                      const std::string& tmp_dir, const core::CancelToken* cancel = nullptr,
                                      const mejoras::Progreso& progreso = {}, const Clasificador& clasificador = {});

// The sample rate in the "fmt " chunk of a RIFF/WAVE file.
int _tasa_wav(const std::string& path);

}  // namespace separacion
