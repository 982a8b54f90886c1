#pragma once
// A file cut short while a job reads it: at the WAV reader's seam before a
// block, another thread truncates the file and is joined before the read
// goes on, as a user's editor or a failing disk would leave it.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "audio/mejoras/vistas.h"

namespace kh_test {

class AcortarAlLeer {
 public:
  // The `bloque`-th block (from 1) read from a path that ends in `final`
  // finds the file cut to `bytes`.
  AcortarAlLeer(std::string final, int bloque, off_t bytes = 1000) : e_(std::make_shared<Estado>()) {
    mejoras::set_entre_bloques_for_tests([e = e_, final = std::move(final), bloque, bytes](const std::string& ruta) {
      if (ruta.size() < final.size() || ruta.compare(ruta.size() - final.size(), final.size(), final) != 0) return;
      if (e->bloques.fetch_add(1) + 1 != bloque) return;
      std::thread([&] { e->cortado = ::truncate(ruta.c_str(), bytes) == 0; }).join();
    });
  }
  ~AcortarAlLeer() { mejoras::set_entre_bloques_for_tests(nullptr); }
  AcortarAlLeer(const AcortarAlLeer&) = delete;
  AcortarAlLeer& operator=(const AcortarAlLeer&) = delete;

  bool cortado() const { return e_->cortado; }

 private:
  struct Estado {
    std::atomic<int> bloques{0};
    std::atomic<bool> cortado{false};
  };
  std::shared_ptr<Estado> e_;
};

}  // namespace kh_test
