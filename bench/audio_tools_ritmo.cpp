// Tempo and beats of raw 22050-Hz mono 32-bit float files, one JSON line per
// file, for bench/ritmo_aubio.py, which sets them beside an independent
// tracker's results:
//   bench_audio_tools_ritmo file.f32 [file.f32 ...]
// Each line: {"archivo": ..., "bpm": the unrounded tempo, "bpm_registro": the
// record's 1-decimal tempo, "confianza": ..., "golpes": [beat times, s],
// "tonalidad": ..., "tramos": [[start, end, probability], ...], "segundos": time taken}.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_tools/golpes.h"
#include "audio/audio_tools/musica.h"
#include "audio/audio_tools/onsets.h"
#include "audio/audio_tools/tempo.h"
#include "audio/audio_tools/tramos.h"
#include "core/pytext.h"

namespace {

std::vector<float> leer(const std::string& ruta) {
  FILE* f = std::fopen(ruta.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + ruta);
  std::vector<float> v;
  float buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace audio_tools;
  constexpr double sr = 22050.0;
  for (int i = 1; i < argc; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<float> m = leer(argv[i]);
    const Onsets o = _onsets(m, sr);
    const TempoEstimate t = _tempo(o.env, o.fps);
    const std::vector<double> golpes = golpes_en_el_sonido(_beats(o.env, o.fps, t.bpm, 100.0, _donde_suena(o)), o.fps, m, sr);
    const MusicAnalysis a = analizar_musica(Buffer::mono(m), sr);
    const std::vector<MusicRegion> tr = tramos_musica(Buffer::mono(m), sr);
    const double seg = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    core::json j = core::json::object();
    j["archivo"] = argv[i];
    j["bpm"] = t.bpm;
    j["bpm_registro"] = a.bpm;
    j["confianza"] = t.conf;
    j["golpes"] = golpes;
    j["tonalidad"] = a.tonalidad.nombre;
    j["tramos"] = core::json::array();
    for (const MusicRegion& r : tr) j["tramos"].push_back({r.inicio_s, r.fin_s, r.probabilidad});
    j["segundos"] = seg;
    std::printf("%s\n", core::py_json_dumps(j).c_str());
  }
  return 0;
}
