#pragma once
// Media of the mastering tests: short films with picture made by ffmpeg from
// its test pattern and a generated sound (made once per build and shared),
// sound-only films written straight through the 24-bit writer, and a fake AI
// analysis that writes the voice and music stems it is told to.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "audio/master/ia.h"
#include "audio/mejoras/cancelado.h"
#include "core/pytext.h"
#include "fixture_cache.h"
#include "util.h"

namespace master_test {

inline constexpr int kSr = 48000;

// A chord over a little noise, about -20 LUFS.
inline float acorde(int64_t i, int c) {
  const double t = static_cast<double>(i) / kSr;
  double v = 0.0;
  for (double f : {220.0, 277.18, 329.63}) v += std::sin(2 * std::numbers::pi * f * t);
  return static_cast<float>(0.06 * v + 0.02 * ruido(static_cast<uint64_t>(i) * 2 + static_cast<uint64_t>(c)));
}

inline double seno(double f, int64_t i, int rate = kSr) {
  return std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / rate);
}

// The shared films: "pelicula.mp4" (H.264 with B-frames and AAC),
// "pelicula.mov" (H.264 and 16-bit PCM), "mudo.mp4" (no sound), each 4 s of
// 320x240 at 25 frames per second, and "sonido.wav" (their sound).
inline std::string peliculas() {
  return kh_test::shared_fixture("peliculas", [](const std::string& d) {
    escribir_wav(d + "/sonido.wav", kSr, 2, 4LL * kSr, acorde);
    const std::vector<std::string> imagen{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4"};
    const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "veryfast", "-bf", "2",
                                        "-g", "25", "-pix_fmt", "yuv420p"};
    auto con = [&](std::vector<std::string> extra, const std::string& salida, bool sonido) {
      std::vector<std::string> a = imagen;
      if (sonido) a.insert(a.end(), {"-i", d + "/sonido.wav"});
      a.insert(a.end(), h264.begin(), h264.end());
      a.insert(a.end(), extra.begin(), extra.end());
      a.push_back(d + "/" + salida);
      ffmpeg(a);
    };
    con({"-c:a", "aac", "-b:a", "192k"}, "pelicula.mp4", true);
    con({"-c:a", "pcm_s16le"}, "pelicula.mov", true);
    con({}, "mudo.mp4", false);
  });
}

// ffprobe's streams of a file as JSON.
inline core::json streams(const std::string& f) {
  const auto r = programa("ffprobe", {"-v", "error", "-show_streams", "-of", "json", f});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  try {
    return core::json::parse(r.out)["streams"];
  } catch (...) {
    return core::json::array();
  }
}

// The compressed packets of the first video stream, each as "size,md5".
inline std::vector<std::string> paquetes_video(const std::string& f) {
  const auto r = programa("ffmpeg", {"-nostdin", "-v", "error", "-i", f, "-map", "0:v:0", "-c", "copy", "-f",
                                     "framemd5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> v;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t fin = r.out.find('\n', pos);
    if (fin == std::string::npos) fin = r.out.size();
    const std::string linea = r.out.substr(pos, fin - pos);
    pos = fin + 1;
    if (linea.empty() || linea[0] == '#') continue;
    // stream, dts, pts, duration, size, hash: keep the last two.
    const std::size_t h = linea.rfind(',');
    const std::size_t s = linea.rfind(',', h - 1);
    v.push_back(core::py_strip(linea.substr(s + 1, h - s - 1)) + "," + core::py_strip(linea.substr(h + 1)));
  }
  return v;
}

// MD5 of the decoded samples of the first audio stream.
inline std::string md5_audio(const std::string& f) {
  const auto r = programa("ffmpeg", {"-nostdin", "-v", "error", "-i", f, "-map", "0:a:0", "-f", "md5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return core::py_strip(r.out);
}

// Where the sound of a file becomes audible (above -30 dBFS) as a player
// plays it, in seconds; -1 when it never does.
inline double sonido_desde(const std::string& f) {
  // Silence where the sound's timestamps start late, as players leave it.
  const auto r = programa("ffmpeg", {"-nostdin", "-v", "error", "-i", f, "-map", "0:a:0", "-af",
                                     "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (std::size_t i = 0; i + 1 < r.out.size(); i += 2) {
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(r.out[i])) |
                                        static_cast<uint16_t>(static_cast<unsigned char>(r.out[i + 1]) << 8));
    if (std::abs(static_cast<int>(v)) > 1000) return static_cast<double>(i / 2) / 48000.0;
  }
  return -1.0;
}

// Integrated loudness by ffmpeg's own EBU R128 meter.
inline double ebur128(const std::string& f) {
  const auto r = programa("ffmpeg", {"-nostdin", "-hide_banner", "-i", f, "-af",
                                     "ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I", "-f", "null", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string clave = "lavfi.r128.I=";
  const std::size_t p = r.err.rfind(clave);
  if (p == std::string::npos) {
    ADD_FAILURE() << "no loudness in: " << r.err.substr(0, 2000);
    return 0.0;
  }
  return std::stod(r.err.substr(p + clave.size()));
}

// The AI analysis as a test wants it: it writes the given voice and music
// (frames of kSr, 2 channels) into its folder and returns the given speech
// series; or returns no voice stem.
struct IaFalsa {
  int64_t n = 0;  // frames of each stem
  std::function<float(int64_t, int)> voz = [](int64_t, int) { return 0.0f; };
  std::function<float(int64_t, int)> musica = [](int64_t, int) { return 0.0f; };
  std::vector<double> habla;
  bool sin_voz = false;
  bool disponible = true;
  // What the job asked, in order ("disponible", "analizar").
  std::vector<std::string> preguntas;
  std::string carpeta;

  master::AnalizadorIA analizador() {
    master::AnalizadorIA a;
    a.disponible = [this] {
      preguntas.push_back("disponible");
      return disponible;
    };
    a.analizar = [this](const std::string&, const std::string& dir, const mejoras::Progreso& p,
                        const core::CancelToken* cancel) {
      preguntas.push_back("analizar");
      carpeta = dir;
      ::mkdir(dir.c_str(), 0777);
      p(0.0, "Buscando dónde hablan…");
      mejoras::_chk(cancel);
      master::FilmSpeechAnalysis r;
      r.habla = habla;
      if (sin_voz) {
        r.sin_dialogos = true;
        return r;
      }
      p(0.5, "Separando la voz…");
      escribir_wav(dir + "/voces.wav", kSr, 2, n, voz);
      escribir_wav(dir + "/musica.wav", kSr, 2, n, musica);
      mejoras::_chk(cancel);
      p(1.0, "Separando la voz… 100 %");
      r.voces = dir + "/voces.wav";
      r.musica = dir + "/musica.wav";
      return r;
    };
    return a;
  }
};

}  // namespace master_test
