// Peak memory of the tools that read a whole file, on very long input: for
// each length asked (hours; default 2 and 10) a silent sparse WAV is written
// (a valid header, the data left as a hole, so it takes no disk), and each
// tool runs on it in a child process under an address-space limit. Printed
// per tool and length: how it ended (its result or its sentence) and the
// child's peak resident memory (ru_maxrss). A tool must end with a result or
// a Spanish sentence, never with "std::bad_alloc" or killed.
//   bench_herramientas_archivo_largo_memoria [hours ...]
// Environment: KH_BENCH_DIR, the folder for the work files (default: the
// temporary folder; mastering decodes the film there, 2.8 GB for 2 hours);
// KH_BENCH_TOOLS, the tools to run, by name, separated by commas (default:
// all of them).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/master/masterizar_pelicula.h"
#include "audio/mejoras/musica_boda.h"
#include "audio/mezcla/onda.h"
#include "audio/tempo/marcar_cancion.h"
#include "color/fotogramas.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "music/canciones/escucha.h"

namespace {

constexpr rlim_t kLimiteBytes = 6000000000ULL;  // the child's address space

void le(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A mono PCM WAV of `segundos` of silence, its data a hole in the file.
bool wav_hueco(const std::string& ruta, double segundos, int rate, int bits) {
  const uint64_t bloque = static_cast<uint64_t>(bits / 8);
  const uint64_t datos = static_cast<uint64_t>(segundos * rate) * bloque;
  if (datos + 36 > 0xFFFFFFFFULL) return false;
  std::vector<uint8_t> h;
  for (char c : std::string("RIFF")) h.push_back(static_cast<uint8_t>(c));
  le(h, 36 + datos, 4);
  for (char c : std::string("WAVEfmt ")) h.push_back(static_cast<uint8_t>(c));
  le(h, 16, 4);
  le(h, 1, 2);  // PCM
  le(h, 1, 2);  // one channel
  le(h, static_cast<uint64_t>(rate), 4);
  le(h, static_cast<uint64_t>(rate) * bloque, 4);
  le(h, bloque, 2);
  le(h, static_cast<uint64_t>(bits), 2);
  for (char c : std::string("data")) h.push_back(static_cast<uint8_t>(c));
  le(h, datos, 4);
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, h.data(), h.size()) == static_cast<ssize_t>(h.size()) &&
            ::ftruncate(fd, static_cast<off_t>(h.size() + datos)) == 0;
  ::close(fd);
  return ok;
}

struct Herramienta {
  const char* nombre;
  std::function<std::string(const std::string& dir)> correr;  // how it ended
};

// Runs `h` in a child under the limit; prints its end and peak memory.
void medir(const Herramienta& h, const std::string& dir, double horas) {
  int tubo[2];
  if (::pipe(tubo) != 0) return;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(tubo[0]);
    rlimit l{kLimiteBytes, kLimiteBytes};
    ::setrlimit(RLIMIT_AS, &l);
    std::string fin;
    try {
      fin = "resultado: " + h.correr(dir);
    } catch (const std::exception& e) {
      fin = std::string("error: ") + e.what();
    }
    if (::write(tubo[1], fin.data(), fin.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(tubo[1]);
  std::string fin;
  char buf[512];
  for (ssize_t n; (n = ::read(tubo[0], buf, sizeof buf)) > 0;) fin.append(buf, static_cast<std::size_t>(n));
  ::close(tubo[0]);
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (WIFSIGNALED(st)) fin = "killed by signal " + std::to_string(WTERMSIG(st));
  std::printf("%-10s %5.1f h  peak RSS %8.1f MB  %6.1f s  %s\n", h.nombre, horas,
              static_cast<double>(ru.ru_maxrss) / 1024.0, s, fin.substr(0, 140).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> horas;
  for (int i = 1; i < argc; ++i) horas.push_back(std::atof(argv[i]));
  if (horas.empty()) horas = {2.0, 10.0};
  const char* base = std::getenv("KH_BENCH_DIR");
  const std::string dir = base ? core::make_temp_dir(core::join(base, "kh_bench_")) : core::make_temp_dir("kh_bench_");

  for (const double h : horas) {
    const double seg = h * 3600.0;
    const std::string wav = dir + "/largo.wav";      // 16-bit, 48 kHz
    const std::string stem = dir + "/largo24.wav";   // 24-bit, 32 kHz (a mix stem)
    const std::string video = dir + "/largo.mp4";    // one small picture a second
    if (!wav_hueco(wav, seg, 48000, 16) || !wav_hueco(stem, seg, 32000, 24)) {
      std::fprintf(stderr, "could not write the %.1f-hour WAV files\n", h);
      return 1;
    }
    const auto g = core::run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "color=c=gray:s=64x36:r=1", "-t", std::to_string(static_cast<long>(seg)),
                                      "-c:v", "libx264", "-preset", "ultrafast", "-g", "600", video});
    if (g.exit_code != 0) {
      std::fprintf(stderr, "could not make the video: %s\n", g.err.c_str());
      return 1;
    }
    const std::vector<Herramienta> herramientas = {
        {"tempo",
         [&](const std::string& d) {
           auto r = tempo::marcar_cancion(wav, d + "/tempo", "tiempos", "auto", false, {}, nullptr, false);
           return std::to_string(r.tiempos) + " beats";
         }},
        {"musica",
         [&](const std::string& d) {
           mejoras::TrabajoMusica t;
           t.clips.push_back({0, wav, "largo.wav", true});
           t.positions[0] = 0.0;
           return std::to_string(mejoras::musica_de_la_boda(t, d).size()) + " sections";
         }},
        {"escucha",
         [&](const std::string&) {
           canciones::SongSource f;
           f.path = wav;
           f.nombre = "largo.wav";
           f.duracion = seg;
           return std::to_string(canciones::plan_normal({f}).size()) + " pieces";
         }},
        {"mezcla",
         [&](const std::string&) {
           auto w = mezcla::onda(stem, 0.0, seg, 2000);
           return std::to_string(w.picos.size()) + " peaks";
         }},
        {"color",
         [&](const std::string&) { return std::to_string(color::fotogramas(video).size()) + " frames"; }},
        {"master",
         [&](const std::string& d) {
           auto r = master::masterizar_pelicula(wav, d + "/master", "redes", false, "", {}, {}, nullptr, false);
           return r.audio;
         }},
    };
    const char* cuales = std::getenv("KH_BENCH_TOOLS");
    for (const auto& t : herramientas)
      if (!cuales || ("," + std::string(cuales) + ",").find("," + std::string(t.nombre) + ",") != std::string::npos)
        medir(t, dir, h);
    ::unlink(wav.c_str());
    ::unlink(stem.c_str());
    ::unlink(video.c_str());
  }
  core::remove_tree(dir);
  return 0;
}
