#include "audio/separacion/cnn10.h"

#include <algorithm>
#include <cmath>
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

// Windows that go through blocks 3 and 4 together: their small maps give few
// tiles each, and a group shares each pass over those blocks' large weights.
constexpr int64_t kGrupo = 8;

// Room for n floats in v, which only ever grows: the layers of a window need
// different sizes, and shrinking and growing again would clear it each time.
float* espacio(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

}  // namespace

// Work arrays of one thread, kept across the windows it computes (and across
// calls, in a Reserva).
struct Cnn10::Buffers {
  std::vector<float> rellena, esp, pot, x0, a, b, grupo, resumen, oculta, logits;
  TrabajoConv conv;
};

Cnn10::Reserva::Reserva() = default;
Cnn10::Reserva::~Reserva() = default;

std::vector<float> Cnn10::operator()(const float* wav, int64_t B, int64_t L, unsigned hilos, Reserva* reserva) const {
  const int64_t pad = d_.n_fft / 2;
  if (B < 0 || L <= pad) throw std::invalid_argument("Cnn10: ventanas demasiado cortas");
  std::vector<float> salida(static_cast<std::size_t>(B * d_.clases));
  if (B == 0) return salida;
  if (hilos == 0) hilos = core::default_workers();
  const NucleosHabla& k = nucleos_habla();
  const auto partes = std::min<int64_t>(B, hilos);
  std::unique_lock<std::mutex> en_uso;
  std::vector<std::unique_ptr<Buffers>> propios;
  std::vector<std::unique_ptr<Buffers>>* buffers = &propios;
  if (reserva) {
    en_uso = std::unique_lock<std::mutex>(reserva->m_, std::try_to_lock);
    if (en_uso.owns_lock()) buffers = &reserva->buffers_;
  }
  while (buffers->size() < static_cast<std::size_t>(partes)) buffers->push_back(std::make_unique<Buffers>());
  core::parallel_for(static_cast<std::size_t>(partes), static_cast<unsigned>(partes), [&](std::size_t parte) {
    const int64_t i = static_cast<int64_t>(parte);
    tramo(wav, B * i / partes, B * (i + 1) / partes, L, salida.data(), *(*buffers)[parte], k);
  });
  return salida;
}

void Cnn10::frente(const float* wav, int64_t L, Buffers& z, const NucleosHabla& k) const {
  const int64_t bins = d_.bins();
  _reflejar(wav, L, d_.n_fft / 2, z.rellena);
  const int64_t T = (static_cast<int64_t>(z.rellena.size()) - d_.n_fft) / d_.salto + 1;
  if (!ventana_.empty())
    _potencia_fft(z.rellena.data(), T, d_.n_fft, d_.salto, ventana_, z.esp, z.pot);
  else
    _potencia_nucleos(z.rellena.data(), T, d_.n_fft, d_.salto, nucleos_, bins, z.esp, z.pot, k);
  _mel(z.pot, T, bins, melW_, z.esp, z.x0, k);
  _log_db(z.x0);
  _bn_bandas(z.x0, T, bn0_);
}

// Windows b0 .. b1-1: each window alone through the front end and blocks 1
// and 2, then groups of them through blocks 3 and 4 and the head.
void Cnn10::tramo(const float* wav, int64_t b0, int64_t b1, int64_t L, float* salida, Buffers& z,
                  const NucleosHabla& k) const {
  std::array<int64_t, 5> T{}, F{};
  T[0] = (L + 2 * (d_.n_fft / 2) - d_.n_fft) / d_.salto + 1;
  F[0] = d_.mels;
  for (std::size_t b = 1; b < 5; ++b) T[b] = T[b - 1] / 2, F[b] = F[b - 1] / 2;
  auto canales = [&](std::size_t conv) { return convs_[conv].cout_p; };
  auto tam = [](int64_t a, int64_t b, int64_t c, int64_t d = 1) {
    return static_cast<std::size_t>(a) * static_cast<std::size_t>(b) * static_cast<std::size_t>(c) *
           static_cast<std::size_t>(d);
  };
  const int64_t por_ventana = T[2] * F[2] * canales(2);
  const int64_t grupo = std::min(kGrupo, b1 - b0);
  espacio(z.grupo, tam(grupo, por_ventana, 1));
  const int64_t c4 = canales(6);
  for (int64_t w0 = b0; w0 < b1; w0 += grupo) {
    const int64_t G = std::min(grupo, b1 - w0);
    for (int64_t g = 0; g < G; ++g) {
      frente(wav + (w0 + g) * L, L, z, k);
      float* a = espacio(z.a, tam(T[0], F[0], entrada_.cout_p));
      _conv3x3_relu_1canal(z.x0.data(), T[0], F[0], entrada_, a, k);
      float* b = espacio(z.b, tam(T[1], F[1], canales(0)));
      _conv3x3_relu(a, 1, T[0], F[0], convs_[0], true, b, z.conv, k);
      a = espacio(z.a, tam(T[1], F[1], canales(1)));
      _conv3x3_relu(b, 1, T[1], F[1], convs_[1], false, a, z.conv, k);
      _conv3x3_relu(a, 1, T[1], F[1], convs_[2], true, z.grupo.data() + g * por_ventana, z.conv, k);
    }
    float* a = espacio(z.a, tam(G, T[2], F[2], canales(3)));
    _conv3x3_relu(z.grupo.data(), G, T[2], F[2], convs_[3], false, a, z.conv, k);
    float* b = espacio(z.b, tam(G, T[3], F[3], canales(4)));
    _conv3x3_relu(a, G, T[2], F[2], convs_[4], true, b, z.conv, k);
    a = espacio(z.a, tam(G, T[3], F[3], canales(5)));
    _conv3x3_relu(b, G, T[3], F[3], convs_[5], false, a, z.conv, k);
    b = espacio(z.b, tam(G, T[4], F[4], c4));
    _conv3x3_relu(a, G, T[3], F[3], convs_[6], true, b, z.conv, k);

    z.resumen.resize(tam(G, c4, 1));
    for (int64_t g = 0; g < G; ++g)
      _resumen(b + g * T[4] * F[4] * c4, T[4], F[4], c4, z.resumen.data() + g * c4);
    const int64_t h = fc1_.W.Np, s = fc2_.W.Np;
    z.oculta.resize(tam(G, h, 1));
    _lineal(z.resumen.data(), G, c4, fc1_, z.oculta.data(), h, true, k);
    z.logits.resize(tam(G, s, 1));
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
