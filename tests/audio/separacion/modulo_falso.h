#pragma once
// An installed AI module whose "interpreter" is a shell script of the test's
// own, in a private data folder. The script gets the helper's command line
// ("-u", "-c", program, code folder, HelperArgs), so "$5" is the HelperArgs
// text; it speaks the helper's line protocol with printf.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/paths.h"
#include "update/modulo_ia.h"

namespace separacion_test {

class ModuloFalso {
 public:
  ModuloFalso() : datos_(core::make_temp_dir("kh_modulo_falso_")) {
    const std::string d = datos_;
    ia_modulo::configuracion().dir_datos = [d] { return d; };
  }
  ~ModuloFalso() {
    ia_modulo::configuracion() = {};
    core::remove_tree(datos_);
  }
  ModuloFalso(const ModuloFalso&) = delete;
  ModuloFalso& operator=(const ModuloFalso&) = delete;

  // Installs the module with `guion` as the body of its interpreter script.
  void instalar(const std::string& guion) const {
    const std::string base = core::join(core::join(datos_, "modulo_ia"), "actual");
    std::filesystem::create_directories(core::join(base, "codigo"));
    escribir(core::join(base, "modulo.json"), R"({"version": 1, "plataforma": "mac_x86_64"})", 0644);
    const std::string interprete = ia_modulo::interprete_de(base);
    std::filesystem::create_directories(core::dirname(interprete));
    escribir(interprete, "#!/bin/sh\n" + guion + "\n", 0755);
  }

  // A file in the data folder, for the script to leave notes in.
  std::string nota(const std::string& nombre) const { return core::join(datos_, nombre); }
  const std::string& datos() const { return datos_; }

 private:
  static void escribir(const std::string& p, const std::string& d, mode_t modo) {
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << d;
    }
    ::chmod(p.c_str(), modo);
  }
  std::string datos_;
};

}  // namespace separacion_test
