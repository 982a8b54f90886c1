#pragma once
// A deterministic beat-tracking package for tests: its model answers the beats
// and downbeats it was given, and records what it was built with and handed.
//
// Install it with `RitmoFalso::instalar()` and restore this build's package
// with `separacion::usar_paquete_ritmo(nullptr)`. The device choice asks the
// AI back end, so install MotorFalso as well.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/separacion/motor_falso.h"
#include "audio/separacion/paquete_ritmo.h"

namespace separacion_test {

class RitmoFalso : public separacion::PaqueteRitmo, protected Cerrojado {
 public:
  struct Construccion {
    std::string checkpoint;
    std::string device;
    bool dbn = true;
    bool con_lock = false;
  };
  struct Llamada {
    std::vector<float> x;
    int sr = 0;
    bool con_lock = false;
    std::string device;
  };

  static std::shared_ptr<RitmoFalso> instalar() {
    auto p = std::make_shared<RitmoFalso>();
    separacion::usar_paquete_ritmo(p);
    return p;
  }

  // Knobs.
  void responde(separacion::Ritmo r) { poner(respuesta_, std::move(r)); }
  void falla_carga(bool v) { poner(falla_carga_, v); }
  // Building the model on this device throws.
  void no_construye_en(const std::string& device) {
    std::lock_guard<std::mutex> g(m_);
    no_construye_.insert(device);
  }
  void falla_llamada(bool v) { poner(falla_llamada_, v); }
  // Runs during the next calls of the model (on the tracking thread).
  void durante_llamada(std::function<void()> f) { poner(durante_, std::move(f)); }

  // Records.
  int cargas() const { return leer(cargas_); }
  std::vector<Construccion> construcciones() const { return leer(construcciones_); }
  std::vector<Llamada> llamadas() const { return leer(llamadas_); }

  void cargar() override {
    std::lock_guard<std::mutex> g(m_);
    ++cargas_;
    if (falla_carga_) throw std::runtime_error("no carga el paquete de ritmo de prueba");
  }

  std::shared_ptr<separacion::ModeloRitmo> Audio2Beats(const std::string& checkpoint_path, const std::string& device,
                                                       bool dbn) override {
    const bool lock = ia_lock_tomado();
    std::lock_guard<std::mutex> g(m_);
    construcciones_.push_back({checkpoint_path, device, dbn, lock});
    if (no_construye_.count(device) > 0) throw std::runtime_error("el modelo de ritmo no cabe en " + device);
    return std::make_shared<Modelo>(this, device);
  }

 private:
  class Modelo : public separacion::ModeloRitmo {
   public:
    Modelo(RitmoFalso* p, std::string device) : p_(p), device_(std::move(device)) {}
    separacion::Ritmo operator()(std::span<const float> x, int sr) override {
      const bool lock = ia_lock_tomado();
      std::function<void()> durante;
      {
        std::lock_guard<std::mutex> g(p_->m_);
        p_->llamadas_.push_back({std::vector<float>(x.begin(), x.end()), sr, lock, device_});
        durante = p_->durante_;
      }
      if (durante) durante();
      std::lock_guard<std::mutex> g(p_->m_);
      if (p_->falla_llamada_) throw std::runtime_error("el modelo de ritmo ha fallado");
      return p_->respuesta_;
    }

   private:
    RitmoFalso* p_;
    std::string device_;
  };

  separacion::Ritmo respuesta_;
  bool falla_carga_ = false;
  std::set<std::string> no_construye_;
  bool falla_llamada_ = false;
  std::function<void()> durante_;
  int cargas_ = 0;
  std::vector<Construccion> construcciones_;
  std::vector<Llamada> llamadas_;
};

}  // namespace separacion_test
