#pragma once
// "--autoprueba [carpeta]": shows on the user's own machine that the program
// still does its main job. A synthetic wedding whose true timing is known (a
// recorder whose clock runs 400 ppm fast, two cameras with five clips, all
// heard through simulated rooms) is synchronised by the real engine with
// drift correction and compared with the truth; then the corrected copy's
// reuse, the xmeml timeline, a film mastered with its picture untouched, the
// keychain, the certificate trust, and the sources proved untouched. Each
// check prints one line and adds one record to "autoprueba.json".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pytext.h"
#include "media/media_files.h"
#include "sync/engine/clip_record.h"

namespace autoprueba {

// The recorder's clock error; positive: it runs fast.
inline constexpr double DRIFT_PPM = 400.0;

struct ClipCamara {
  const char* device;
  const char* file;
  double start;   // on the scene, seconds
  double length;  // seconds
};
inline constexpr ClipCamara CLIPS[] = {
    {"Cam A", "A001.MP4", 12.0, 60.0},  {"Cam A", "A002.MP4", 140.0, 55.0},
    {"Cam A", "A003.MP4", 250.0, 60.0}, {"Cam B", "B001.MOV", 40.0, 70.0},
    {"Cam B", "B002.MOV", 190.0, 50.0},
};

// The application core's keychain and certificate trust. The application
// runs the self-test and links this module, not the other way round, so its
// start-up hands them in.
struct Servicios {
  std::function<bool()> llavero_disponible;
  std::function<bool(const std::string&, const std::string&)> llavero_guardar;
  std::function<std::optional<std::string>(const std::string&)> llavero_leer;
  std::function<void(const std::string&)> llavero_borrar;
  std::function<std::pair<bool, std::string>()> certificados_comprobar;
};

// The whole self-test on the calling thread. `out` is created with its
// parents; everything is written under it. 0 when every step passed, else 1.
// An error while writing the report reaches the caller.
int main(const std::string& out, const Servicios& servicios);

// The report and the console of one run.
class Informe {
 public:
  using Linea = std::function<void(const std::string&)>;
  // Lines go to standard output, each flushed at once, unless `linea` takes them.
  explicit Informe(Linea linea = nullptr);

  // One step: a record {"paso", "ok", "detalle"} and the line "OK    " or
  // "FALLO ", the name, and two blanks and the detail when there is one.
  // Returns `ok`.
  bool paso(const std::string& nombre, bool ok, const std::string& detalle = "");
  void linea(const std::string& s) const;

  // "ok" false and empty "pasos" at first; main adds the rest.
  core::json datos;

 private:
  Linea linea_;
};

// ---- the run's parts, each usable on its own

// The synthetic wedding of the run, as written under out/"boda_prueba".
struct Boda {
  media::SourcesList paths;  // Grabadora, Cam A, Cam B
  std::vector<std::pair<std::string, double>> truth;  // camera file name -> start
  std::string grabadora;  // the recorder's path
  int64_t rec_n = 0;      // the recorder's samples
};
Boda _crear_boda(const std::string& out);

// "Lector de vídeo interno (FFmpeg)" and, with the libraries, "Lector de vídeo
// completo". Throws after recording the first when the packaged program has
// no libraries.
void _paso_lector(Informe& inf);
// "Leer archivos": the recorder probed, its length against rec_n / FS.
void _paso_leer(Informe& inf, const std::string& grabadora, int64_t rec_n);
// "Sincronizar todos los clips por audio", then the "   reloj:" line.
void _paso_sincronizar(Informe& inf, const engine::SyncResult& job);
// "Medir el desfase de reloj": the first drift report against DRIFT_PPM.
void _paso_deriva(Informe& inf, const engine::SyncResult& job);
// The recorder's clip: the first one corrected or named "GRABADORA...".
// Throws when there is none.
const engine::ClipRecord& _grabadora(const engine::SyncResult& job);
// Worst distance, in ms, of a camera clip from its true place after the
// recorder; 1e9 when no clip of the truth table is in the job.
double _peor_error_ms(const engine::SyncResult& job, const engine::ClipRecord& grabadora,
                      const std::vector<std::pair<std::string, double>>& truth);
// "Llavero del sistema (claves)"; no record without a usable keychain.
void _paso_llavero(Informe& inf, const Servicios& sv);
// "Masterizar película (imagen intacta)"; its errors become the detail.
void _paso_master(Informe& inf, const std::string& film, const std::string& carpeta);

}  // namespace autoprueba
