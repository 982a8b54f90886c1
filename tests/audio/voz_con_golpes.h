#pragma once
// A quiet voice under sparse full-scale clinks (glasses at a toast): the
// gain a loudness target asks for would take the clinks far over any
// ceiling, so a limiter holds them and the voice may stay under the target.
// The voice is espeak-ng's, made at test time; the same voice without the
// clinks is the plain case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/sonido_generado.h"
#include "core/paths.h"
#include "herramientas.h"

namespace kh_test {

inline constexpr int kSrGolpes = 48000;

// The voice as 48-kHz mono float samples (several seconds), read back from
// ffmpeg; empty (and the test failed) when a program is missing or fails.
inline std::vector<float> voz_espeak(const std::string& carpeta) {
  if (!instalado("ffmpeg") || !instalado("espeak-ng")) {
    ADD_FAILURE() << "ffmpeg and espeak-ng are needed; scripts/install-deps installs them";
    return {};
  }
  const std::string wav = carpeta + "/voz_espeak.wav", f32 = carpeta + "/voz_espeak.f32";
  const auto habla = programa("espeak-ng", {"-v", "es", "-s", "150", "-w", wav,
                                            "Queridos amigos, gracias por venir. Hoy brindamos por Ana y por Luis, "
                                            "que se casan después de tantos años juntos. Que seáis muy felices."});
  if (habla.exit_code != 0) {
    ADD_FAILURE() << "espeak-ng: " << habla.err;
    return {};
  }
  ffmpeg({"-i", wav, "-ar", std::to_string(kSrGolpes), "-ac", "1", "-f", "f32le", f32});
  const std::string bytes = core::read_file(f32);
  std::vector<float> x(bytes.size() / sizeof(float));
  std::memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
  if (x.size() < static_cast<std::size_t>(5 * kSrGolpes)) {
    ADD_FAILURE() << "espeak-ng's voice is " << x.size() << " samples long";
    return {};
  }
  return x;
}

// A stereo 24-bit WAV of the voice scaled to a peak of `pico_voz`, with
// (when `golpes`) a 3-ms full-scale clink of 3 kHz every 2.5 s.
inline void escribir_voz_con_golpes(const std::string& ruta, const std::vector<float>& voz, double pico_voz,
                                    bool golpes) {
  float pico = 0.0f;
  for (float v : voz) pico = std::max(pico, std::fabs(v));
  const double g = pico > 0.0f ? pico_voz / pico : 0.0;
  const int64_t periodo = 5 * kSrGolpes / 2, largo = 3 * kSrGolpes / 1000;
  escribir_wav(ruta, kSrGolpes, 2, static_cast<int64_t>(voz.size()), [&](int64_t i, int) {
    const int64_t k = i % periodo;
    if (golpes && i >= periodo / 2 && k < largo)
      return static_cast<float>(std::sin(2 * M_PI * 3000.0 * static_cast<double>(k) / kSrGolpes) > 0 ? 1.0 : -1.0);
    return static_cast<float>(g * voz[static_cast<std::size_t>(i)]);
  });
}

// The cases of a loudness tool aiming at -14 LUFS: the clinks (the limiter
// holds them, and the voice may stay under the target), the voice alone at
// an ordinary level (reaches it), and a voice too quiet for the largest gain.
struct CasoVolumen {
  const char* nombre;
  double pico_voz;
  bool golpes;
  const char* porque;  // the reason's words when the target is missed; "": it must be reached
};
inline const CasoVolumen CASOS_VOLUMEN[] = {
    {"voz floja y golpes", 0.15, true, "los picos ya llegan al máximo permitido (-1,0 dB)"},
    {"voz sola", 0.5, false, ""},
    {"voz casi muda", 0.003, false, "tan flojo que no se ha podido subir más"},
};

// The rule a loudness tool's result follows, for case `c` and a result at
// `despues` LUFS: within 1 LU of -14 LUFS it says nothing of the loudness
// (`avisos` holds its notices other than the loudness one: none here);
// further away, exactly one notice names the level reached, the target, and
// the case's reason.
inline void comprobar_aviso_volumen(const CasoVolumen& c, double despues, const std::vector<std::string>& avisos) {
  if (*c.porque == '\0') {
    EXPECT_NEAR(despues, -14.0, 1.0);
  }
  if (std::fabs(despues + 14.0) <= 1.0) {
    EXPECT_TRUE(avisos.empty()) << avisos.front();
    return;
  }
  ASSERT_EQ(avisos.size(), 1u) << "ended at " << despues << " LUFS with nothing said";
  // Read in Spanish: with the decimal comma.
  char nivel[64];
  std::snprintf(nivel, sizeof nivel, "se ha quedado en %.1f LUFS", despues);
  std::replace(nivel, nivel + sizeof nivel, '.', ',');
  for (const std::string& w : {std::string(nivel), std::string("del objetivo (-14,0 LUFS)"), std::string(c.porque)})
    EXPECT_NE(avisos[0].find(w), std::string::npos) << "\"" << w << "\" not in: " << avisos[0];
}

}  // namespace kh_test
