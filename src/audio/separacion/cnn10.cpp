#include "audio/separacion/cnn10.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include "audio/separacion/constantes_habla.h"
#include "core/pool.h"

namespace separacion {

namespace {

bool termina_en(const std::string& s, const std::string& fin) {
  return s.size() >= fin.size() && s.compare(s.size() - fin.size(), fin.size(), fin) == 0;
}

std::string quitar_todos(std::string s, const std::string& que) {
  for (std::size_t p = s.find(que); p != std::string::npos; p = s.find(que, p)) s.erase(p, que.size());
  return s;
}

std::string forma_txt(const std::vector<int64_t>& f) {
  std::string s = "[";
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? ", " : "") + std::to_string(f[i]);
  return s + "]";
}

const char* const kBN[] = {"weight", "bias", "running_mean", "running_var"};

// Folds a batch normalisation into the convolution before it: each output
// channel's kernel scaled, the shift becoming its bias.
void plegar_conv(std::vector<float>& w, std::vector<float>& sesgo, const BNPlegada& bn, int64_t cout) {
  const std::size_t por_salida = w.size() / static_cast<std::size_t>(cout);
  for (int64_t o = 0; o < cout; ++o) {
    const float s = bn.escala[static_cast<std::size_t>(o)];
    for (std::size_t k = 0; k < por_salida; ++k) w[static_cast<std::size_t>(o) * por_salida + k] *= s;
  }
  sesgo = bn.desplazamiento;
}

}  // namespace

Tensores _nombres_red(const Tensores& archivo) {
  static const std::map<std::string, std::string> largos{
      {"logmel_extractor.melW", "melW"},
      {"spectrogram_extractor.stft.conv_real.weight", "cr"},
      {"spectrogram_extractor.stft.conv_imag.weight", "ci"},
  };
  Tensores out;
  for (const auto& [nombre_archivo, t] : archivo) {
    std::string nombre = quitar_todos(nombre_archivo, "backbone.");
    if (termina_en(nombre, "num_batches_tracked")) continue;
    if (auto it = largos.find(nombre); it != largos.end()) nombre = it->second;
    bool repetido = false;
    for (auto& [n, viejo] : out) {
      if (n == nombre) {
        viejo = t;
        repetido = true;
      }
    }
    if (!repetido) out.emplace_back(nombre, t);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<int64_t>>> Cnn10::tensores_esperados(const DimsCnn10& d) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> e;
  e.push_back({"cr", {d.bins(), 1, d.n_fft}});
  e.push_back({"ci", {d.bins(), 1, d.n_fft}});
  e.push_back({"melW", {d.bins(), d.mels}});
  for (const char* s : kBN) e.push_back({std::string("bn0.") + s, {d.mels}});
  int64_t cin = 1;
  for (int b = 0; b < 4; ++b) {
    const std::string p = "conv_block" + std::to_string(b + 1) + ".";
    const int64_t co = d.canales[static_cast<std::size_t>(b)];
    e.push_back({p + "conv1.weight", {co, cin, 3, 3}});
    for (const char* s : kBN) e.push_back({p + "bn1." + s, {co}});
    e.push_back({p + "conv2.weight", {co, co, 3, 3}});
    for (const char* s : kBN) e.push_back({p + "bn2." + s, {co}});
    cin = co;
  }
  e.push_back({"fc1.weight", {cin, cin}});
  e.push_back({"fc1.bias", {cin}});
  e.push_back({"fc_audioset.weight", {d.clases, cin}});
  e.push_back({"fc_audioset.bias", {d.clases}});
  return e;
}

Cnn10::Cnn10(const Tensores& tensores, DimsCnn10 dims) : d_(dims) {
  std::map<std::string, const TensorLeido*> por_nombre;
  for (const auto& [n, t] : tensores) por_nombre[n] = &t;
  const auto esperados = tensores_esperados(d_);
  std::string faltan, sobran, distintos;
  std::map<std::string, bool> conocidos;
  for (const auto& [n, forma] : esperados) {
    conocidos[n] = true;
    auto it = por_nombre.find(n);
    if (it == por_nombre.end()) {
      faltan += (faltan.empty() ? "" : ", ") + n;
    } else if (it->second->forma != forma) {
      distintos += (distintos.empty() ? "" : ", ") + n + " " + forma_txt(it->second->forma) + " en vez de " +
                   forma_txt(forma);
    }
  }
  for (const auto& [n, t] : tensores)
    if (!conocidos.count(n)) sobran += (sobran.empty() ? "" : ", ") + n;
  if (!faltan.empty() || !sobran.empty() || !distintos.empty()) {
    std::string m = "los pesos no encajan en la red de habla:";
    if (!faltan.empty()) m += " faltan " + faltan + ";";
    if (!sobran.empty()) m += " sobran " + sobran + ";";
    if (!distintos.empty()) m += " forma distinta en " + distintos + ";";
    m.pop_back();
    throw std::runtime_error(m);
  }
  auto v = [&](const std::string& n) { return por_nombre.at(n)->a_float(); };
  auto bn = [&](const std::string& p) {
    return plegar_bn(v(p + ".weight"), v(p + ".bias"), v(p + ".running_mean"), v(p + ".running_var"));
  };

  const int64_t bins = d_.bins();
  std::vector<float> nucleos = v("cr");
  const std::vector<float> ci = v("ci");
  nucleos.insert(nucleos.end(), ci.begin(), ci.end());
  ventana_ = ventana_de_fourier(nucleos, bins, d_.n_fft);
  if (ventana_.empty()) nucleos_ = empaquetar(nucleos.data(), d_.n_fft, 2 * bins, true);
  const std::vector<float> melW = v("melW");
  melW_ = empaquetar(melW.data(), bins, d_.mels, false);
  bn0_ = bn("bn0");
  // Tiles shaped for the maps of the two-second windows that every caller
  // gives (any other length is computed as well, only less quickly).
  int64_t T = (HABLA_VENTANA + 2 * (d_.n_fft / 2) - d_.n_fft) / d_.salto + 1, F = d_.mels;
  int64_t cin = 1;
  for (int b = 0; b < 4; ++b) {
    const std::string p = "conv_block" + std::to_string(b + 1) + ".";
    const int64_t cout = d_.canales[static_cast<std::size_t>(b)];
    std::vector<float> w1 = v(p + "conv1.weight"), b1, w2 = v(p + "conv2.weight"), b2;
    plegar_conv(w1, b1, bn(p + "bn1"), cout);
    plegar_conv(w2, b2, bn(p + "bn2"), cout);
    if (b == 0) {
      entrada_ = preparar_conv_1canal(w1, b1, cout);
    } else {
      const auto [mt, mf] = forma_teselas(T, F, false);
      convs_[static_cast<std::size_t>(2 * b - 1)] = preparar_conv3x3(w1, b1, cin, cout, mt, mf);
    }
    const auto [mt, mf] = forma_teselas(T, F, true);
    convs_[static_cast<std::size_t>(2 * b)] = preparar_conv3x3(w2, b2, cout, cout, mt, mf);
    cin = cout;
    T /= 2, F /= 2;
  }
  fc1_ = preparar_lineal(v("fc1.weight"), v("fc1.bias"), cin, cin, redondear(cin, BLOQUE_CANALES));
  fc2_ = preparar_lineal(v("fc_audioset.weight"), v("fc_audioset.bias"), cin, d_.clases, fc1_.W.Np);
}

namespace {

// Windows that go through block 4 (and 3, when not linked) together: their
// small maps give few tiles each, and a group shares each pass over those
// blocks' large weights.
constexpr int64_t kGrupo = 8;
// The runs of the batch whose linked windows share stretches through the
// first three blocks: the longer the stretch, the less each window computes
// of it, but a run's first block is one thread's work.
constexpr int64_t kTanda = 16;

// Room for n floats in v, which only ever grows: the layers of a window need
// different sizes, and shrinking and growing again would clear it each time.
float* espacio(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

std::size_t tam(int64_t a, int64_t b = 1, int64_t c = 1) {
  return static_cast<std::size_t>(a) * static_cast<std::size_t>(b) * static_cast<std::size_t>(c);
}

// The maps of a window of L samples: rows (frames) and columns (mel bands)
// before and after each pooling, and the frames e0 .. ip that read no padding.
struct Mapas {
  std::array<int64_t, 5> T{}, F{};
  int64_t e0 = 0, ip = 0;
};
Mapas mapas(const DimsCnn10& d, int64_t L) {
  Mapas m;
  const int64_t pad = d.n_fft / 2;
  m.T[0] = (L + 2 * pad - d.n_fft) / d.salto + 1;
  m.F[0] = d.mels;
  for (std::size_t b = 1; b < 5; ++b) m.T[b] = m.T[b - 1] / 2, m.F[b] = m.F[b - 1] / 2;
  m.e0 = (pad + d.salto - 1) / d.salto;
  m.ip = (L + pad - d.n_fft) / d.salto;
  return m;
}

// Whether window w is linked to the window before or after it.
bool enlazada_con_vecina(const std::vector<char>& enlazada, int64_t w) {
  const auto i = static_cast<std::size_t>(w);
  return enlazada[i] != 0 || (i + 1 < enlazada.size() && enlazada[i + 1] != 0);
}

// 2 x 2 average pooling of the rows fila(0) .. fila(2 T2 - 1), each [F][C],
// into out [T2][F2][C], summed as the convolutions' own pooling sums.
template <class Fila>
void promediar(const Fila& fila, int64_t T2, int64_t F2, int64_t C, float* out) {
  for (int64_t r = 0; r < T2; ++r) {
    const float* p = fila(2 * r);
    const float* q = fila(2 * r + 1);
    float* o = out + r * F2 * C;
    for (int64_t f = 0; f < F2; ++f) {
      const float* p0 = p + 2 * f * C;
      const float* q0 = q + 2 * f * C;
      for (int64_t c = 0; c < C; ++c)
        o[f * C + c] = ((p0[c] + p0[C + c]) + (q0[c] + q0[C + c])) * 0.25f;
    }
  }
}

}  // namespace

// The maps of a batch's windows between blocks.
struct Cnn10::MapasLote {
  std::vector<float> unos, segundos, terceros;  // after blocks 1, 2 and 3
};

// Work arrays of one thread, kept across the windows it computes (and across
// calls, in a Reserva).
struct Cnn10::Buffers {
  std::vector<float> rellena, esp, pot, x0, a, b, resumen, oculta, logits;
  // A window's first-block output when it is alone, the shared stretch
  // (samples, then the rows into and out of a block: the stretches' and the
  // windows' end rows).
  std::vector<float> uno, flujo, franja_x, franja_y, medio;
  TrabajoConv conv;
};

// One block run over windows that share a stretch of rows.
struct Cnn10::Franja {
  int64_t T = 0, F = 0, cin = 0;  // each window's input map: T x F rows of cin values
  // Per window: the stretch's row of its row 0; its rows lo .. hi (local,
  // none when lo > hi) are the stretch's very rows; its pooled output.
  std::vector<int64_t> origen, lo, hi;
  std::vector<float*> salida;
  // Filled in: per window, the pooled rows made only of rows from the stretch
  // (none when lo_sig > hi_sig).
  std::vector<int64_t> lo_sig, hi_sig;
  // Rows r0 .. r1-1 of window i's input map, into dst.
  std::function<void(std::size_t i, int64_t r0, int64_t r1, float* dst)> filas;
  // Rows g0 .. g1-1 of the stretch, into dst (zeros where no window holds a row).
  std::function<void(int64_t g0, int64_t g1, float* dst)> franja;
};

Cnn10::Reserva::Reserva() : lote_(std::make_unique<MapasLote>()) {}
Cnn10::Reserva::~Reserva() = default;

std::vector<float> Cnn10::operator()(const float* wav, int64_t B, int64_t L, unsigned hilos, Reserva* reserva) const {
  const int64_t pad = d_.n_fft / 2;
  if (B < 0 || L <= pad) throw std::invalid_argument("Cnn10: ventanas demasiado cortas");
  std::vector<float> salida(static_cast<std::size_t>(B * d_.clases));
  if (B == 0) return salida;
  if (hilos == 0) hilos = core::default_workers();
  const NucleosHabla& k = nucleos_habla();
  // Which windows continue the one before them (see the header).
  std::vector<char> enlazada(static_cast<std::size_t>(B), 0);
  const int64_t S = d_.paso_ventanas;
  const Mapas m = mapas(d_, L);
  if (S > 0 && S < L && S % d_.salto == 0 && L + pad >= d_.n_fft && m.ip >= m.e0 &&
      S / d_.salto <= m.ip - m.e0 + 1 && m.T[0] >= 2) {
    for (int64_t w = 1; w < B; ++w)
      enlazada[static_cast<std::size_t>(w)] =
          std::memcmp(wav + w * L, wav + (w - 1) * L + S, tam(L - S) * sizeof(float)) == 0;
  }
  std::unique_lock<std::mutex> en_uso;
  std::vector<std::unique_ptr<Buffers>> propios;
  std::vector<std::unique_ptr<Buffers>>* buffers = &propios;
  MapasLote propio;
  MapasLote* lote = &propio;
  if (reserva) {
    en_uso = std::unique_lock<std::mutex>(reserva->m_, std::try_to_lock);
    if (en_uso.owns_lock()) buffers = &reserva->buffers_, lote = reserva->lote_.get();
  }
  auto canales = [&](std::size_t conv) { return convs_[conv].cout_p; };
  const int64_t por1 = m.T[1] * m.F[1] * canales(0), por2 = m.T[2] * m.F[2] * canales(2);
  const int64_t por3 = m.T[3] * m.F[3] * canales(4);
  // Runs of linked windows, and windows alone.
  std::vector<std::pair<int64_t, int64_t>> piezas;
  bool hay_tandas = false;
  for (int64_t w = 0; w < B;) {
    int64_t fin = w + 1;
    if (enlazada_con_vecina(enlazada, w)) {
      const int64_t tope = std::min(B, (w / kTanda + 1) * kTanda);
      while (fin < tope && enlazada[static_cast<std::size_t>(fin)]) ++fin;
      hay_tandas = true;
    }
    piezas.emplace_back(w, fin);
    w = fin;
  }
  espacio(lote->segundos, tam(B, por2));
  espacio(lote->terceros, tam(B, por3));
  float* segundos = lote->segundos.data();
  float* terceros = lote->terceros.data();
  // Per window, the rows of its latest map that are its stretch's own.
  std::vector<int64_t> lo(static_cast<std::size_t>(B), 0), hi(static_cast<std::size_t>(B), -1);

  // Each piece of work takes a thread's work arrays while it runs. The
  // runs and their classes are fixed by the batch alone, and a class's
  // computation is the same whichever piece of work it falls in, so the
  // scores never depend on the number of threads.
  const auto partes = std::min<int64_t>(B, hilos);
  while (buffers->size() < static_cast<std::size_t>(partes)) buffers->push_back(std::make_unique<Buffers>());
  std::mutex m_libres;
  std::vector<Buffers*> libres;
  for (int64_t i = 0; i < partes; ++i) libres.push_back((*buffers)[static_cast<std::size_t>(i)].get());
  const auto repartir = [&](std::size_t n, const std::function<void(std::size_t, Buffers&)>& f) {
    core::parallel_for(n, static_cast<unsigned>(partes), [&](std::size_t i) {
      Buffers* z = nullptr;
      {
        std::lock_guard<std::mutex> g(m_libres);
        z = libres.back();
        libres.pop_back();
      }
      try {
        f(i, *z);
      } catch (...) {
        std::lock_guard<std::mutex> g(m_libres);
        libres.push_back(z);
        throw;
      }
      std::lock_guard<std::mutex> g(m_libres);
      libres.push_back(z);
    });
  };

  // A piece is a window alone or a run, whose windows are all linked.
  const auto sola = [&](std::size_t i) { return !enlazada_con_vecina(enlazada, piezas[i].first); };
  // Blocks 2 and 3 of the runs: at a block's input the rows of windows
  // `clases` apart are D rows apart (D whole), and each class of windows of a
  // run (i, i + clases, ...) shares a stretch.
  std::array<std::pair<int64_t, int64_t>, 3> nivel{};  // clases, D of blocks 2 and 3
  if (hay_tandas) {
    const int64_t D1 = S / d_.salto;
    nivel[1] = {D1 % 2 == 0 ? 1 : 2, D1 % 2 == 0 ? D1 / 2 : D1};
    const auto [c2, D2] = nivel[1];
    nivel[2] = {D2 % 2 == 0 ? c2 : 2 * c2, D2 % 2 == 0 ? D2 / 2 : D2};
  }
  // Classes c0 .. c1-1 of a run through block b (2 or 3, numbered from 0
  // here), the run's first-block maps at unos.
  const auto clase_de = [&](int bloque, std::size_t i, int64_t c0, int64_t c1, const float* unos_tanda, Buffers& z) {
    const auto [s0, s1] = piezas[i];
    const bool segundo = bloque == 1;
    const auto [clases, D] = nivel[static_cast<std::size_t>(bloque)];
    bloque_en_clases(bloque, s1 - s0, c0, c1, clases, D, segundo ? unos_tanda : segundos + s0 * por2,
                    segundo ? por1 : por2, m.T[static_cast<std::size_t>(bloque)],
                    m.F[static_cast<std::size_t>(bloque)], canales(static_cast<std::size_t>(2 * bloque - 2)),
                    lo.data() + s0, hi.data() + s0, segundo ? segundos + s0 * por2 : terceros + s0 * por3,
                    segundo ? por2 : por3, z, k);
  };
  if (partes <= static_cast<int64_t>(piezas.size())) {
    // As many pieces as threads or more: each run goes through its three
    // blocks on one thread, its maps still in the processor's caches.
    repartir(piezas.size(), [&](std::size_t i, Buffers& z) {
      const auto [s0, s1] = piezas[i];
      if (sola(i)) {
        dos_bloques_sola(wav + s0 * L, L, segundos + s0 * por2, z, k);
        return;
      }
      float* u = espacio(z.uno, tam(s1 - s0, por1));
      primer_bloque_en_tanda(wav, s0, s1, L, u, por1, lo.data() + s0, hi.data() + s0, z, k);
      for (int bloque = 1; bloque <= 2; ++bloque)
        clase_de(bloque, i, 0, nivel[static_cast<std::size_t>(bloque)].first, u, z);
    });
  } else {
    // More threads than pieces: the runs' first blocks, then the classes of
    // the runs block by block, are the pieces of work.
    if (hay_tandas) espacio(lote->unos, tam(B, por1));
    float* unos = lote->unos.data();
    repartir(piezas.size(), [&](std::size_t i, Buffers& z) {
      const auto [s0, s1] = piezas[i];
      if (sola(i))
        dos_bloques_sola(wav + s0 * L, L, segundos + s0 * por2, z, k);
      else
        primer_bloque_en_tanda(wav, s0, s1, L, unos + s0 * por1, por1, lo.data() + s0, hi.data() + s0, z, k);
    });
    for (int bloque = 1; bloque <= 2; ++bloque) {
      std::vector<std::pair<std::size_t, int64_t>> trabajos;
      for (std::size_t i = 0; i < piezas.size(); ++i) {
        const auto [s0, s1] = piezas[i];
        if (sola(i)) continue;
        for (int64_t c = 0; c < nivel[static_cast<std::size_t>(bloque)].first && c < s1 - s0; ++c)
          trabajos.emplace_back(i, c);
      }
      repartir(trabajos.size(), [&](std::size_t t, Buffers& z) {
        const std::size_t i = trabajos[t].first;
        clase_de(bloque, i, trabajos[t].second, trabajos[t].second + 1, unos + piezas[i].first * por1, z);
      });
    }
  }
  // The rest, the windows shared out in contiguous runs.
  core::parallel_for(static_cast<std::size_t>(partes), static_cast<unsigned>(partes), [&](std::size_t parte) {
    const auto i = static_cast<int64_t>(parte);
    ultimos_bloques(segundos, terceros, enlazada, B * i / partes, B * (i + 1) / partes, L, salida.data(),
                    *(*buffers)[parte], k);
  });
  return salida;
}

void Cnn10::espectro_mel(const float* x, int64_t T, Buffers& z, std::vector<float>& out,
                         const NucleosHabla& k) const {
  if (!ventana_.empty())
    _potencia_fft(x, T, d_.n_fft, d_.salto, ventana_, z.esp, z.pot);
  else
    _potencia_nucleos(x, T, d_.n_fft, d_.salto, nucleos_, d_.bins(), z.esp, z.pot, k);
  _mel(z.pot, T, d_.bins(), melW_, z.esp, out, k);
  _log_db(out);
  _bn_bandas(out, T, bn0_);
}

void Cnn10::frente(const float* wav, int64_t L, Buffers& z, const NucleosHabla& k) const {
  _reflejar(wav, L, d_.n_fft / 2, z.rellena);
  const int64_t T = (static_cast<int64_t>(z.rellena.size()) - d_.n_fft) / d_.salto + 1;
  espectro_mel(z.rellena.data(), T, z, z.x0, k);
}

// Block `bloque`'s two convolutions over G maps x [G][T][F][cin], without pooling.
void Cnn10::dos_convs(int bloque, const float* x, int64_t G, int64_t T, int64_t F, float* out, Buffers& z,
                      const NucleosHabla& k) const {
  const Conv3x3& segunda = convs_[static_cast<std::size_t>(2 * bloque)];
  float* m = espacio(z.medio, tam(G * T, F, segunda.cin_p));
  if (bloque == 0) {
    for (int64_t g = 0; g < G; ++g)
      _conv3x3_relu_1canal(x + g * T * F, T, F, entrada_, m + g * T * F * segunda.cin_p, k);
  } else {
    _conv3x3_relu(x, G, T, F, convs_[static_cast<std::size_t>(2 * bloque - 1)], false, m, z.conv, k);
  }
  _conv3x3_relu(m, G, T, F, segunda, false, out, z.conv, k);
}

// The block over each stretch once; then each window's rows that its
// stretch cannot give (its first and last rows, where its own padding is
// read) from maps of those rows alone, and its pooling. The stretches of the
// same length go through the block together, and so do the end maps of all
// the windows with the same number of rows: each pass over the block's
// weights then serves them all.
void Cnn10::bloque_en_franjas(int bloque, const std::vector<Franja*>& frs, Buffers& z, const NucleosHabla& k) const {
  if (frs.empty()) return;
  const Conv3x3& segunda = convs_[static_cast<std::size_t>(2 * bloque)];
  const int64_t T = frs[0]->T, F = frs[0]->F, cin = frs[0]->cin, Tu = T / 2 * 2, C = segunda.cout_p;
  const int64_t fila = F * cin, fila_y = F * C;
  for (const Franja* fr : frs)
    if (fr->T != T || fr->F != F || fr->cin != cin) throw std::logic_error("bloque_en_franjas: mapas distintos");
  const std::size_t nf = frs.size();
  // Per window, rows [0, h) come from its first rows, [h, t) from the
  // stretch (the rows whose two convolutions read only its rows lo .. hi),
  // [t, Tu) from its last rows.
  std::vector<std::vector<int64_t>> h(nf), t(nf);
  std::vector<int64_t> g_lo(nf, 0), g_hi(nf, -1);
  for (std::size_t f = 0; f < nf; ++f) {
    const Franja& fr = *frs[f];
    const std::size_t n = fr.origen.size();
    h[f].resize(n);
    t[f].resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      h[f][i] = fr.lo[i] + 2;
      t[f][i] = std::min(Tu, fr.hi[i] - 1);
      if (h[f][i] >= t[f][i]) {
        h[f][i] = t[f][i] = Tu;  // nothing from the stretch: the window alone
        continue;
      }
      const int64_t o = fr.origen[i];
      if (g_lo[f] > g_hi[f]) g_lo[f] = o + fr.lo[i], g_hi[f] = o + fr.hi[i];
      g_lo[f] = std::min(g_lo[f], o + fr.lo[i]);
      g_hi[f] = std::max(g_hi[f], o + fr.hi[i]);
    }
  }
  // The maps that go through the block: the stretches, then every window's
  // first rows [0, nh) and last rows [s, T); grouped by their number of rows.
  struct Mapa {
    std::size_t f, i;  // the stretch, and its window (for an end map)
    int64_t r0, r1;    // rows: of the stretch, or of the window
    bool franja, cabeza;
  };
  std::vector<Mapa> mapas_y;
  for (std::size_t f = 0; f < nf; ++f)
    if (g_lo[f] <= g_hi[f]) mapas_y.push_back({f, 0, g_lo[f], g_hi[f] + 1, true, false});
  std::vector<std::vector<int64_t>> s(nf);
  for (std::size_t f = 0; f < nf; ++f) {
    const std::size_t n = h[f].size();
    s[f].assign(n, T);
    for (std::size_t i = 0; i < n; ++i) {
      if (h[f][i] > 0) mapas_y.push_back({f, i, 0, std::min(T, h[f][i] + 2), false, true});
      if (t[f][i] < Tu) {
        s[f][i] = std::max<int64_t>(0, t[f][i] - 2);
        mapas_y.push_back({f, i, s[f][i], T, false, false});
      }
    }
  }
  std::map<int64_t, std::vector<std::size_t>> grupos;
  int64_t total = 0, mayor = 0;
  for (std::size_t j = 0; j < mapas_y.size(); ++j) {
    const int64_t filas = mapas_y[j].r1 - mapas_y[j].r0;
    grupos[filas].push_back(j);
    total += filas;
  }
  for (const auto& [filas, js] : grupos) mayor = std::max<int64_t>(mayor, filas * static_cast<int64_t>(js.size()));
  // Where each map's output lands: the stretch's, or a window's end rows.
  std::vector<const float*> Y(nf, nullptr);
  std::vector<std::vector<const float*>> cab(nf), col(nf);
  for (std::size_t f = 0; f < nf; ++f) cab[f].assign(h[f].size(), nullptr), col[f].assign(h[f].size(), nullptr);
  float* y = espacio(z.franja_y, tam(total, fila_y));
  float* x = espacio(z.franja_x, tam(mayor, fila));
  for (const auto& [filas, js] : grupos) {
    for (std::size_t g = 0; g < js.size(); ++g) {
      const Mapa& mp = mapas_y[js[g]];
      float* dst = x + static_cast<int64_t>(g) * filas * fila;
      const float* sale = y + static_cast<int64_t>(g) * filas * fila_y;
      if (mp.franja) {
        frs[mp.f]->franja(mp.r0, mp.r1, dst);
        Y[mp.f] = sale;
      } else {
        frs[mp.f]->filas(mp.i, mp.r0, mp.r1, dst);
        (mp.cabeza ? cab : col)[mp.f][mp.i] = sale;
      }
    }
    const auto G = static_cast<int64_t>(js.size());
    dos_convs(bloque, x, G, filas, F, y, z, k);
    y += G * filas * fila_y;
  }
  // Each window's rows, and its pooling.
  for (std::size_t f = 0; f < nf; ++f) {
    Franja& fr = *frs[f];
    const std::size_t n = h[f].size();
    fr.lo_sig.assign(n, 0);
    fr.hi_sig.assign(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
      const int64_t o = fr.origen[i], hi = h[f][i], ti = t[f][i], si = s[f][i], lo_g = g_lo[f];
      const float* ca = cab[f][i];
      const float* co = col[f][i];
      const float* Yf = Y[f];
      const auto fila_de = [&](int64_t r) -> const float* {
        if (r < hi) return ca + r * fila_y;
        if (r >= ti) return co + (r - si) * fila_y;
        return Yf + (o + r - lo_g) * fila_y;
      };
      promediar(fila_de, T / 2, F / 2, C, fr.salida[i]);
      if (hi < ti) {
        fr.lo_sig[i] = (hi + 1) / 2;
        fr.hi_sig[i] = (ti - 2) / 2;
      }
    }
  }
}

// A window alone through the first two blocks, into out.
void Cnn10::dos_bloques_sola(const float* wav, int64_t L, float* out, Buffers& z, const NucleosHabla& k) const {
  const Mapas m = mapas(d_, L);
  const auto& T = m.T;
  const auto& F = m.F;
  float* u = espacio(z.uno, tam(T[1], F[1], convs_[0].cout_p));
  frente(wav, L, z, k);
  float* a = espacio(z.a, tam(T[0], F[0], entrada_.cout_p));
  _conv3x3_relu_1canal(z.x0.data(), T[0], F[0], entrada_, a, k);
  _conv3x3_relu(a, 1, T[0], F[0], convs_[0], true, u, z.conv, k);
  a = espacio(z.a, tam(T[1], F[1], convs_[1].cout_p));
  _conv3x3_relu(u, 1, T[1], F[1], convs_[1], false, a, z.conv, k);
  _conv3x3_relu(a, 1, T[1], F[1], convs_[2], true, out, z.conv, k);
}

// The linked windows s0 .. s1-1 of a run through the first block over their
// shared stretch, into unos (por1 floats a window, from window s0's); lo and
// hi (from window s0's) get each window's output rows made only of the
// stretch's rows.
void Cnn10::primer_bloque_en_tanda(const float* wav, int64_t s0, int64_t s1, int64_t L, float* unos, int64_t por1,
                                   int64_t* lo, int64_t* hi, Buffers& z, const NucleosHabla& k) const {
  const Mapas m = mapas(d_, L);
  const int64_t pad = d_.n_fft / 2, salto = d_.salto, F0 = m.F[0];
  // Each window starts D1 frames after the one before it.
  const int64_t S = d_.paso_ventanas, D1 = S / salto;
  // The stretch's samples: the first window, then what each next one adds.
  float* flujo = espacio(z.flujo, tam(L + S * (s1 - s0 - 1)));
  std::copy_n(wav + s0 * L, L, flujo);
  for (int64_t w = s0 + 1; w < s1; ++w) std::copy_n(wav + w * L + (L - S), S, flujo + L + (w - s0 - 1) * S);

  Franja f1;
  f1.T = m.T[0], f1.F = F0, f1.cin = 1;
  for (int64_t w = s0; w < s1; ++w) {
    f1.origen.push_back(D1 * (w - s0));
    f1.lo.push_back(m.e0);
    f1.hi.push_back(m.ip);
    f1.salida.push_back(unos + (w - s0) * por1);
  }
  f1.filas = [&](std::size_t i, int64_t r0, int64_t r1, float* dst) {
    _reflejar(wav + (s0 + static_cast<int64_t>(i)) * L, L, pad, z.rellena);
    espectro_mel(z.rellena.data() + r0 * salto, r1 - r0, z, z.x0, k);
    std::copy_n(z.x0.data(), (r1 - r0) * F0, dst);
  };
  f1.franja = [&](int64_t g0, int64_t g1, float* dst) {
    espectro_mel(flujo + g0 * salto - pad, g1 - g0, z, z.x0, k);
    std::copy_n(z.x0.data(), (g1 - g0) * F0, dst);
  };
  bloque_en_franjas(0, {&f1}, z, k);
  std::copy(f1.lo_sig.begin(), f1.lo_sig.end(), lo);
  std::copy(f1.hi_sig.begin(), f1.hi_sig.end(), hi);
}

// Block `bloque` over classes c0 .. c1-1 of the n linked windows of a run:
// class c is windows c, c + clases, ... (numbered in the run), whose input
// rows are D apart and share a stretch (a window alone in its class is
// computed alone). Their inputs (maps T x F x cin) are por_x floats apart
// from x, window w's rows lo[w] .. hi[w] being the stretch's own; the
// outputs go por_y floats apart from y, and lo and hi become the output's
// rows made only of the stretch's.
void Cnn10::bloque_en_clases(int bloque, int64_t n, int64_t c0, int64_t c1, int64_t clases, int64_t D, const float* x,
                             int64_t por_x, int64_t T, int64_t F, int64_t cin, int64_t* lo, int64_t* hi, float* y,
                             int64_t por_y, Buffers& z, const NucleosHabla& k) const {
  const int64_t fila = F * cin;
  c1 = std::min(c1, n);
  if (c0 >= c1) return;
  const auto nc = static_cast<std::size_t>(c1 - c0);
  std::vector<Franja> frs(nc);
  std::vector<std::vector<int64_t>> wss(nc);
  std::vector<Franja*> punteros;
  for (std::size_t j = 0; j < nc; ++j) {
    const int64_t clase = c0 + static_cast<int64_t>(j);
    const bool sola = clase + clases >= n;
    Franja& fr = frs[j];
    std::vector<int64_t>& ws = wss[j];
    fr.T = T, fr.F = F, fr.cin = cin;
    for (int64_t w = clase; w < n; w += clases) {
      ws.push_back(w);
      fr.origen.push_back(D * (w / clases));
      fr.lo.push_back(sola ? 1 : lo[w]);
      fr.hi.push_back(sola ? 0 : hi[w]);
      fr.salida.push_back(y + w * por_y);
    }
    fr.filas = [&ws, x, por_x, fila](std::size_t i, int64_t r0, int64_t r1, float* dst) {
      std::copy_n(x + ws[i] * por_x + r0 * fila, (r1 - r0) * fila, dst);
    };
    fr.franja = [&ws, &fr, x, por_x, fila](int64_t g0, int64_t g1, float* dst) {
      std::size_t i = 0;
      for (int64_t g = g0; g < g1; ++g) {
        // The first window (in order) that holds row g, if any.
        while (i < ws.size() && fr.origen[i] + fr.hi[i] < g) ++i;
        float* d = dst + (g - g0) * fila;
        if (i < ws.size() && fr.lo[i] <= fr.hi[i] && fr.origen[i] + fr.lo[i] <= g)
          std::copy_n(x + ws[i] * por_x + (g - fr.origen[i]) * fila, fila, d);
        else
          std::fill(d, d + fila, 0.0f);
      }
    };
    punteros.push_back(&fr);
  }
  bloque_en_franjas(bloque, punteros, z, k);
  for (std::size_t j = 0; j < nc; ++j)
    for (std::size_t i = 0; i < wss[j].size(); ++i) {
      lo[wss[j][i]] = frs[j].lo_sig[i];
      hi[wss[j][i]] = frs[j].hi_sig[i];
    }
}

// Windows b0 .. b1-1 in groups through block 4 and the head; first through
// block 3 (from segundos into terceros) those not yet through it, the windows
// linked to neither neighbour.
void Cnn10::ultimos_bloques(const float* segundos, float* terceros, const std::vector<char>& enlazada, int64_t b0,
                            int64_t b1, int64_t L, float* salida, Buffers& z, const NucleosHabla& k) const {
  const Mapas m = mapas(d_, L);
  const auto& T = m.T;
  const auto& F = m.F;
  auto canales = [&](std::size_t conv) { return convs_[conv].cout_p; };
  const int64_t por2 = T[2] * F[2] * canales(2), por3 = T[3] * F[3] * canales(4), c4 = canales(6);
  for (int64_t w0 = b0; w0 < b1; w0 += kGrupo) {
    const int64_t G = std::min(kGrupo, b1 - w0);
    // Block 3 over each run of the group's windows still without it.
    for (int64_t r0 = w0; r0 < w0 + G;) {
      if (enlazada_con_vecina(enlazada, r0)) {
        ++r0;
        continue;
      }
      int64_t r1 = r0 + 1;
      while (r1 < w0 + G && !enlazada_con_vecina(enlazada, r1)) ++r1;
      float* a = espacio(z.a, tam(r1 - r0, T[2] * F[2], canales(3)));
      _conv3x3_relu(segundos + r0 * por2, r1 - r0, T[2], F[2], convs_[3], false, a, z.conv, k);
      _conv3x3_relu(a, r1 - r0, T[2], F[2], convs_[4], true, terceros + r0 * por3, z.conv, k);
      r0 = r1;
    }
    float* a = espacio(z.a, tam(G, T[3] * F[3], canales(5)));
    _conv3x3_relu(terceros + w0 * por3, G, T[3], F[3], convs_[5], false, a, z.conv, k);
    float* b = espacio(z.b, tam(G, T[4] * F[4], c4));
    _conv3x3_relu(a, G, T[3], F[3], convs_[6], true, b, z.conv, k);

    z.resumen.resize(tam(G, c4));
    for (int64_t g = 0; g < G; ++g)
      _resumen(b + g * T[4] * F[4] * c4, T[4], F[4], c4, z.resumen.data() + g * c4);
    const int64_t h = fc1_.W.Np, s = fc2_.W.Np;
    z.oculta.resize(tam(G, h));
    _lineal(z.resumen.data(), G, c4, fc1_, z.oculta.data(), h, true, k);
    z.logits.resize(tam(G, s));
    _lineal(z.oculta.data(), G, h, fc2_, z.logits.data(), s, false, k);
    for (int64_t g = 0; g < G; ++g) {
      float* o = salida + (w0 + g) * d_.clases;
      const float* l = z.logits.data() + g * s;
      for (int64_t c = 0; c < d_.clases; ++c)
        o[c] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(l[c]))));
    }
  }
}

}  // namespace separacion
