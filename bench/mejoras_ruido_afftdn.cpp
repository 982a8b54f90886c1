// Noise reduction of the improvement pipeline against the ffmpeg program's
// afftdn filter at the same strength, on recorded speech under pink noise.
//
// The clean speech is the reference; each output is aligned to it by the lag
// of the largest cross-correlation (within +-100 ms), scaled by the gain that
// fits it best, and scored as 10 log10(|s|^2 / |s - g y|^2). The lag and the
// frame count of every output are printed too: the pipeline must add no
// delay and keep the exact length.
//
// Speech: the Dutch dialogue recordings of the Debian package
// fillets-ng-data-nl (installed by hand for this measurement, not a
// dependency), or the .ogg/.wav files of a folder given as the first
// argument; about 40 s of them, mixed to mono at 48 kHz.
//   bench_mejoras_ruido_afftdn [speech folder] [seconds]
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/mejoras/decodificar.h"
#include "audio/mejoras/mejorar.h"
#include "audio/mejoras/vistas.h"
#include "audio/mejoras/wav_nuevo.h"
#include "core/fft.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "media/tools.h"

namespace {

constexpr int kSr = 48000;

void archivos(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> nombres;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") nombres.push_back(n);
  }
  ::closedir(d);
  std::sort(nombres.begin(), nombres.end());
  for (const auto& n : nombres) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      archivos(p, out);
    } else {
      const std::string ext = core::lower_ascii(core::splitext(n).second);
      if (ext == ".ogg" || ext == ".wav") out.push_back(p);
    }
  }
}

std::vector<float> leer_raw(const std::string& p) {
  std::vector<float> v;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    float b[8192];
    std::size_t n;
    while ((n = std::fread(b, 4, 8192, f)) > 0) v.insert(v.end(), b, b + n);
    std::fclose(f);
  }
  return v;
}

bool ffmpeg(const std::string& prog, std::vector<std::string> a) {
  a.insert(a.begin(), {prog, "-nostdin", "-v", "error", "-y"});
  core::ProcOptions o;
  o.timeout_s = 600;
  auto r = core::run_process(a, o);
  if (r.exit_code != 0) std::fprintf(stderr, "ffmpeg: %s\n", r.err.c_str());
  return r.exit_code == 0;
}

struct Medida {
  long lag = 0;
  double snr = 0.0;
};

// Lag of y behind s by the largest cross-correlation within +-max_lag, then
// the SNR after the best gain over the overlap.
Medida medir(const std::vector<float>& s, const std::vector<float>& y, long max_lag) {
  std::size_t n = 1;
  while (n < s.size() + y.size()) n <<= 1;
  std::vector<double> a(n, 0.0), b(n, 0.0);
  std::copy(s.begin(), s.end(), a.begin());
  std::copy(y.begin(), y.end(), b.begin());
  auto A = core::fft::rfft(std::span<const double>(a));
  auto B = core::fft::rfft(std::span<const double>(b));
  for (std::size_t k = 0; k < A.size(); ++k) A[k] = std::conj(A[k]) * B[k];
  const std::vector<double> c = core::fft::irfft(std::span<const std::complex<double>>(A), n);
  Medida m;
  double mejor = -1e300;
  for (long L = -max_lag; L <= max_lag; ++L) {
    const double v = c[static_cast<std::size_t>((L + static_cast<long>(n)) % static_cast<long>(n))];
    if (v > mejor) {
      mejor = v;
      m.lag = L;
    }
  }
  double sy = 0, yy = 0, ss = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const long j = static_cast<long>(i) + m.lag;
    if (j < 0 || j >= static_cast<long>(y.size())) continue;
    sy += double(s[i]) * y[static_cast<std::size_t>(j)];
    yy += double(y[static_cast<std::size_t>(j)]) * y[static_cast<std::size_t>(j)];
    ss += double(s[i]) * s[i];
  }
  const double g = yy > 0 ? sy / yy : 0.0;
  double err = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const long j = static_cast<long>(i) + m.lag;
    const double v = (j < 0 || j >= static_cast<long>(y.size())) ? 0.0 : y[static_cast<std::size_t>(j)];
    const double e = s[i] - g * v;
    err += e * e;
  }
  m.snr = 10.0 * std::log10(ss / std::max(err, 1e-30));
  return m;
}

void escribir(const std::string& ruta, const std::vector<float>& x) {
  mejoras::WavNuevo w(ruta, kSr, 1);
  w.escribir(std::span<const float>(x));
  w.terminar();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string carpeta = argc > 1 ? argv[1] : "/usr/share/games/fillets-ng/sound";
  const double segundos = argc > 2 ? std::atof(argv[2]) : 40.0;
  const auto prog = media::find_tool("ffmpeg");
  if (!prog) {
    std::fprintf(stderr, "ffmpeg not found\n");
    return 1;
  }
  std::vector<std::string> voces;
  archivos(carpeta, voces);
  if (voces.empty()) {
    std::fprintf(stderr, "no speech under %s (apt-get install fillets-ng-data-nl, or name a folder)\n",
                 carpeta.c_str());
    return 1;
  }
  const std::string dir = core::make_temp_dir("kh_bench_ruido_");

  // Clean speech: whole recordings in name order until the length is reached.
  std::vector<float> s;
  std::size_t usados = 0;
  for (const auto& v : voces) {
    if (s.size() >= static_cast<std::size_t>(segundos * kSr)) break;
    const std::string raw = dir + "/v.f32";
    try {
      mejoras::decodificar(v, raw, kSr, 1);
    } catch (const std::exception&) {
      continue;
    }
    const auto x = leer_raw(raw);
    s.insert(s.end(), x.begin(), x.end());
    ++usados;
  }
  s.resize(std::min(s.size(), static_cast<std::size_t>(segundos * kSr)));
  float pico = 0;
  for (float v : s) pico = std::max(pico, std::abs(v));
  for (float& v : s) v *= 0.3f / pico;
  double ps = 0;
  for (float v : s) ps += double(v) * v;
  ps /= static_cast<double>(s.size());

  // Pink noise of a fixed seed, as long as the speech.
  const std::string nraw = dir + "/ruido.f32";
  if (!ffmpeg(*prog, {"-f", "lavfi", "-i",
                      "anoisesrc=color=pink:amplitude=0.5:seed=11:r=48000:d=" + std::to_string(segundos + 1),
                      "-f", "f32le", "-ac", "1", nraw})) {
    core::remove_tree(dir);
    return 1;
  }
  std::vector<float> ruido = leer_raw(nraw);
  ruido.resize(s.size());
  double pn = 0;
  for (float v : ruido) pn += double(v) * v;
  pn /= static_cast<double>(ruido.size());

  std::printf("speech: %zu recordings, %.1f s at 48 kHz mono; pink noise\n", usados,
              static_cast<double>(s.size()) / kSr);
  std::printf("%-8s %-7s %-30s %9s %8s %10s\n", "in SNR", "level", "method", "SNR (dB)", "lag", "frames");
  const long max_lag = kSr / 10;
  struct Nivel {
    const char* nombre;
    int db;
  };
  int rc = 0;
  for (double snr_in : {0.0, 5.0, 10.0}) {
    const float k = static_cast<float>(std::sqrt(ps / pn / std::pow(10.0, snr_in / 10.0)));
    std::vector<float> x(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) x[i] = s[i] + k * ruido[i];
    const std::string entrada = dir + "/ruidoso.wav";
    escribir(entrada, x);
    const Medida base = medir(s, x, max_lag);
    std::printf("%-8.1f %-7s %-30s %9.2f %8ld %10zu\n", snr_in, "-", "input", base.snr, base.lag, x.size());
    for (const Nivel n : {Nivel{"suave", 8}, Nivel{"media", 12}, Nivel{"fuerte", 18}}) {
      const std::string salida = dir + "/out";
      const auto r = mejoras::mejorar_archivo(entrada, salida, n.nombre, false, "");
      const auto v = mejoras::_leer_wav24(r.archivo, 1);
      const std::vector<float> y = v->leer(mejoras::Corte::todo(), 0);
      const Medida m = medir(s, y, max_lag);
      std::printf("%-8.1f %-7s %-30s %9.2f %8ld %10zu\n", snr_in, n.nombre, "mejorar_archivo", m.snr, m.lag, y.size());
      if (m.lag != 0 || y.size() != s.size()) rc = 1;
      double mejor_afftdn = -1e9;
      // The filter's defaults assume a noise floor of -50 dB; it is also
      // told the true level of the added noise (its -80 ... -20 dB range),
      // with and without its own noise tracking, and the best of these counts.
      const double nivel = 10.0 * std::log10(static_cast<double>(k) * k * pn);
      const int nf = static_cast<int>(std::lround(std::clamp(nivel, -80.0, -20.0)));
      std::vector<std::string> filtros;
      for (int suelo : {-50, nf})
        for (const char* tn : {"0", "1"})
          filtros.push_back("afftdn=nr=" + std::to_string(n.db) + ":nf=" + std::to_string(suelo) + ":tn=" + tn);
      for (const std::string& f : filtros) {
        const std::string araw = dir + "/afftdn.f32";
        if (!ffmpeg(*prog, {"-i", entrada, "-af", f, "-f", "f32le", "-ac", "1", araw})) return 1;
        const auto ya = leer_raw(araw);
        const Medida ma = medir(s, ya, max_lag);
        mejor_afftdn = std::max(mejor_afftdn, ma.snr);
        std::printf("%-8.1f %-7s %-30s %9.2f %8ld %10zu\n", snr_in, n.nombre, ("ffmpeg " + f).c_str(), ma.snr, ma.lag,
                    ya.size());
      }
      std::printf("%-8.1f %-7s %-30s %+9.2f\n", snr_in, n.nombre, "ours - best afftdn", m.snr - mejor_afftdn);
      if (m.snr < mejor_afftdn) rc = 1;
      core::remove_tree(salida);
    }
  }
  std::printf("%s\n", rc == 0 ? "ok: at least as good as afftdn, no delay, exact length" : "NOT MET");
  core::remove_tree(dir);
  return rc;
}
