#include "update/modulo_extraer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "modulo_comun.h"
#include "paquete_prueba.h"

namespace {

using namespace modulo_test;
namespace fs = std::filesystem;

class Extraer : public ::testing::Test {
 protected:
  // Unpacks `entradas` into a fresh folder "dentro" and returns the progress reports.
  std::vector<double> extraer(const std::vector<Entrada>& entradas, bool gzip = true) {
    destino_ = core::join(dir_, "dentro" + std::to_string(++n_));
    fs::create_directories(destino_);
    const std::string p = core::join(dir_, "p.tar.gz");
    empaquetar(p, entradas, gzip);
    std::vector<double> fr;
    ia_modulo::_extraer(p, destino_, [&](double f) { fr.push_back(f); });
    return fr;
  }
  std::string en(const std::string& rel) const { return core::join(destino_, rel); }
  kh_test::TempDir carpeta_{"kh_extraer_test_"};
  const std::string dir_ = carpeta_.path;
  std::string destino_;
  int n_ = 0;
};

TEST_F(Extraer, EntradasQueSalenSeRechazan) {
  const std::vector<std::vector<Entrada>> casos = {
      {{"../x", 'f', "fuera"}},
      {{"a/../../x", 'f', "fuera"}},
      {{"/etc/kh_no_deberia", 'f', "fuera"}},
      {{"sub", 'd'}, {"sub/l", 's', "../../x"}},
      {{"l", 's', "/etc"}},
      {{"l", 's', "."}},
      {{"sub", 'd'}, {"sub/l", 's', ".."}},
      {{"h", 'h', "../x"}},
      {{"sub", 'd'}, {"sub/f", 'f', "x"}, {"enlace", 's', "sub"}, {"enlace/dos", 's', "../../x"}},
      // Inside when written (its "s" does not exist yet); "s" then becomes a
      // link one level up and takes "l" out of the folder.
      {{"q/", 'd'}, {"q/er/", 'd'}, {"q/er/l", 's', "s/../../../secret_out"}, {"q/er/s", 's', ".."}},
  };
  for (const auto& c : casos) {
    try {
      extraer(c);
      ADD_FAILURE() << c.back().nombre << " -> " << c.back().datos;
    } catch (const ia_modulo::ErrorModulo& e) {
      EXPECT_STREQ(e.what(), "el módulo descargado no es válido") << c.back().nombre;
    }
    EXPECT_FALSE(existe(core::join(dir_, "x")));
  }
  EXPECT_FALSE(existe("/etc/kh_no_deberia"));
}

TEST_F(Extraer, LoQueQuedaDentro) {
  const auto fr = extraer({
      {"./", 'd', "", 0755},
      {"sub", 'd', "", 0777},
      {"sub/f", 'f', "hola", 04777},
      {"sub/g", 'f', "g", 0600},
      {"otro", 'd'},
      {"otro/l", 's', "../sub/f"},   // one folder down, one up to a sibling
      {"sub/h", 'h', "sub/f"},       // against the root, not the link's folder
      {"enlace", 's', "sub"},
      {"enlace/nuevo", 'f', "por el enlace"},  // an earlier link counts
      {"tubo", 'p'},
      {"suelto/sin/carpeta", 'f', "x"},
  });
  struct stat st{};
  ASSERT_EQ(::stat(en("sub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(en("sub/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(en("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(leer_bytes(en("otro/l")), "hola");
  EXPECT_EQ(fs::read_symlink(en("otro/l")), "../sub/f");
  EXPECT_EQ(leer_bytes(en("sub/h")), "hola");
  struct stat a{}, b{};
  ::stat(en("sub/h").c_str(), &a);
  ::stat(en("sub/f").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(leer_bytes(en("sub/nuevo")), "por el enlace");
  EXPECT_FALSE(existe(en("tubo")));
  EXPECT_EQ(leer_bytes(en("suelto/sin/carpeta")), "x");
  // One report per entry that was unpacked, the FIFO left out; fractions of
  // the compressed file, ending at most at 1.
  EXPECT_EQ(fr.size(), 10u);
  for (std::size_t i = 1; i < fr.size(); ++i) EXPECT_LE(fr[i - 1], fr[i]);
  EXPECT_LE(fr.back(), 1.0);
  EXPECT_GT(fr.back(), 0.0);
}

TEST_F(Extraer, SoloTarConGzipYCancelar) {
  EXPECT_THROW(extraer({{"a", 'f', "x"}}, false), std::runtime_error);
  const std::string p = core::join(dir_, "c.tar.gz");
  empaquetar(p, {{"a", 'f', "x"}, {"b", 'f', "y"}});
  fs::create_directories(core::join(dir_, "c"));
  core::CancelToken cancel;
  cancel.cancel();
  try {
    ia_modulo::_extraer(p, core::join(dir_, "c"), {}, &cancel);
    FAIL();
  } catch (const ia_modulo::ErrorModulo& e) {
    EXPECT_STREQ(e.what(), "cancelado");
  }
  EXPECT_FALSE(existe(core::join(dir_, "c/a")));
}

TEST(RealNoEstricto, EnlacesYPuntos) {
  const kh_test::TempDir d("kh_real_test_");
  char buf[4096];
  const std::string r = ::realpath(d.path.c_str(), buf);
  fs::create_directories(r + "/a/b");
  fs::create_directory_symlink("a/b", r + "/l");
  fs::create_symlink("bucle", r + "/bucle");
  EXPECT_EQ(*ia_modulo::_real(r + "/l/../c/./d"), r + "/a/c/d");
  EXPECT_EQ(*ia_modulo::_real(r + "/no/existe/.."), r + "/no");
  EXPECT_FALSE(ia_modulo::_real(r + "/bucle/x"));
}

}  // namespace
