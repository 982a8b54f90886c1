/*
 * Turns a voice stem into a gain curve that is high where the classifier hears speech and low
 * elsewhere. mascara_habla averages the channels to mono through a range reader, and _probs_paso
 * uses it to cut one two-second window per step, bring it to the network's rate and score the
 * windows in batches. decidir_habla makes on/off steps from the two score series, which
 * mascara_habla then spreads over gain points and smooths. _ganancia_muestras reads the finished
 * curve back for a range of frames. The functions keep no state of their own between calls; the
 * shared network comes from _modelo_habla.
 */
#include "audio/separacion/habla.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/numeric.h"

namespace separacion {

namespace {

// Linear interpolation of samples x (at positions 0, 1, 2, ...) at position p;
// past the last sample its value.
inline double interpolar(const float* x, std::size_t n, double p) {
  // Must come first: n is unsigned, so n - 1 would wrap around to a huge number for an empty
  // curve.
  if (n == 0) return 0.0;
  // Also keeps x[j + 1] below in range, since j is at most n - 2 from here on.
  if (p >= static_cast<double>(n - 1)) return x[n - 1];
  if (p <= 0.0) return x[0];
  const auto j = static_cast<std::size_t>(p);
  if (p == static_cast<double>(j)) return x[j];
  const double pendiente = static_cast<double>(x[j + 1]) - static_cast<double>(x[j]);
  return pendiente * (p - static_cast<double>(j)) + static_cast<double>(x[j]);
}

void comprobar_sr(int sr) {
  if (sr <= 0) throw std::invalid_argument("frecuencia de muestreo no válida");
}

std::string texto_progreso(int64_t t, int64_t T) {
  const auto pct = static_cast<int64_t>(100.0 * static_cast<double>(t) / static_cast<double>(T));
  return "Dejando en las voces sólo el habla… " + std::to_string(pct) + " %";
}

}  // namespace

std::vector<float> _a_ventana_habla(std::vector<float> x, int sr) {
  comprobar_sr(sr);
  if (sr == HABLA_SR) {
    // At the network's own rate the window is only cut or padded with zeros to the fixed length.
    x.resize(static_cast<std::size_t>(HABLA_VENTANA), 0.0f);
    return x;
  }
  // Position k * sr / HABLA_SR as a whole sample and an exact remainder: the
  // fraction depends only on the remainder, so two windows whose starts lie a
  // whole number of output samples apart get the very same values where they
  // overlap (which lets the classifier share their work).
  std::vector<float> out(static_cast<std::size_t>(HABLA_VENTANA));
  const auto n = static_cast<int64_t>(x.size());
  for (int64_t k = 0; k < HABLA_VENTANA; ++k) {
    // With sr at 1.5 times HABLA_SR, k = 1 gives j = 1 and r = HABLA_SR / 2, so the output lies
    // halfway between samples 1 and 2. At twice the rate r is 0 throughout and every second sample
    // is taken.
    const int64_t j = k * sr / HABLA_SR, r = k * sr % HABLA_SR;
    float v = 0.0f;  // an empty window stays silent
    // Past the end the last sample is held; this test also guarantees that j + 1 exists in the
    // interpolating branch.
    if (n > 0 && j >= n - 1) {
      v = x[static_cast<std::size_t>(n - 1)];
    } else if (n > 0 && r == 0) {
      v = x[static_cast<std::size_t>(j)];
    } else if (n > 0) {
      const double a = x[static_cast<std::size_t>(j)], b = x[static_cast<std::size_t>(j + 1)];
      v = static_cast<float>((b - a) * (static_cast<double>(r) / HABLA_SR) + a);
    }
    out[static_cast<std::size_t>(k)] = v;
  }
  return out;
}

// Needs n >= 1, because the first class is read before the loop starts.
double _maximo_clases(const float* fila, const int* clases, std::size_t n) {
  double m = fila[clases[0]];
  for (std::size_t i = 1; i < n; ++i) m = std::max(m, static_cast<double>(fila[clases[i]]));
  return m;
}

PasosHabla _probs_paso(const LectorMono& leer, int64_t n, int sr, double paso, const core::CancelToken* cancel,
                       const mejoras::Progreso& progreso) {
  const Clasificador red = clasificador_de(_modelo_habla());
  return _probs_paso(red, leer, n, sr, paso, cancel, progreso);
}

PasosHabla _probs_paso(const Clasificador& red, const LectorMono& leer, int64_t n, int sr, double paso,
                       const core::CancelToken* cancel, const mejoras::Progreso& progreso) {
  comprobar_sr(sr);
  // Written as a negated comparison so that a NaN step is rejected too.
  if (n < 0 || !(paso > 0.0)) throw std::invalid_argument("_probs_paso: argumentos no válidos");
  // A partial last step counts as a whole one: 10.1 s at 0.25 s per step is 40.4, so 41 steps. An
  // empty stem still gets one step, scored on a window of zeros.
  const auto T = std::max<int64_t>(
      1, static_cast<int64_t>(std::ceil(static_cast<double>(n) / static_cast<double>(sr) / paso)));
  const int64_t largo = 2 * static_cast<int64_t>(sr);
  PasosHabla out;
  out.H.reserve(static_cast<std::size_t>(T));
  out.C.reserve(static_cast<std::size_t>(T));
  std::vector<float> lote;
  lote.reserve(static_cast<std::size_t>(HABLA_LOTE * HABLA_VENTANA));
  int64_t pendientes = 0;

  // Scores the windows gathered in lote and appends one value per window to H and C. Windows go in
  // and rows come out in step order, so entry t of both series belongs to step t.
  auto correr = [&] {
    const std::vector<float> p = red(lote.data(), pendientes);
    // Checked before the rows are addressed by pointer; a short result would otherwise be read
    // past its end.
    if (p.size() != static_cast<std::size_t>(pendientes * HABLA_SALIDAS))
      throw std::runtime_error("el clasificador de habla dio un número de salidas inesperado");
    for (int64_t w = 0; w < pendientes; ++w) {
      const float* fila = p.data() + w * HABLA_SALIDAS;
      out.H.push_back(_maximo_clases(fila, HABLA_CLASES.data(), HABLA_CLASES.size()));
      out.C.push_back(_maximo_clases(fila, CANTO_CLASES.data(), CANTO_CLASES.size()));
    }
    lote.clear();
    pendientes = 0;
  };

  for (int64_t t = 0; t < T; ++t) {
    mejoras::_chk(cancel);
    // For step 0 at 0.25 s and 44100 Hz the centre is 0.125 s, so a = -38587 and b = 49613: the
    // window opens with 38587 zeros before the first real frame.
    const double c = (static_cast<double>(t) + 0.5) * paso;
    // Truncated toward zero, so the first windows start before the stem.
    const auto a = static_cast<int64_t>((c - 1.0) * static_cast<double>(sr));
    const int64_t b = a + largo;
    std::vector<float> ventana(static_cast<std::size_t>(largo), 0.0f);
    const int64_t lo = std::max<int64_t>(0, a);
    const int64_t hi = std::min<int64_t>(n, b);
    // The reader is called for non-empty ranges inside 0..n only, as LectorMono requires; a window
    // wholly outside the stem stays zero.
    if (hi > lo) {
      const std::vector<float> x = leer(lo, hi);
      // A reader that returns fewer samples than asked leaves zeros in the rest of the window, and
      // extra samples are ignored.
      const auto m = std::min<std::size_t>(x.size(), static_cast<std::size_t>(hi - lo));
      std::copy_n(x.begin(), m, ventana.begin() + (lo - a));
    }
    const std::vector<float> w = _a_ventana_habla(std::move(ventana), sr);
    lote.insert(lote.end(), w.begin(), w.begin() + HABLA_VENTANA);
    ++pendientes;
    if (pendientes == HABLA_LOTE) {
      correr();
      // Uses the index of the step just scored, not the count: with 40 steps, a batch ending at t
      // = 31 reports 0.775 and the text 77 %.
      if (progreso) progreso(static_cast<double>(t) / static_cast<double>(T), texto_progreso(t, T));
    }
  }
  // The remaining windows form a smaller batch, which reports no progress.
  if (pendientes > 0) correr();
  return out;
}

std::vector<bool> decidir_habla(const std::vector<double>& H, const std::vector<double>& C, double paso) {
  if (H.size() != C.size()) throw std::invalid_argument("decidir_habla: H y C de largos distintos");
  if (!(paso > 0.0)) throw std::invalid_argument("decidir_habla: paso no válido");
  const std::size_t T = H.size();
  std::vector<double> sc(T);
  std::vector<bool> on(T);
  for (std::size_t i = 0; i < T; ++i) {
    // Singing counts against speech, so a step with a high speech score can still be off when its
    // singing score is high as well.
    sc[i] = H[i] - HABLA_PESO_CANTO * C[i];
    on[i] = sc[i] >= HABLA_UMBRAL;
  }
  // The shortest run that stays on length alone, in steps; never below 1, however long a step is.
  const auto k = static_cast<std::size_t>(std::max(1.0, core::round_half_even(HABLA_MIN_S / paso)));
  for (std::size_t i = 0; i < T;) {
    if (!on[i]) {
      ++i;
      continue;
    }
    // Steps i to j - 1 form one unbroken run, and pico is its best score. A run is dropped only
    // when it is both shorter than k and below HABLA_FUERTE at its peak, so a brief but clear
    // utterance survives.
    std::size_t j = i;
    double pico = sc[i];
    while (j < T && on[j]) pico = std::max(pico, sc[j++]);
    if (j - i < k && pico < HABLA_FUERTE)
      for (std::size_t q = i; q < j; ++q) on[q] = false;
    i = j;
  }
  const auto h = static_cast<int64_t>(core::round_half_even(HABLA_HUECO_S / paso));
  int64_t anterior = -1;
  // Gaps are measured between the runs that survived the removal, so a dropped run cannot serve as
  // a stepping stone between two others.
  const std::vector<bool> tras_quitar = on;
  for (std::size_t i = 0; i < T; ++i) {
    if (!tras_quitar[i]) continue;
    const auto b = static_cast<int64_t>(i);
    // With h = 2, on-steps 3 and 6 have two off-steps between them and are joined, while 3 and 7
    // stay apart. Silence before the first run or after the last is never filled, as a gap needs a
    // run on both sides.
    if (anterior >= 0 && b - anterior > 1 && b - anterior <= h + 1)
      for (int64_t q = anterior; q < b; ++q) on[static_cast<std::size_t>(q)] = true;
    anterior = b;
  }
  return on;
}

std::vector<float> mascara_habla(const audio_tools::FrameSource& V, int64_t n, int sr, const core::CancelToken* cancel,
                                 const mejoras::Progreso& progreso) {
  const Clasificador red = clasificador_de(_modelo_habla());
  return mascara_habla(red, V, n, sr, cancel, progreso);
}

std::vector<float> mascara_habla(const Clasificador& red, const audio_tools::FrameSource& V, int64_t n, int sr,
                                 const core::CancelToken* cancel, const mejoras::Progreso& progreso) {
  comprobar_sr(sr);
  const int ch = V.channels();
  // Holds V by reference, so it must not outlive this call. Frames arrive interleaved and are
  // averaged, which keeps the level independent of the channel count.
  const LectorMono leer = [&V, ch](int64_t a, int64_t b) {
    const auto m = static_cast<std::size_t>(b - a);
    std::vector<float> mono(m);
    if (ch == 1) {
      V.read(static_cast<std::size_t>(a), m, mono.data());
      return mono;
    }
    std::vector<float> filas(m * static_cast<std::size_t>(ch));
    V.read(static_cast<std::size_t>(a), m, filas.data());
    for (std::size_t i = 0; i < m; ++i) {
      float s = 0.0f;
      for (int c = 0; c < ch; ++c) s += filas[i * static_cast<std::size_t>(ch) + static_cast<std::size_t>(c)];
      mono[i] = s / static_cast<float>(ch);
    }
    return mono;
  };
  const PasosHabla p = _probs_paso(red, leer, n, sr, HABLA_PASO, cancel, progreso);
  const std::vector<bool> on = decidir_habla(p.H, p.C);
  const auto T = static_cast<int64_t>(on.size());

  // The extra point closes the last interval: 10 s at 100 points per second gives 1001 points, so
  // the final frame still has a point on each side.
  const auto nf = static_cast<int64_t>(std::ceil(static_cast<double>(n) / static_cast<double>(sr) * GAN_HZ)) + 1;
  // Steps of HABLA_PASO hold this many gain points (25).
  const auto por_paso = static_cast<int64_t>(core::round_half_even(HABLA_PASO * GAN_HZ));
  const int64_t r = std::max<int64_t>(1, static_cast<int64_t>(HABLA_RAMPA_S * GAN_HZ));
  std::vector<double> ext(static_cast<std::size_t>(nf + 2 * r));
  for (int64_t i = 0; i < nf; ++i) {
    // In that 10 s example there are 40 steps, and point 1000 would fall in step 40; the clamp
    // gives it step 39.
    const int64_t paso = std::min(i / por_paso, T - 1);
    ext[static_cast<std::size_t>(i + r)] = on[static_cast<std::size_t>(paso)] ? 1.0 : 0.0;
  }
  // The end values are repeated r times on both sides, so that the smoothing does not pull the
  // curve towards 0 at the edges.
  for (int64_t i = 0; i < r; ++i) {
    ext[static_cast<std::size_t>(i)] = ext[static_cast<std::size_t>(r)];
    ext[static_cast<std::size_t>(nf + r + i)] = ext[static_cast<std::size_t>(nf + r - 1)];
  }
  const double pi = std::acos(-1.0);
  std::vector<double> w(static_cast<std::size_t>(2 * r + 1));
  double suma = 0.0;
  for (int64_t j = 0; j <= 2 * r; ++j) {
    // Raised-cosine weights, 0 at both ends and largest at j = r. For r = 2 they become 0, 0.25,
    // 0.5, 0.25, 0 after scaling, so an off-to-on change runs 0, 0.25, 0.75, 1.
    w[static_cast<std::size_t>(j)] = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(j) / static_cast<double>(2 * r));
    suma += w[static_cast<std::size_t>(j)];
  }
  for (double& v : w) v /= suma;
  std::vector<float> g(static_cast<std::size_t>(nf));
  for (int64_t i = 0; i < nf; ++i) {
    double acc = 0.0;
    for (int64_t j = 0; j <= 2 * r; ++j) acc += ext[static_cast<std::size_t>(i + j)] * w[static_cast<std::size_t>(j)];
    // Rounding in the sum can leave a value slightly outside 0..1.
    g[static_cast<std::size_t>(i)] = static_cast<float>(std::clamp(acc, 0.0, 1.0));
  }
  return g;
}

std::vector<float> _ganancia_muestras(const std::vector<float>& g, int64_t s, int64_t e, int sr) {
  comprobar_sr(sr);
  if (e <= s) return {};
  if (g.empty()) throw std::invalid_argument("_ganancia_muestras: curva vacía");
  const double factor = static_cast<double>(GAN_HZ) / static_cast<double>(sr);
  std::vector<float> out(static_cast<std::size_t>(e - s));
  // Each position comes from the absolute frame number rather than a running sum, so blocks cut at
  // any boundary get the same gains as one long call. At 44100 Hz, frame 22050 lies at about point
  // 50.
  for (int64_t i = s; i < e; ++i)
    out[static_cast<std::size_t>(i - s)] =
        static_cast<float>(interpolar(g.data(), g.size(), static_cast<double>(i) * factor));
  return out;
}

}  // namespace separacion
