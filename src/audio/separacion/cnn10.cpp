#include "audio/separacion/cnn10.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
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
constexpr int64_t kGrupo = 16;
// The runs of the batch, the pieces of work of the first three blocks: each
// run's stretch goes on from where the run before it left off, so a run
// costs only the few rows its maps need past its own.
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

// Rows [r0, r1) of a class's stretch, counted in the class's own rows (those
// of its first window in the call at 0), at y.
struct Tramo {
  int64_t r0 = 0, r1 = 0;
  const float* y = nullptr;
};

// The rows of `tramos` that hold row g.
const Tramo& tramo_de(const std::vector<Tramo>& tramos, int64_t g) {
  for (auto it = tramos.rbegin(); it != tramos.rend(); ++it)
    if (it->r0 <= g && g < it->r1) return *it;
  throw std::logic_error("Cnn10: fila de franja sin calcular");
}

// What a call leaves to the next one when its last window belongs to a run:
// when the next call's first window follows that window, its run goes on
// with the stretches already computed instead of starting them anew.
struct Arrastre {
  bool valido = false;
  int64_t L = 0;
  int64_t posicion = 0;       // the last window's place in its run of linked windows
  std::vector<float> ultima;  // its samples
  // Per block and class, the stretch's rows [r0, r1), counted from row 0 of
  // the next window of the class.
  struct Filas {
    int64_t r0 = 0, r1 = 0;
    std::vector<float> v;
  };
  std::array<std::vector<Filas>, 3> filas;
};

}  // namespace

// The maps of a batch's windows between blocks, and what a call leaves to
// the next.
struct Cnn10::MapasLote {
  std::vector<float> unos, segundos, terceros;  // after blocks 1, 2 and 3
  std::vector<std::vector<float>> salidas;      // the outputs of a block's pieces of work
  Arrastre arrastre;
};

// Work arrays of one thread, kept across the windows it computes (and across
// calls, in a Reserva).
struct Cnn10::Buffers {
  std::vector<float> rellena, esp, pot, x0, a, b, resumen, oculta, logits;
  // A window's first-block output when it is alone, the shared stretch's
  // samples, the rows into a block, the rows inside it.
  std::vector<float> uno, flujo, franja_x, medio;
  TrabajoConv conv;
};

// One block over windows that share a stretch of rows: a class of a run.
struct Cnn10::Franja {
  int64_t T = 0, F = 0, cin = 0;  // each window's input map: T x F rows of cin values
  // Where the franja's row 0 lies among its class's rows, which go on from
  // run to run of the batch and from call to call.
  int64_t desp = 0;
  // Per window: its place in the batch; the franja's row of its row 0; its
  // rows lo .. hi (none when lo > hi) are the stretch's very rows; its pooled
  // output.
  std::vector<int64_t> ventana, origen, lo, hi;
  std::vector<float*> salida;
  // Rows r0 .. r1-1 of window i's input map, into dst.
  std::function<void(std::size_t i, int64_t r0, int64_t r1, float* dst)> filas;
  // Rows g0 .. g1-1 of the stretch, into dst (zeros where no window holds a row).
  std::function<void(int64_t g0, int64_t g1, float* dst)> franja;
  // From trazar: window i's output rows [0, h) come from a map of its first
  // rows, [h, t) from its class's stretch, [t, Tu) from a map of its rows
  // s .. T-1; the franja adds the stretch's rows [n0, n1) (none when equal),
  // from a map of its rows n0-2 .. n1+1.
  std::vector<int64_t> h, t, s;
  int64_t n0 = 0, n1 = 0;
  // From mapas_franjas: the outputs of the stretch's map (from its first row)
  // and of each window's end maps.
  const float* y = nullptr;
  std::vector<const float*> cab, col;
  // The rows of the class, for the pooling.
  const std::vector<Tramo>* tramos = nullptr;
  // Filled in: per window, the pooled rows made only of rows from the stretch
  // (none when lo_sig > hi_sig).
  std::vector<int64_t> lo_sig, hi_sig;
};

Cnn10::Reserva::Reserva() : lote_(std::make_unique<MapasLote>()) {}
Cnn10::Reserva::~Reserva() = default;

std::vector<float> Cnn10::operator()(const float* wav, int64_t B, int64_t L, unsigned hilos, Reserva* reserva) const {
  const int64_t pad = d_.n_fft / 2;
  if (B < 0 || L <= pad) throw std::invalid_argument("Cnn10: ventanas demasiado cortas");
  std::vector<float> salida(tam(B, d_.clases));
  if (B == 0) return salida;
  if (hilos == 0) hilos = core::default_workers();
  const NucleosHabla& k = nucleos_habla();
  std::unique_lock<std::mutex> en_uso;
  std::vector<std::unique_ptr<Buffers>> propios;
  std::vector<std::unique_ptr<Buffers>>* buffers = &propios;
  MapasLote propio;
  MapasLote* lote = &propio;
  if (reserva) {
    en_uso = std::unique_lock<std::mutex>(reserva->m_, std::try_to_lock);
    if (en_uso.owns_lock()) buffers = &reserva->buffers_, lote = reserva->lote_.get();
  }
  // The call before's leavings, taken: this call leaves its own, or none if
  // it fails.
  Arrastre antes;
  std::swap(antes, lote->arrastre);

  // Which windows continue the one before them (see the header).
  std::vector<char> enlazada(static_cast<std::size_t>(B), 0);
  const int64_t S = d_.paso_ventanas;
  const Mapas m = mapas(d_, L);
  if (S > 0 && S < L && S % d_.salto == 0 && L + pad >= d_.n_fft && m.ip >= m.e0 &&
      S / d_.salto <= m.ip - m.e0 + 1 && m.T[0] >= 2) {
    for (int64_t w = 1; w < B; ++w)
      enlazada[static_cast<std::size_t>(w)] =
          std::memcmp(wav + w * L, wav + (w - 1) * L + S, tam(L - S) * sizeof(float)) == 0;
    if (antes.valido && antes.L == L)
      enlazada[0] = std::memcmp(wav, antes.ultima.data() + S, tam(L - S) * sizeof(float)) == 0;
  }
  auto canales = [&](std::size_t conv) { return convs_[conv].cout_p; };
  const int64_t por1 = m.T[1] * m.F[1] * canales(0), por2 = m.T[2] * m.F[2] * canales(2);
  const int64_t por3 = m.T[3] * m.F[3] * canales(4);
  // Runs of linked windows, and windows alone. Each run has its place in a
  // chain of runs that follow one another (the first chain may go on from
  // the call before), and its first window's place in the chain.
  struct Pieza {
    int64_t s0 = 0, s1 = 0;
    bool sola = true;
    int64_t cadena = -1, pos0 = 0;
  };
  std::vector<Pieza> piezas;
  std::vector<int64_t> primera;  // per chain, its first window's place
  for (int64_t w = 0; w < B;) {
    Pieza p{w, w + 1, !enlazada_con_vecina(enlazada, w)};
    if (!p.sola) {
      const int64_t tope = std::min(B, (w / kTanda + 1) * kTanda);
      while (p.s1 < tope && enlazada[static_cast<std::size_t>(p.s1)]) ++p.s1;
      if (w > 0 && enlazada[static_cast<std::size_t>(w)]) {
        p.cadena = piezas.back().cadena;
        p.pos0 = piezas.back().pos0 + (w - piezas.back().s0);
      } else {
        p.cadena = static_cast<int64_t>(primera.size());
        p.pos0 = w == 0 && enlazada[0] ? antes.posicion + 1 : 0;
        primera.push_back(p.pos0);
      }
    }
    piezas.push_back(p);
    w = p.s1;
  }
  // Whether chain 0 goes on from the call before.
  const bool sigue = enlazada[0] != 0;
  const auto tandas = std::count_if(piezas.begin(), piezas.end(), [](const Pieza& p) { return !p.sola; });
  espacio(lote->segundos, tam(B, por2));
  espacio(lote->terceros, tam(B, por3));
  float* segundos = lote->segundos.data();
  float* terceros = lote->terceros.data();
  float* unos = primera.empty() ? nullptr : espacio(lote->unos, tam(B, por1));
  // Per window, the rows of its latest map that are its stretch's own.
  std::vector<int64_t> lo(static_cast<std::size_t>(B), 0), hi(static_cast<std::size_t>(B), -1);

  // Each piece of work takes a thread's work arrays while it runs. The runs,
  // their classes and their stretches are fixed by the batch (and what the
  // call before left) alone, and a stretch's or a window's computation is the
  // same whichever piece of work it falls in, so the scores never depend on
  // the number of threads.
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

  // At the input of each of the first three blocks, the rows of windows
  // `clases` apart in a chain are D rows apart (D whole), and each class of
  // windows (those whose places differ by a multiple of `clases`) shares a
  // stretch: the windows' maps are windows onto it.
  std::array<std::pair<int64_t, int64_t>, 3> nivel{};  // clases, D
  nivel[0] = {1, S / d_.salto};
  for (std::size_t b = 1; b < 3; ++b) {
    const auto [c, D] = nivel[b - 1];
    nivel[b] = {D % 2 == 0 ? c : 2 * c, D % 2 == 0 ? D / 2 : D};
  }
  Arrastre deja;
  const Pieza& ultima = piezas.back();
  const bool deja_algo = lote != &propio && !ultima.sola;
  for (int bloque = 0; bloque < 3; ++bloque) {
    const auto bi = static_cast<std::size_t>(bloque);
    const auto [clases, D] = nivel[bi];
    const int64_t T = m.T[bi], F = m.F[bi], Tu = T / 2 * 2, C = canales(2 * bi);
    const int64_t cin = bloque == 0 ? 1 : canales(2 * bi - 2), fila = F * cin;
    const float* x = bloque == 1 ? unos : segundos;
    const int64_t por_x = bloque == 1 ? por1 : por2;
    float* y = bloque == 0 ? unos : bloque == 1 ? segundos : terceros;
    const int64_t por_y = bloque == 0 ? por1 : bloque == 1 ? por2 : por3;
    // Per chain and class: the rows computed so far, and the row 0 of its
    // next window.
    struct Clase {
      std::vector<Tramo> tramos;
      int64_t cubierto = std::numeric_limits<int64_t>::min() / 4;
      int64_t siguiente = 0;
    };
    std::map<std::pair<int64_t, int64_t>, Clase> clase;
    std::vector<Franja> franjas;
    std::vector<std::size_t> de_pieza;  // the run of each franja
    std::vector<Clase*> de_clase;       // and its class
    franjas.reserve(piezas.size() * static_cast<std::size_t>(clases));
    for (std::size_t i = 0; i < piezas.size(); ++i) {
      const Pieza& pz = piezas[i];
      if (pz.sola) continue;
      const int64_t P0 = primera[static_cast<std::size_t>(pz.cadena)];
      for (int64_t c = 0; c < clases; ++c) {
        auto [it, nueva] = clase.try_emplace({pz.cadena, c});
        Clase& e = it->second;
        if (nueva && pz.cadena == 0 && sigue && static_cast<std::size_t>(c) < antes.filas[bi].size()) {
          const Arrastre::Filas& a = antes.filas[bi][static_cast<std::size_t>(c)];
          if (a.r0 < a.r1) e.tramos.push_back({a.r0, a.r1, a.v.data()}), e.cubierto = a.r1;
        }
        // The class's first window in the chain is at row 0 of its rows.
        const int64_t pc = P0 + ((c - P0) % clases + clases) % clases;
        Franja fr;
        fr.T = T, fr.F = F, fr.cin = cin;
        for (int64_t w = pz.s0; w < pz.s1; ++w) {
          const int64_t p = pz.pos0 + (w - pz.s0);
          if (p % clases != c) continue;
          const int64_t o = D * ((p - pc) / clases);
          if (fr.ventana.empty()) fr.desp = o;
          fr.ventana.push_back(w);
          fr.origen.push_back(o - fr.desp);
          fr.lo.push_back(bloque == 0 ? m.e0 : lo[static_cast<std::size_t>(w)]);
          fr.hi.push_back(bloque == 0 ? m.ip : hi[static_cast<std::size_t>(w)]);
          fr.salida.push_back(y + w * por_y);
          e.siguiente = o + D;
        }
        if (fr.ventana.empty()) continue;
        // A window with nothing to share is computed alone: one map costs
        // less than a stretch and two end maps.
        if (fr.ventana.size() == 1 && e.cubierto - fr.desp <= fr.lo[0] + 2) fr.lo[0] = 1, fr.hi[0] = 0;
        trazar(fr, Tu, e.cubierto - fr.desp);
        if (fr.n0 < fr.n1) e.cubierto = fr.n1 + fr.desp;
        franjas.push_back(std::move(fr));
        de_pieza.push_back(i);
        de_clase.push_back(&e);
      }
    }
    // The pieces of work: the windows alone (first block only); each run's
    // franjas together, or each franja by itself when threads outnumber runs.
    struct Trabajo {
      std::size_t pieza = 0;
      std::vector<std::size_t> franjas;
    };
    std::vector<Trabajo> trabajos;
    const bool por_franja = partes > tandas;
    for (std::size_t i = 0; i < piezas.size(); ++i)
      if (bloque == 0 && piezas[i].sola) trabajos.push_back({i, {}});
    for (std::size_t f = 0; f < franjas.size(); ++f) {
      if (!por_franja && !trabajos.empty() && !trabajos.back().franjas.empty() && trabajos.back().pieza == de_pieza[f])
        trabajos.back().franjas.push_back(f);
      else
        trabajos.push_back({de_pieza[f], {f}});
    }
    if (lote->salidas.size() < trabajos.size()) lote->salidas.resize(trabajos.size());
    const auto de_trabajo = [&](const Trabajo& tr) {
      std::vector<Franja*> frs;
      for (std::size_t f : tr.franjas) frs.push_back(&franjas[f]);
      return frs;
    };
    repartir(trabajos.size(), [&](std::size_t t, Buffers& z) {
      const Trabajo& tr = trabajos[t];
      const Pieza& pz = piezas[tr.pieza];
      if (tr.franjas.empty()) {
        dos_bloques_sola(wav + pz.s0 * L, L, segundos + pz.s0 * por2, z, k);
        return;
      }
      const std::vector<Franja*> frs = de_trabajo(tr);
      if (bloque == 0) {
        // The run's samples: its first window, then what each next one adds.
        float* flujo = espacio(z.flujo, tam(L + S * (pz.s1 - pz.s0 - 1)));
        std::copy_n(wav + pz.s0 * L, L, flujo);
        for (int64_t w = pz.s0 + 1; w < pz.s1; ++w)
          std::copy_n(wav + w * L + (L - S), S, flujo + L + (w - pz.s0 - 1) * S);
        const int64_t salto = d_.salto, F0 = m.F[0];
        Franja& f1 = *frs[0];
        f1.filas = [&, F0](std::size_t i, int64_t r0, int64_t r1, float* dst) {
          _reflejar(wav + f1.ventana[i] * L, L, pad, z.rellena);
          espectro_mel(z.rellena.data() + r0 * salto, r1 - r0, z, z.x0, k);
          std::copy_n(z.x0.data(), (r1 - r0) * F0, dst);
        };
        f1.franja = [&, flujo, F0](int64_t g0, int64_t g1, float* dst) {
          espectro_mel(flujo + g0 * salto - pad, g1 - g0, z, z.x0, k);
          std::copy_n(z.x0.data(), (g1 - g0) * F0, dst);
        };
      } else {
        for (Franja* fp : frs) {
          Franja& fr = *fp;
          fr.filas = [&fr, x, por_x, fila](std::size_t i, int64_t r0, int64_t r1, float* dst) {
            std::copy_n(x + fr.ventana[i] * por_x + r0 * fila, (r1 - r0) * fila, dst);
          };
          fr.franja = [&fr, x, por_x, fila](int64_t g0, int64_t g1, float* dst) {
            std::size_t i = 0;
            for (int64_t g = g0; g < g1; ++g) {
              // The first window (in order) that holds row g, if any.
              while (i < fr.ventana.size() && fr.origen[i] + fr.hi[i] < g) ++i;
              float* d = dst + (g - g0) * fila;
              if (i < fr.ventana.size() && fr.lo[i] <= fr.hi[i] && fr.origen[i] + fr.lo[i] <= g)
                std::copy_n(x + fr.ventana[i] * por_x + (g - fr.origen[i]) * fila, fila, d);
              else
                std::fill(d, d + fila, 0.0f);
            }
          };
        }
      }
      mapas_franjas(bloque, frs, lote->salidas[t], z, k);
    });
    // Every stretch computed: the rows of each class in order, then each
    // window's pooled rows from them.
    const int64_t fila_y = F * C;
    for (std::size_t f = 0; f < franjas.size(); ++f) {
      Franja& fr = franjas[f];
      std::vector<Tramo>& tramos = de_clase[f]->tramos;
      if (fr.n0 < fr.n1) tramos.push_back({fr.n0 + fr.desp, fr.n1 + fr.desp, fr.y + 2 * fila_y});
      fr.tramos = &tramos;
    }
    repartir(trabajos.size(), [&](std::size_t t, Buffers&) { promediar_franjas(de_trabajo(trabajos[t]), C); });
    for (const Franja& fr : franjas)
      for (std::size_t i = 0; i < fr.ventana.size(); ++i) {
        lo[static_cast<std::size_t>(fr.ventana[i])] = fr.lo_sig[i];
        hi[static_cast<std::size_t>(fr.ventana[i])] = fr.hi_sig[i];
      }
    // What the next call may go on from: the rows of the last chain's
    // classes from their next windows on, as one stretch of rows each.
    if (deja_algo) {
      deja.filas[bi].resize(static_cast<std::size_t>(clases));
      for (int64_t c = 0; c < clases; ++c) {
        Arrastre::Filas& a = deja.filas[bi][static_cast<std::size_t>(c)];
        const auto it = clase.find({ultima.cadena, c});
        if (it == clase.end()) continue;
        const Clase& e = it->second;
        std::size_t j = e.tramos.size();
        while (j > 0 && e.tramos[j - 1].r1 > e.siguiente && (j == e.tramos.size() || e.tramos[j - 1].r1 == e.tramos[j].r0))
          --j;
        if (j == e.tramos.size()) continue;
        a.r0 = std::max(e.tramos[j].r0, e.siguiente) - e.siguiente;
        a.r1 = e.tramos.back().r1 - e.siguiente;
        a.v.resize(tam(a.r1 - a.r0, fila_y));
        for (; j < e.tramos.size(); ++j) {
          const Tramo& tr = e.tramos[j];
          const int64_t g0 = std::max(tr.r0, e.siguiente);
          std::copy_n(tr.y + (g0 - tr.r0) * fila_y, (tr.r1 - g0) * fila_y,
                      a.v.data() + (g0 - e.siguiente - a.r0) * fila_y);
        }
      }
    }
  }
  // The rest, the windows shared out in contiguous runs.
  core::parallel_for(static_cast<std::size_t>(partes), static_cast<unsigned>(partes), [&](std::size_t parte) {
    const auto i = static_cast<int64_t>(parte);
    ultimos_bloques(segundos, terceros, enlazada, B * i / partes, B * (i + 1) / partes, L, salida.data(),
                    *(*buffers)[parte], k);
  });
  if (deja_algo) {
    deja.valido = true;
    deja.L = L;
    deja.posicion = ultima.pos0 + (B - 1 - ultima.s0);
    deja.ultima.assign(wav + (B - 1) * L, wav + B * L);
    lote->arrastre = std::move(deja);
  }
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

// Window i's rows of its output from its class's stretch, [h, t): those whose
// two convolutions read only its rows lo .. hi; the rest from maps of its end
// rows. The franja adds to the stretch the rows its windows need beyond
// `cubierto` (rows of the franja's own numbering computed before).
void Cnn10::trazar(Franja& fr, int64_t Tu, int64_t cubierto) {
  const std::size_t n = fr.origen.size();
  fr.h.assign(n, Tu);
  fr.t.assign(n, Tu);
  fr.s.assign(n, fr.T);
  int64_t a = std::numeric_limits<int64_t>::max(), b = std::numeric_limits<int64_t>::min();
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t h = fr.lo[i] + 2, t = std::min(Tu, fr.hi[i] - 1);
    if (h >= t) continue;  // nothing from the stretch: the window alone
    fr.h[i] = h;
    fr.t[i] = t;
    if (t < Tu) fr.s[i] = std::max<int64_t>(0, t - 2);
    a = std::min(a, fr.origen[i] + h);
    b = std::max(b, fr.origen[i] + t);
  }
  fr.n0 = std::max(a, cubierto);
  fr.n1 = b;
  if (fr.n0 >= fr.n1) fr.n0 = fr.n1 = 0;
}

// The franjas' maps through the block: each one's new stretch rows, and each
// window's first rows [0, h+2) and last rows [s, T). The maps of the same
// number of rows go through the block together, so each pass over the
// block's weights serves them all. Their outputs go to `salida`.
void Cnn10::mapas_franjas(int bloque, const std::vector<Franja*>& frs, std::vector<float>& salida, Buffers& z,
                          const NucleosHabla& k) const {
  if (frs.empty()) return;
  const Conv3x3& segunda = convs_[static_cast<std::size_t>(2 * bloque)];
  const int64_t T = frs[0]->T, F = frs[0]->F, cin = frs[0]->cin, C = segunda.cout_p;
  const int64_t fila = F * cin, fila_y = F * C;
  struct Mapa {
    Franja* fr;
    std::size_t i;   // the window, for an end map
    int64_t r0, r1;  // rows: of the franja's numbering, or of the window
    int que;         // 0 the stretch, 1 first rows, 2 last rows
  };
  std::vector<Mapa> mapas_y;
  for (Franja* fr : frs) {
    if (fr->T != T || fr->F != F || fr->cin != cin) throw std::logic_error("mapas_franjas: mapas distintos");
    const std::size_t n = fr->origen.size();
    if (fr->n0 < fr->n1) mapas_y.push_back({fr, 0, fr->n0 - 2, fr->n1 + 2, 0});
    fr->cab.assign(n, nullptr);
    fr->col.assign(n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
      mapas_y.push_back({fr, i, 0, std::min(T, fr->h[i] + 2), 1});
      if (fr->t[i] < T / 2 * 2) mapas_y.push_back({fr, i, fr->s[i], T, 2});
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
  float* y = espacio(salida, tam(total, fila_y));
  float* x = espacio(z.franja_x, tam(mayor, fila));
  for (const auto& [filas, js] : grupos) {
    for (std::size_t g = 0; g < js.size(); ++g) {
      const Mapa& mp = mapas_y[js[g]];
      float* dst = x + static_cast<int64_t>(g) * filas * fila;
      const float* sale = y + static_cast<int64_t>(g) * filas * fila_y;
      if (mp.que == 0) {
        mp.fr->franja(mp.r0, mp.r1, dst);
        mp.fr->y = sale;
      } else {
        mp.fr->filas(mp.i, mp.r0, mp.r1, dst);
        (mp.que == 1 ? mp.fr->cab : mp.fr->col)[mp.i] = sale;
      }
    }
    const auto G = static_cast<int64_t>(js.size());
    dos_convs(bloque, x, G, filas, F, y, z, k);
    y += G * filas * fila_y;
  }
}

// Each window's output rows from its end maps and its class's stretch, and
// their pooling (C channels).
void Cnn10::promediar_franjas(const std::vector<Franja*>& frs, int64_t C) {
  for (Franja* fp : frs) {
    Franja& fr = *fp;
    const int64_t fila_y = fr.F * C;
    const std::size_t n = fr.origen.size();
    fr.lo_sig.assign(n, 0);
    fr.hi_sig.assign(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
      const int64_t o = fr.origen[i] + fr.desp, h = fr.h[i], t = fr.t[i], s = fr.s[i];
      const float* ca = fr.cab[i];
      const float* co = fr.col[i];
      const Tramo* tr = nullptr;
      const auto fila_de = [&](int64_t r) -> const float* {
        if (r < h) return ca + r * fila_y;
        if (r >= t) return co + (r - s) * fila_y;
        const int64_t g = o + r;
        if (!tr || g < tr->r0 || g >= tr->r1) tr = &tramo_de(*fr.tramos, g);
        return tr->y + (g - tr->r0) * fila_y;
      };
      promediar(fila_de, fr.T / 2, fr.F / 2, C, fr.salida[i]);
      if (h < t) {
        fr.lo_sig[i] = (h + 1) / 2;
        fr.hi_sig[i] = (t - 2) / 2;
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
