/*
 * Separates the voice from a stereo chunk, and chooses and remembers the model and the device this
 * runs on. _sep_trozo loads the model through _modelo, scales the chunk, then takes _IA_LOCK for
 * the device choice and the run, and finally undoes the scaling on the voice. dispositivo may run
 * a self-test that compares a graphics processor with the processor. Model and device live in the
 * cache behind _MODELO, and the model object itself is shared, so moving it between devices has to
 * stay under the lock.
 */
#include "audio/separacion/modelo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/pytext.h"

namespace separacion {

std::mutex _IA_LOCK;

CacheModelos& _MODELO() {
  static CacheModelos c;
  return c;
}

int _hilos_ia() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::max(1, n == 0 ? 4 : static_cast<int>(n));
}

std::shared_ptr<ModeloSeparacion> _modelo() {
  if (auto m = _MODELO().obtener<std::shared_ptr<ModeloSeparacion>>("m")) return *m;
  const auto mo = motor();
  mo->cargar();
  std::shared_ptr<ModeloSeparacion> m;
  // Any exception from the first model leads to the second one. Nothing is cached until a model
  // has loaded and entered inference mode, so a failed call leaves the next one free to try again.
  try {
    m = mo->get_model(MODELO_VOCES);
  } catch (...) {
    m = mo->get_model(MODELO_RESERVA);
  }
  if (!m) throw std::runtime_error(std::string("no se pudo cargar el modelo ") + MODELO_RESERVA);
  m->eval();
  // The thread count affects speed alone, so a back end that refuses it does not cost the model.
  try {
    mo->set_num_threads(_hilos_ia());
  } catch (...) {
  }
  _MODELO().poner("m", m);
  return m;
}

namespace {

std::string forzado() {
  const char* v = std::getenv(VAR_DISPOSITIVO);
  std::string s = core::py_strip(v == nullptr ? "" : v);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// 3 s of stereo noise at SEP_SR, standard normal from a generator seeded with
// 0, times 0.1: the same signal for both runs of the self-test.
Mezcla senal_prueba() {
  Mezcla x;
  x.canales = 2;
  x.muestras = 3 * SEP_SR;
  x.datos.resize(static_cast<std::size_t>(x.canales * x.muestras));
  std::mt19937 gen(0);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& v : x.datos) v = normal(gen) * 0.1f;
  return x;
}

// Whether `dev` reproduces the processor's result within 1 % of its peak.
bool supera_prueba(MotorIA& mo, const std::string& dev) {
  const auto m = _modelo();
  const Mezcla x = senal_prueba();
  Aplicar o;
  // In Demucs a positive value shifts the input by a random time, which would make the two runs
  // differ for reasons other than the device.
  o.shifts = 0;
  o.split = true;
  o.progress = false;
  o.device = "cpu";
  const Fuentes ref = mo.apply_model(*m, x, o);
  Fuentes res;
  try {
    m->to(dev);
    o.device = dev;
    res = mo.apply_model(*m, x, o);
    m->to("cpu");
  } catch (...) {
    // The model must not stay on a device that failed: the processor runs
    // would otherwise find it there.
    try {
      m->to("cpu");
    } catch (...) {
    }
    throw;
  }
  if (res.datos.size() != ref.datos.size() || ref.datos.empty()) return false;
  double dif = 0.0;
  double pico = 0.0;
  for (std::size_t i = 0; i < ref.datos.size(); ++i) {
    const double r = ref.datos[i];
    const double d = std::fabs(r - static_cast<double>(res.datos[i]));
    if (!(d <= dif)) dif = d;  // NaN counts as the largest
    pico = std::max(pico, std::fabs(r));
  }
  // The small term avoids a division by zero for a silent reference. With a peak of 0.5, a
  // difference of 0.004 gives 0.008 and passes, while 0.006 gives 0.012 and fails.
  const double rel = dif / (pico + 1e-9);
  return rel < 0.01;
}

}  // namespace

std::string dispositivo() {
  if (auto d = _MODELO().obtener<std::string>("disp")) return *d;
  const auto mo = motor();
  const std::string var = mo->variable_respaldo_mps();
  // Set before the library loads so that it is in place by then; the final 0 leaves a value the
  // user has already set untouched.
  if (!var.empty()) ::setenv(var.c_str(), "1", 0);
  mo->cargar();
  const std::string f = forzado();
  std::string cand;
  if (f == "cpu" || f == "cuda" || f == "mps") {
    cand = f;
  } else if (mo->cuda_disponible()) {
    cand = "cuda";
  } else if (mo->tiene_mps() && mo->mps_disponible()) {
    cand = "mps";
  } else {
    cand = "cpu";
  }
  // Stored first, so a self-test that fails or throws leaves the processor chosen. It must be a
  // std::string: a bare literal would be cached as const char*, and obtener<std::string> would not
  // find it.
  _MODELO().poner("disp", std::string("cpu"));
  if (cand != "cpu" && f.empty()) {
    try {
      if (supera_prueba(*mo, cand)) _MODELO().poner("disp", cand);
    } catch (...) {
    }
  } else if (!f.empty()) {
    _MODELO().poner("disp", cand);
  }
  return _MODELO().obtener<std::string>("disp").value_or("cpu");
}

std::vector<float> _sep_trozo(std::span<const float> x) {
  if (x.size() % 2 != 0) throw std::invalid_argument("_sep_trozo: el trozo debe ser estéreo");
  const auto mo = motor();
  mo->cargar();
  // Loaded ahead of the lock; the self-test inside dispositivo then finds the model in the cache
  // instead of loading it with _IA_LOCK held.
  const auto m = _modelo();
  const int64_t n = static_cast<int64_t>(x.size() / 2);
  if (n == 0) return {};

  // The model sees the chunk at unit spread around zero; the voice is put
  // back on the chunk's own scale afterwards.
  double suma = 0.0;
  // Mean and spread are taken from the average of left and right, and both channels are scaled by
  // the same pair, which preserves the stereo balance.
  for (int64_t i = 0; i < n; ++i) suma += (static_cast<double>(x[2 * i]) + x[2 * i + 1]) * 0.5;
  const double mu_d = suma / static_cast<double>(n);
  double var = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double d = (static_cast<double>(x[2 * i]) + x[2 * i + 1]) * 0.5 - mu_d;
    var += d * d;
  }
  // One frame has no spread (the N - 1 divisor would give NaN): it counts as
  // silence, like a chunk of digital silence.
  const double sd_d = (n > 1 ? std::sqrt(var / static_cast<double>(n - 1)) : 0.0) + 1e-8;
  const float mu = static_cast<float>(mu_d);
  const float sd = static_cast<float>(sd_d);

  Mezcla mezcla;
  mezcla.canales = 2;
  mezcla.muestras = n;
  mezcla.datos.resize(static_cast<std::size_t>(2 * n));
  // From interleaved to one channel after the other: L0 R0 L1 R1 becomes L0 L1 R0 R1.
  for (int64_t i = 0; i < n; ++i) {
    mezcla.datos[static_cast<std::size_t>(i)] = (x[2 * i] - mu) / sd;
    mezcla.datos[static_cast<std::size_t>(n + i)] = (x[2 * i + 1] - mu) / sd;
  }

  Fuentes out;
  {
    std::lock_guard<std::mutex> g(_IA_LOCK);
    const std::string dev = dispositivo();
    Aplicar o;
    o.shifts = 1;
    o.overlap = 0.25;
    o.split = true;
    o.progress = false;
    try {
      if (dev != "cpu") m->to(dev);
      o.device = dev;
      out = mo->apply_model(*m, mezcla, o);
    } catch (...) {
      if (dev == "cpu") throw;
      // Recorded before the retry, so later chunks go straight to the processor even if this
      // second run throws. The model may still sit on the failed device and has to be moved back
      // first.
      _MODELO().poner("disp", std::string("cpu"));
      m->to("cpu");
      o.device = "cpu";
      out = mo->apply_model(*m, mezcla, o);
    }
  }

  const auto nombres = m->sources();
  const auto it = std::find(nombres.begin(), nombres.end(), "vocals");
  if (it == nombres.end()) throw std::runtime_error("el modelo no da la fuente \"vocals\"");
  const int iv = static_cast<int>(it - nombres.begin());
  // Checked before fila computes raw pointers: 4 sources of 100 frames must hold 800 values, and
  // source 3 then starts at 600 for the left channel and 700 for the right.
  if (out.canales != 2 || out.muestras != n || iv >= out.fuentes ||
      out.datos.size() != static_cast<std::size_t>(out.fuentes) * 2 * static_cast<std::size_t>(n))
    throw std::runtime_error("el modelo de separación ha dado un resultado de forma inesperada");
  const float* l = out.fila(iv, 0);
  const float* r = out.fila(iv, 1);
  std::vector<float> voz(static_cast<std::size_t>(2 * n));
  for (int64_t i = 0; i < n; ++i) {
    voz[static_cast<std::size_t>(2 * i)] = l[i] * sd + mu;
    voz[static_cast<std::size_t>(2 * i + 1)] = r[i] * sd + mu;
  }
  return voz;
}

}  // namespace separacion
