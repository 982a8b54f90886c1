#include "audio/mejoras/nombre_nuevo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "temp_dir.h"

using mejoras::nombre_nuevo;
using mejoras_test::TempDir;

namespace {
const std::string SUF = "mejorado Velmorante";
void tocar(const std::string& p) { mejoras_test::escribir_bytes(p, "x"); }
}  // namespace

TEST(NombreNuevo, PlainNameThenCounter) {
  // A folder that does not exist holds nothing, so the plain name is free.
  EXPECT_EQ(nombre_nuevo("/out", "/media/Boda.mov", SUF, {}), "/out/Boda - mejorado Velmorante.wav");
  EXPECT_EQ(nombre_nuevo("/out", "/media/Boda.mov", SUF, {"/out/Boda - mejorado Velmorante.wav"}),
            "/out/Boda - mejorado Velmorante 2.wav");

  TempDir d;
  tocar(d / "Boda - mejorado Velmorante.wav");
  EXPECT_EQ(nombre_nuevo(d.path, "/media/Boda.mov", SUF, {}), d / "Boda - mejorado Velmorante 2.wav");
  tocar(d / "Boda - mejorado Velmorante 2.wav");
  EXPECT_EQ(nombre_nuevo(d.path, "/media/Boda.mov", SUF, {}), d / "Boda - mejorado Velmorante 3.wav");
  // The first free number wins, even below numbers in use.
  ::unlink((d / "Boda - mejorado Velmorante 2.wav").c_str());
  tocar(d / "Boda - mejorado Velmorante 3.wav");
  EXPECT_EQ(nombre_nuevo(d.path, "/media/Boda.mov", SUF, {}), d / "Boda - mejorado Velmorante 2.wav");
}

TEST(NombreNuevo, StemFollowsPythonSplitext) {
  struct Caso {
    const char* src;
    const char* nombre;
  };
  const Caso casos[] = {
      {"/m/Boda.final.mov", "/out/Boda.final - s.wav"},
      {"/m/.grabacion", "/out/.grabacion - s.wav"},
      {"/m/..x", "/out/..x - s.wav"},
      {"/m/toma.", "/out/toma - s.wav"},
      {"/m/sin_ext", "/out/sin_ext - s.wav"},
  };
  for (const auto& c : casos) EXPECT_EQ(nombre_nuevo("/out", c.src, "s", {}), c.nombre) << c.src;
}

TEST(NombreNuevo, ProtectedSourceIsNeverUsed) {
  TempDir d;
  // The source itself is a WAV whose name matches the candidate; the file is
  // not there (e.g. on an unmounted card) but the path is protected.
  const std::string src = d / "Boda - mejorado Velmorante.wav";
  const std::string r = nombre_nuevo(d.path, d / "Boda.wav", SUF, {core::abspath(src)});
  EXPECT_EQ(r, d / "Boda - mejorado Velmorante 2.wav");
  // Protected paths are compared in absolute, normalised form.
  const std::string rara = d.path + "//./sub/../Boda - mejorado Velmorante.wav";
  EXPECT_EQ(nombre_nuevo(d.path + "/", d / "Boda.wav", SUF, {core::abspath(rara)}),
            d.path + "/Boda - mejorado Velmorante 2.wav");
}

TEST(NombreNuevo, FoldersAndLinks) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "Boda - s.wav").c_str(), 0755), 0);
  EXPECT_EQ(nombre_nuevo(d.path, "Boda.mov", "s", {}), d / "Boda - s 2.wav");
  // A dangling link does not take the name; a partial file does not either.
  ASSERT_EQ(::symlink((d / "nada").c_str(), (d / "Boda - s 2.wav").c_str()), 0);
  tocar(d / "Boda - s 3.wav.parcial");
  EXPECT_EQ(nombre_nuevo(d.path, "Boda.mov", "s", {}), d / "Boda - s 2.wav");
}

TEST(NombreNuevo, RelativeFolderStaysRelative) {
  TempDir d;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(d.path.c_str()), 0);
  const std::string r1 = nombre_nuevo("sub", "/m/A.mov", "s", {});
  const std::string r2 = nombre_nuevo("sub", "/m/A.mov", "s", {d.path + "/sub/A - s.wav"});
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(r1, "sub/A - s.wav");
  EXPECT_EQ(r2, "sub/A - s 2.wav");
}
