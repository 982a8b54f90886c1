#pragma once
// A deterministic AI back end for tests: its models give the voice as 0.5 x the mix they are handed.
//
// Install it with `MotorFalso::instalar()` (returns the object to script and
// inspect) and restore this build's back end with `separacion::usar_motor(nullptr)`
// (the fixture `ConMotorFalso` does both). Every knob and record is guarded,
// so the rating worker's thread may use it beside the test's thread.
#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/separacion/modelo.h"
#include "audio/separacion/motor_ia.h"

namespace separacion_test {

// Whether some thread holds _IA_LOCK (asked from another thread, where
// try_lock is well defined).
inline bool ia_lock_tomado() {
  return std::async(std::launch::async, [] {
           if (!separacion::_IA_LOCK.try_lock()) return true;
           separacion::_IA_LOCK.unlock();
           return false;
         }).get();
}

// A fake's knobs and records, each read and written under the fake's one lock.
class Cerrojado {
 protected:
  template <class T>
  T leer(const T& v) const {
    std::lock_guard<std::mutex> g(m_);
    return v;
  }
  template <class T>
  void poner(T& v, T x) {
    std::lock_guard<std::mutex> g(m_);
    v = std::move(x);
  }

  mutable std::mutex m_;
};

class MotorFalso : public separacion::MotorIA, protected Cerrojado {
 public:
  // One apply_model call as the back end saw it.
  struct Llamada {
    separacion::Aplicar opciones;
    int canales = 0;
    int64_t muestras = 0;
    bool con_lock = false;
  };

  class Modelo : public separacion::ModeloSeparacion {
   public:
    Modelo(MotorFalso* motor, std::string id) : motor_(motor), id_(std::move(id)) {}
    std::vector<std::string> sources() const override { return {"drums", "bass", "other", "vocals"}; }
    void eval() override {
      std::lock_guard<std::mutex> g(motor_->m_);
      eval_ = true;
    }
    void to(const std::string& device) override {
      std::lock_guard<std::mutex> g(motor_->m_);
      if (motor_->no_mueve_.count(device) > 0) throw std::runtime_error("no cabe en " + device);
      lugar_ = device;
      motor_->movimientos_.push_back(device);
    }
    std::string lugar() const {
      std::lock_guard<std::mutex> g(motor_->m_);
      return lugar_;
    }
    bool en_eval() const {
      std::lock_guard<std::mutex> g(motor_->m_);
      return eval_;
    }
    const std::string& id() const { return id_; }

   private:
    MotorFalso* motor_;
    std::string id_;
    std::string lugar_ = "cpu";
    bool eval_ = false;
  };

  static std::shared_ptr<MotorFalso> instalar() {
    auto m = std::make_shared<MotorFalso>();
    separacion::usar_motor(m);
    return m;
  }

  // Knobs.
  void falla_carga(bool v) { poner(falla_carga_, v); }
  void falla_modelo(const std::string& id) {
    std::lock_guard<std::mutex> g(m_);
    falla_id_.insert(id);
  }
  void con_cuda(bool v) { poner(cuda_, v); }
  void con_mps(bool tiene, bool disponible) {
    std::lock_guard<std::mutex> g(m_);
    tiene_mps_ = tiene;
    mps_ = disponible;
  }
  // apply_model on this device throws.
  void falla_en(const std::string& device) {
    std::lock_guard<std::mutex> g(m_);
    falla_en_.insert(device);
  }
  // Moving a model to this device throws.
  void no_mueve_a(const std::string& device) {
    std::lock_guard<std::mutex> g(m_);
    no_mueve_.insert(device);
  }
  // Results computed on this device are multiplied by `factor` (a graphics
  // processor that computes wrongly).
  void desvia_en(const std::string& device, float factor) {
    std::lock_guard<std::mutex> g(m_);
    desvio_dev_ = device;
    desvio_ = factor;
  }
  void falla_hilos(bool v) { poner(falla_hilos_, v); }

  // Records.
  int cargas() const { return leer(cargas_); }
  std::vector<std::string> pedidos() const { return leer(pedidos_); }
  std::vector<Llamada> llamadas() const { return leer(llamadas_); }
  std::vector<std::string> movimientos() const { return leer(movimientos_); }
  std::vector<int> hilos() const { return leer(hilos_); }
  bool modelo_pedido_con_lock() const { return leer(pedido_con_lock_); }
  std::shared_ptr<Modelo> ultimo_modelo() const { return leer(ultimo_); }

  // The back end.
  void cargar() override {
    std::lock_guard<std::mutex> g(m_);
    ++cargas_;
    if (falla_carga_) throw std::runtime_error("no carga la biblioteca de prueba");
  }
  std::shared_ptr<separacion::ModeloSeparacion> get_model(const std::string& id) override {
    const bool lock = ia_lock_tomado();
    std::lock_guard<std::mutex> g(m_);
    pedido_con_lock_ = pedido_con_lock_ || lock;
    pedidos_.push_back(id);
    if (falla_id_.count(id) > 0) throw std::runtime_error("modelo desconocido: " + id);
    ultimo_ = std::make_shared<Modelo>(this, id);
    return ultimo_;
  }
  separacion::Fuentes apply_model(separacion::ModeloSeparacion& modelo, const separacion::Mezcla& x,
                                  const separacion::Aplicar& o) override {
    const bool lock = ia_lock_tomado();
    std::lock_guard<std::mutex> g(m_);
    llamadas_.push_back({o, x.canales, x.muestras, lock});
    if (falla_en_.count(o.device) > 0) throw std::runtime_error("fallo en " + o.device);
    (void)modelo;
    separacion::Fuentes f;
    f.fuentes = 4;
    f.canales = x.canales;
    f.muestras = x.muestras;
    const std::size_t k = x.datos.size();
    f.datos.assign(4 * k, 0.0f);
    const float factor = o.device == desvio_dev_ ? desvio_ : 1.0f;
    for (std::size_t i = 0; i < k; ++i) {
      f.datos[2 * k + i] = 0.5f * x.datos[i] * factor;  // "other"
      f.datos[3 * k + i] = 0.5f * x.datos[i] * factor;  // "vocals"
    }
    return f;
  }
  bool cuda_disponible() override { return leer(cuda_); }
  bool tiene_mps() override { return leer(tiene_mps_); }
  bool mps_disponible() override { return leer(mps_); }
  void set_num_threads(int n) override {
    std::lock_guard<std::mutex> g(m_);
    hilos_.push_back(n);
    if (falla_hilos_) throw std::runtime_error("hilos");
  }

 private:
  bool falla_carga_ = false;
  std::set<std::string> falla_id_;
  bool cuda_ = false;
  bool tiene_mps_ = false;
  bool mps_ = false;
  std::set<std::string> falla_en_;
  std::set<std::string> no_mueve_;
  std::string desvio_dev_;
  float desvio_ = 1.0f;
  bool falla_hilos_ = false;
  int cargas_ = 0;
  std::vector<std::string> pedidos_;
  std::vector<Llamada> llamadas_;
  std::vector<std::string> movimientos_;
  std::vector<int> hilos_;
  bool pedido_con_lock_ = false;
  std::shared_ptr<Modelo> ultimo_;
};

// A test fixture with the fake back end installed and the device variable
// unset; the build's back end (and an empty model cache) afterwards.
class ConMotorFalso : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(separacion::VAR_DISPOSITIVO);
    motor_ = MotorFalso::instalar();
  }
  void TearDown() override {
    separacion::usar_motor(nullptr);
    ::unsetenv(separacion::VAR_DISPOSITIVO);
  }
  std::shared_ptr<MotorFalso> motor_;
};

}  // namespace separacion_test
