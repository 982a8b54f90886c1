// Speed of speech detection, side by side for the generic kernels and the
// AVX2 + FMA kernels (when this processor has them), on one core and on all
// cores:
//   1. the 3 x 3 convolutions of one window: the speed of their products
//      (GFLOP/s of the Winograd products actually computed) and the effective
//      speed (the FLOPs a direct convolution would need, over the time of the
//      whole layer: transforms, products, bias, rectifier and pooling);
//      where each layer's time goes (input transforms, products, output
//      transforms), each layer with each tile shape, and the rest of a
//      window (front end, first convolution);
//   2. one batch of 32 two-second windows through the classifier;
//   3. a stretch of audio at 44.1 kHz through mascara_habla, read range by
//      range from a generated source, given per hour of audio (measured on the
//      stretch, extrapolated to the hour unless the stretch is an hour).
// The weights are random but shaped like the published file, whose front end
// is a Hann window times the Fourier basis; they are written as the cached
// weights file of a temporary model folder, so the real loading path runs.
// Target: under 4 minutes per hour of audio.
//   bench_separacion_habla [minutes of audio, default 5] [mascara: part 3 only]
//                          [generic | avx2: that kernel set only]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_tools/frames.h"
#include "audio/separacion/capas.h"
#include "audio/separacion/cnn10.h"
#include "audio/separacion/habla.h"
#include "audio/separacion/modelo_habla.h"
#include "audio/separacion/nucleos.h"
#include "audio/separacion/pesos_habla.h"
#include "core/paths.h"

namespace {

using separacion::NucleosHabla;

double ahora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Best time of one run of f: runs repeated for at least `minimo` seconds, three times.
double mejor(const std::function<void()>& f, double minimo = 0.3) {
  double best = 1e300;
  for (int vez = 0; vez < 3; ++vez) {
    int n = 0;
    const double t0 = ahora();
    double t = t0;
    do {
      f();
      ++n;
      t = ahora();
    } while (t - t0 < minimo);
    best = std::min(best, (t - t0) / n);
  }
  return best;
}

// Weights of the published shapes, scaled by fan-in, as an F32 file; the
// transform's kernels a periodic Hann window times the Fourier basis.
void escribir_pesos(const std::string& path) {
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  std::string datos;
  const separacion::DimsCnn10 d;
  const double pi = std::acos(-1.0);
  for (const auto& [nombre, forma] : separacion::Cnn10::tensores_esperados(d)) {
    int64_t n = 1;
    for (int64_t x : forma) n *= x;
    const int64_t fan = forma.size() > 1 ? n / forma[0] : 1;
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v) {
      x = nd(rng) / std::sqrt(static_cast<float>(fan));
      if (nombre.find("running_var") != std::string::npos || nombre == "melW") x = 0.5f + std::fabs(x);
    }
    if (nombre == "cr" || nombre == "ci") {
      for (int64_t k = 0; k < d.bins(); ++k)
        for (int64_t j = 0; j < d.n_fft; ++j) {
          const double w = 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(j) / static_cast<double>(d.n_fft));
          const double a = 2 * pi * static_cast<double>((k * j) % d.n_fft) / static_cast<double>(d.n_fft);
          v[static_cast<std::size_t>(k * d.n_fft + j)] =
              static_cast<float>(nombre == "cr" ? w * std::cos(a) : -w * std::sin(a));
        }
    }
    const std::size_t ini = datos.size();
    datos.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    h[nombre] = {{"dtype", "F32"}, {"shape", forma}, {"data_offsets", {ini, datos.size()}}};
  }
  const std::string cab = h.dump();
  std::ofstream f(path, std::ios::binary);
  uint64_t n = cab.size();
  f.write(reinterpret_cast<const char*>(&n), 8);
  f << cab << datos;
}

// A mono source computed from the frame index: a 220 Hz tone present 3 s in
// every 7 s (a pattern that repeats exactly every 7 s at 44.1 kHz, so it is
// tabulated once) over hashed noise; any range is read without holding the
// recording, and reading costs little next to the classifier.
class Generada final : public audio_tools::FrameSource {
 public:
  Generada(std::size_t n, int sr) : n_(n), periodo_(static_cast<std::size_t>(7 * sr)) {
    tono_.resize(periodo_);
    for (std::size_t k = 0; k < periodo_; ++k) {
      const double t = static_cast<double>(k) / sr;
      tono_[k] = static_cast<float>(t < 3.0 ? 0.3 * std::sin(2 * M_PI * 220 * t) : 0.0);
    }
  }
  std::size_t frames() const override { return n_; }
  int channels() const override { return 1; }
  void read(std::size_t start, std::size_t n, float* out) const override {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = start + i;
      uint32_t x = static_cast<uint32_t>(k) * 2654435761u;
      x ^= x >> 15;
      out[i] = tono_[k % periodo_] + (static_cast<float>(x & 0xffff) / 65536.0f - 0.5f) * 0.05f;
    }
  }

 private:
  std::size_t n_;
  std::size_t periodo_;
  std::vector<float> tono_;
};

// The kernel sets to compare, each with a way to make the network use it.
struct Juego {
  const NucleosHabla* k;
  bool generico;
};

// One core (the current CPU only, one thread) or all of them.
struct Nucleos {
  cpu_set_t todos{};
  unsigned hilos_todos = 1;
  Nucleos() {
    sched_getaffinity(0, sizeof todos, &todos);
    hilos_todos = static_cast<unsigned>(std::max(1, CPU_COUNT(&todos)));
  }
  unsigned usar(bool uno) const {
    if (!uno) {
      sched_setaffinity(0, sizeof todos, &todos);
      return hilos_todos;
    }
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(sched_getcpu(), &s);
    sched_setaffinity(0, sizeof s, &s);
    return 1;
  }
};

// The 3 x 3 convolutions of one window as the network runs them: blocks 1
// and 2 window by window, blocks 3 and 4 on groups of 8 windows.
struct Capa {
  const char* nombre;
  int64_t cin, cout, T, F, G;
  bool media;
};

// Where the time of one layer goes: its input transforms, products and
// output transforms, block by block as _conv3x3_relu runs them (seconds per call).
struct Partes {
  double entrada = 0, productos = 0, salida = 0;
};

Partes desglose(const float* x, const Capa& c, const separacion::Conv3x3& conv, float* y, const NucleosHabla& k) {
  const int64_t Tu = c.media ? c.T / 2 * 2 : c.T, Fu = c.media ? c.F / 2 * 2 : c.F;
  const int64_t nf = separacion::teselas(Fu, conv.mf), P = separacion::teselas(Tu, conv.mt) * nf, total = c.G * P;
  const int64_t puntos = conv.puntos();
  const int64_t Nb = separacion::_filas_bloque(conv.cin_p, conv.cout_p, puntos, total);
  const int64_t paso_v = Nb * conv.cin_p, paso_m = Nb * conv.cout_p;
  std::vector<float> V(static_cast<std::size_t>(puntos * paso_v)), M(static_cast<std::size_t>(puntos * paso_m));
  const int64_t mapa_x = c.T * c.F * conv.cin_p;
  const int64_t mapa_out = (c.media ? (c.T / 2) * (c.F / 2) : c.T * c.F) * conv.cout_p;
  Partes mejor_p{1e300, 1e300, 1e300};
  for (int vez = 0; vez < 5; ++vez) {
    Partes p;
    for (int64_t b0 = 0; b0 < total; b0 += Nb) {
      const int64_t n = std::min(Nb, total - b0), filas = separacion::redondear(n, NucleosHabla::FILAS);
      double t0 = ahora();
      for (int64_t q = b0; q < b0 + n;) {
        const int64_t g = q / P, pp = q % P, m = std::min(P - pp, b0 + n - q);
        k.wino_entrada(conv.mt, conv.mf, x + g * mapa_x, c.T, c.F, conv.cin_p, nf, pp, m,
                       V.data() + (q - b0) * conv.cin_p, paso_v);
        q += m;
      }
      double t1 = ahora();
      for (int64_t xi = 0; xi < puntos; ++xi)
        k.producto(filas, conv.cin_p, V.data() + xi * paso_v, conv.cin_p, conv.U.data() + xi * conv.cin_p * conv.cout_p,
                   conv.cout_p, M.data() + xi * paso_m, conv.cout_p);
      double t2 = ahora();
      for (int64_t q = b0; q < b0 + n;) {
        const int64_t g = q / P, pp = q % P, m = std::min(P - pp, b0 + n - q);
        k.wino_salida(conv.mt, conv.mf, M.data() + (q - b0) * conv.cout_p, paso_m, conv.sesgo.data(), conv.cout_p,
                      nf, pp, m, y + g * mapa_out, c.T, c.F, c.media);
        q += m;
      }
      double t3 = ahora();
      p.entrada += t1 - t0, p.productos += t2 - t1, p.salida += t3 - t2;
    }
    mejor_p.entrada = std::min(mejor_p.entrada, p.entrada);
    mejor_p.productos = std::min(mejor_p.productos, p.productos);
    mejor_p.salida = std::min(mejor_p.salida, p.salida);
  }
  return mejor_p;
}

// Each layer with each tile shape, one core, runs of the shapes interleaved
// so that a busy machine slows them alike: ms per window, best of the rounds.
void formas(const std::vector<Juego>& juegos, const std::vector<Capa>& capas) {
  const std::pair<int, int> todas[] = {{4, 4}, {6, 4}, {4, 6}, {6, 6}};
  std::printf("\n3x3 convolutions by tile shape, ms per window (4x4 / 6x4 / 4x6 / 6x6), one core\n");
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const Capa& c : capas) {
    std::vector<float> w(static_cast<std::size_t>(c.cout * c.cin * 9)), b(static_cast<std::size_t>(c.cout));
    for (float& x : w) x = u(rng) * 0.05f;
    for (float& x : b) x = u(rng);
    std::vector<separacion::Conv3x3> convs;
    for (const auto& [mt, mf] : todas) convs.push_back(separacion::preparar_conv3x3(w, b, c.cin, c.cout, mt, mf));
    std::vector<float> x(static_cast<std::size_t>(c.G * c.T * c.F * convs[0].cin_p));
    for (float& v : x) v = std::max(0.0f, u(rng));
    std::vector<float> y(static_cast<std::size_t>(c.G * c.T * c.F * convs[0].cout_p));
    std::printf("%-13s", c.nombre);
    for (const Juego& j : juegos) {
      std::vector<double> t(convs.size(), 1e300);
      separacion::TrabajoConv tr;
      for (int ronda = 0; ronda < 7; ++ronda)
        for (std::size_t i = 0; i < convs.size(); ++i)
          t[i] = std::min(t[i], mejor([&] {
            separacion::_conv3x3_relu(x.data(), c.G, c.T, c.F, convs[i], c.media, y.data(), tr, *j.k);
          }, 0.05) / static_cast<double>(c.G));
      std::printf(" | %-8s %5.2f / %5.2f / %5.2f / %5.2f", j.k->nombre, 1e3 * t[0], 1e3 * t[1], 1e3 * t[2], 1e3 * t[3]);
    }
    std::printf("\n");
  }
}

void convoluciones(const std::vector<Juego>& juegos) {
  const std::vector<Capa> capas{
      {"block1 conv2", 64, 64, 201, 64, 1, true},   {"block2 conv1", 64, 128, 100, 32, 1, false},
      {"block2 conv2", 128, 128, 100, 32, 1, true}, {"block3 conv1", 128, 256, 50, 16, 8, false},
      {"block3 conv2", 256, 256, 50, 16, 8, true},  {"block4 conv1", 256, 512, 25, 8, 8, false},
      {"block4 conv2", 512, 512, 25, 8, 8, true},
  };
  std::printf(
      "\n3x3 convolutions of one window, one core (Winograd F(mt x mf,3x3), the tiles the network uses; "
      "GEMM = the products, "
      "effective = direct-convolution FLOPs over the layer's time)\n");
  std::printf("%-13s %-24s", "layer", "shape");
  for (const Juego& j : juegos) std::printf(" | %-8s GEMM GF/s  eff. GF/s  ms/window", j.k->nombre);
  std::printf("\n");
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<double> total(juegos.size(), 0.0);
  for (const Capa& c : capas) {
    std::vector<float> w(static_cast<std::size_t>(c.cout * c.cin * 9)), b(static_cast<std::size_t>(c.cout));
    for (float& x : w) x = u(rng) * 0.05f;
    for (float& x : b) x = u(rng);
    const auto [mt, mf] = separacion::forma_teselas(c.T, c.F, c.media);
    const separacion::Conv3x3 conv = separacion::preparar_conv3x3(w, b, c.cin, c.cout, mt, mf);
    std::vector<float> x(static_cast<std::size_t>(c.G * c.T * c.F * conv.cin_p));
    for (float& v : x) v = std::max(0.0f, u(rng));
    const int64_t puntos = c.media ? (c.T / 2) * (c.F / 2) : c.T * c.F;
    std::vector<float> y(static_cast<std::size_t>(c.G * puntos * conv.cout_p));
    // Tiles actually computed: none for a row or column that the pooling drops.
    const int64_t teselas = c.G * separacion::teselas(c.media ? c.T / 2 * 2 : c.T, mt) *
                            separacion::teselas(c.media ? c.F / 2 * 2 : c.F, mf);
    const int64_t filas = separacion::redondear(teselas, NucleosHabla::FILAS);
    std::vector<float> A(static_cast<std::size_t>(filas * conv.cin_p)),
        C(static_cast<std::size_t>(filas * conv.cout_p));
    for (float& v : A) v = u(rng);
    const double flops_gemm =
        static_cast<double>(conv.puntos()) * 2.0 * static_cast<double>(filas * conv.cin_p * conv.cout_p);
    const double flops_directa = 2.0 * 9.0 * static_cast<double>(c.cin * c.cout * c.T * c.F * c.G);
    char forma[64];
    std::snprintf(forma, sizeof forma, "%lld>%lld %lldx%lld%s F%dx%d", static_cast<long long>(c.cin),
                  static_cast<long long>(c.cout), static_cast<long long>(c.T), static_cast<long long>(c.F),
                  c.G > 1 ? " x8" : "", mt, mf);
    std::printf("%-13s %-24s", c.nombre, forma);
    for (std::size_t i = 0; i < juegos.size(); ++i) {
      const NucleosHabla& k = *juegos[i].k;
      const double t_gemm = mejor([&] {
        for (int64_t xi = 0; xi < conv.puntos(); ++xi)
          k.producto(filas, conv.cin_p, A.data(), conv.cin_p, conv.U.data() + xi * conv.cin_p * conv.cout_p,
                     conv.cout_p, C.data(), conv.cout_p);
      });
      separacion::TrabajoConv tr;
      const double t_conv =
          mejor([&] { separacion::_conv3x3_relu(x.data(), c.G, c.T, c.F, conv, c.media, y.data(), tr, k); });
      total[i] += t_conv / static_cast<double>(c.G);
      std::printf(" | %8s %9.1f  %9.1f  %9.2f", "", flops_gemm / t_gemm * 1e-9, flops_directa / t_conv * 1e-9,
                  1e3 * t_conv / static_cast<double>(c.G));
    }
    std::printf("\n");
    std::printf("%-38s", "  in / products / out, ms");
    for (const Juego& j : juegos) {
      const Partes p = desglose(x.data(), c, conv, y.data(), *j.k);
      const double g = 1e3 / static_cast<double>(c.G);
      std::printf(" | %8s %5.2f / %5.2f / %5.2f      ", "", p.entrada * g, p.productos * g, p.salida * g);
    }
    std::printf("\n");
  }
  std::printf("%-38s", "all seven, per window");
  for (std::size_t i = 0; i < juegos.size(); ++i) std::printf(" | %8s %9s  %9s  %9.2f", "", "", "", 1e3 * total[i]);
  std::printf("\n");
  formas(juegos, capas);
}

// The rest of one window, one core: the front end (padding, FFT power, mel
// energies, log, band normalisation), the first convolution, the head.
void resto(const std::vector<Juego>& juegos) {
  const separacion::DimsCnn10 d;
  const int64_t bins = d.bins(), T = separacion::HABLA_VENTANA / d.salto + 1;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> wav(static_cast<std::size_t>(separacion::HABLA_VENTANA));
  std::vector<float> ventana(static_cast<std::size_t>(d.n_fft));
  for (float& v : wav) v = u(rng) * 0.3f;
  for (std::size_t j = 0; j < ventana.size(); ++j)
    ventana[j] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(j) / d.n_fft));
  std::vector<float> mel(static_cast<std::size_t>(bins * d.mels)), w1(9 * 64), b1(64), bn(64, 1.0f);
  for (float& v : mel) v = 0.5f + std::fabs(u(rng));
  for (float& v : w1) v = u(rng);
  for (float& v : b1) v = u(rng);
  const separacion::Empaquetada melW = separacion::empaquetar(mel.data(), bins, d.mels, false);
  const separacion::BNPlegada bn0 = separacion::plegar_bn(bn, b1, b1, bn);
  const separacion::Conv1Canal c1 = separacion::preparar_conv_1canal(w1, b1, 64);
  std::vector<float> rellena, esp, pot, x0, y(static_cast<std::size_t>(T * d.mels * c1.cout_p));
  std::printf("%-30s", "rest of a window, ms");
  for (const Juego& j : juegos) {
    const NucleosHabla& k = *j.k;
    const double t_ref =
        mejor([&] { separacion::_reflejar(wav.data(), static_cast<int64_t>(wav.size()), d.n_fft / 2, rellena); });
    const double t_fft =
        mejor([&] { separacion::_potencia_fft(rellena.data(), T, d.n_fft, d.salto, ventana, esp, pot); });
    const double t_mel = mejor([&] { separacion::_mel(pot, T, bins, melW, esp, x0, k); });
    const double t_log = mejor([&] {
      std::vector<float> z = x0;
      separacion::_log_db(z);
      separacion::_bn_bandas(z, T, bn0);
    });
    separacion::_log_db(x0);
    const double t_c1 = mejor([&] { separacion::_conv3x3_relu_1canal(x0.data(), T, d.mels, c1, y.data(), k); });
    std::printf(" | %-8s pad %.2f fft %.2f mel %.2f log+bn %.2f conv1 %.2f", k.nombre, 1e3 * t_ref, 1e3 * t_fft,
                1e3 * t_mel, 1e3 * t_log, 1e3 * t_c1);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double minutos = argc > 1 ? std::atof(argv[1]) : 5.0;
  const bool solo_mascara = argc > 2 && std::string(argv[2]) == "mascara";
  const Nucleos cpus;
  std::vector<Juego> juegos{{&separacion::nucleos_genericos(), true}};
  if (const NucleosHabla* a = separacion::nucleos_avx2()) juegos.push_back({a, false});
  if (juegos.size() == 1) std::printf("this processor has no AVX2 + FMA\n");
  const std::string solo = argc > 3 ? argv[3] : "";
  if (solo == "avx2" && juegos.size() > 1) juegos.erase(juegos.begin());
  if (solo == "generic") juegos.erase(juegos.begin() + 1, juegos.end());
  std::printf("kernel sets:");
  for (const Juego& j : juegos) std::printf(" %s", j.k->nombre);
  std::printf("; all cores: %u threads\n", cpus.hilos_todos);

  const std::string dir = core::make_temp_dir("kh_bench_habla_");
  ::setenv("TORCH_HOME", dir.c_str(), 1);
  const std::string carpeta = separacion::carpeta_pesos_habla();
  std::filesystem::create_directories(carpeta);
  escribir_pesos(carpeta + "/" + separacion::HABLA_ARCHIVO);
  double t0 = ahora();
  const auto red = separacion::_modelo_habla();
  std::printf("weights read and network built: %.2f s (front end through %s)\n", ahora() - t0,
              red->espectro_por_fft() ? "the FFT" : "the stored kernels");

  cpus.usar(true);
  if (!solo_mascara) {
    convoluciones(juegos);
    resto(juegos);
  }

  std::vector<float> lote(static_cast<std::size_t>(separacion::HABLA_LOTE * separacion::HABLA_VENTANA));
  Generada(lote.size(), separacion::HABLA_SR).read(0, lote.size(), lote.data());
  if (!solo_mascara) std::printf("\none batch of 32 two-second windows\n");
  for (const Juego& j : solo_mascara ? std::vector<Juego>{} : juegos) {
    separacion::_forzar_nucleos_genericos(j.generico);
    for (bool uno : {true, false}) {
      const unsigned hilos = cpus.usar(uno);
      separacion::Cnn10::Reserva reserva;
      (*red)(lote.data(), separacion::HABLA_LOTE, separacion::HABLA_VENTANA, hilos, &reserva);  // warm-up
      const double t =
          mejor([&] { (*red)(lote.data(), separacion::HABLA_LOTE, separacion::HABLA_VENTANA, hilos, &reserva); }, 0.0);
      std::printf("  %-8s %-9s %7.3f s (%6.1f ms per window)\n", j.k->nombre, uno ? "one core" : "all cores", t,
                  1e3 * t / separacion::HABLA_LOTE);
    }
  }

  const int sr = 44100;
  const auto n = static_cast<std::size_t>(minutos * 60.0 * sr);
  const Generada V(n, sr);
  std::printf("\nmascara_habla on %.1f min of 44.1 kHz audio, %s\n", minutos,
              minutos >= 60.0 ? "measured" : "per hour extrapolated from that stretch");
  for (const Juego& j : juegos) {
    separacion::_forzar_nucleos_genericos(j.generico);
    for (bool uno : {true, false}) {
      const unsigned hilos = cpus.usar(uno);
      t0 = ahora();
      const std::vector<float> g =
          separacion::mascara_habla(separacion::clasificador_de(red, hilos), V, static_cast<int64_t>(n), sr);
      const double t = ahora() - t0;
      std::printf("  %-8s %-9s %7.1f s, %zu gain points: %5.2f min per hour of audio (target under 4)\n", j.k->nombre,
                  uno ? "one core" : "all cores", t, g.size(), t / minutos);
    }
  }
  separacion::_forzar_nucleos_genericos(false);
  cpus.usar(false);
  core::remove_tree(dir);
  return 0;
}
