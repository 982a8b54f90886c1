#include "color/lut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "color/looks.h"
#include "color/transformacion.h"
#include "core/subprocess.h"
#include "media/tools.h"
#include "temp_dir.h"

using namespace color;
using color_test::TempDir;
using color_test::leer_bytes;

namespace {

Colors identidad(const Colors& c) { return c; }

std::vector<std::string> lineas(const std::string& texto) {
  std::vector<std::string> out;
  std::size_t a = 0;
  while (a < texto.size()) {
    const std::size_t b = texto.find('\n', a);
    if (b == std::string::npos) {
      out.push_back(texto.substr(a));
      break;
    }
    out.push_back(texto.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

bool existe(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(Lut, GridOrderRedFastest) {
  const Colors g = rejilla();
  ASSERT_EQ(g.size(), 35937u);
  EXPECT_EQ(g[0], (Color3{0, 0, 0}));
  EXPECT_EQ(g[1], (Color3{1.0 / 32, 0, 0}));
  EXPECT_EQ(g[33], (Color3{0, 1.0 / 32, 0}));
  EXPECT_EQ(g[1089], (Color3{0, 0, 1.0 / 32}));
  EXPECT_EQ(g.back(), (Color3{1, 1, 1}));
  const Colors c = rejilla(2);
  EXPECT_EQ(c, (Colors{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}));
}

TEST(Lut, IdentityCubeLayout) {
  TempDir d;
  const std::string p = d / "id.cube";
  EXPECT_EQ(escribir_cube(identidad, p, "Película cálida"), p);
  const std::string t = leer_bytes(p);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '\n');
  const auto l = lineas(t);
  ASSERT_EQ(l.size(), 35942u);
  EXPECT_EQ(l[0], "# Velmorante");
  EXPECT_EQ(l[1], "TITLE \"Pelcula clida\"");
  EXPECT_EQ(l[2], "LUT_3D_SIZE 33");
  EXPECT_EQ(l[3], "DOMAIN_MIN 0.0 0.0 0.0");
  EXPECT_EQ(l[4], "DOMAIN_MAX 1.0 1.0 1.0");
  EXPECT_EQ(l[5], "0.000000 0.000000 0.000000");
  EXPECT_EQ(l[6], "0.031250 0.000000 0.000000");
  EXPECT_EQ(l[5 + 33], "0.000000 0.031250 0.000000");
  EXPECT_EQ(l.back(), "1.000000 1.000000 1.000000");
  for (std::size_t i = 5; i < l.size(); ++i) ASSERT_EQ(l[i].size(), 26u) << i;
  EXPECT_FALSE(existe(p + ".parcial"));
  // ASCII only, no blank lines, no carriage returns.
  for (unsigned char c : t) ASSERT_LT(c, 0x80);
  EXPECT_EQ(t.find("\n\n"), std::string::npos);
  EXPECT_EQ(t.find('\r'), std::string::npos);
}

TEST(Lut, TitleKeepsItsLine) {
  // A file name or a video title may hold anything; the TITLE line must stay one
  // quoted line.
  struct C { std::string in, out; };
  for (const auto& c : std::vector<C>{{"Velmorante - Teal & orange", "Velmorante - Teal & orange"},
                                      {"Película cálida", "Pelcula clida"},
                                      {"a\nLUT_3D_SIZE 2\rb", "aLUT_3D_SIZE 2b"},
                                      {"dice \"hola\"\t\x7f!", "dice hola!"},
                                      {"", ""}})
    EXPECT_EQ(_titulo_cube(c.in), c.out) << c.in;
  TempDir d;
  escribir_cube(identidad, d / "t.cube", "x\n\"y\"", 2);
  const auto l = lineas(leer_bytes(d / "t.cube"));
  ASSERT_EQ(l.size(), 13u);
  EXPECT_EQ(l[1], "TITLE \"xy\"");
  EXPECT_EQ(l[2], "LUT_3D_SIZE 2");
  EXPECT_EQ(l[12], "1.000000 1.000000 1.000000");
}

TEST(Lut, OutputsAreClippedAndRoundedToSixPlaces) {
  TempDir d;
  auto fuera = [](const Colors& c) {
    Colors o(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) o[i] = {1.2, -0.1, c[i][0] > 0 ? 3.0 / 128 : 1.0 / 128};
    return o;
  };
  escribir_cube(fuera, d / "f.cube", "f", 2);
  const auto l = lineas(leer_bytes(d / "f.cube"));
  // 1/128 and 3/128 are exact ties at six places: the even last digit wins.
  EXPECT_EQ(l[5], "1.000000 0.000000 0.007812");
  EXPECT_EQ(l[6], "1.000000 0.000000 0.023438");
  const Colors r = aplicar_lut(Colors{{0.3, 0.6, 0.9}}, fuera, 2);
  EXPECT_NEAR(r[0][0], 1.0, 1e-15);
  EXPECT_NEAR(r[0][1], 0.0, 1e-15);
}

TEST(Lut, WriteFailuresLeaveThePathAsItWas) {
  TempDir d;
  const std::string p = d / "x.cube";
  color_test::escribir_bytes(p, "viejo");
  auto falla = [](const Colors&) -> Colors { throw std::runtime_error("fallo del look"); };
  EXPECT_THROW(escribir_cube(falla, p, "x"), std::runtime_error);
  EXPECT_EQ(leer_bytes(p), "viejo");
  // A missing folder: the error reaches the caller and nothing is created.
  EXPECT_THROW(escribir_cube(identidad, d / "no/hay/x.cube", "x"), std::system_error);
  // A folder in the way of the final name: the rename fails, the folder stays.
  ASSERT_EQ(::mkdir((d / "dir.cube").c_str(), 0755), 0);
  color_test::escribir_bytes(d / "dir.cube/dentro", "1");
  EXPECT_THROW(escribir_cube(identidad, d / "dir.cube", "x"), std::system_error);
  EXPECT_EQ(leer_bytes(d / "dir.cube/dentro"), "1");
}

TEST(Lut, LookupIdentityGridPointsAndBlend) {
  Colors img{{0, 0, 0}, {1, 1, 1}, {0.1, 0.5, 0.93}, {0.333, 0.777, 0.001}, {0.25, 0.5, 0.75}};
  const Colors r = aplicar_lut(img, identidad);
  for (std::size_t i = 0; i < img.size(); ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r[i][k], img[i][k], 1e-15);
  // On a grid point the lookup returns that table entry.
  const Colors look = look_natural(Colors{{1, 1, 1}, {0.25, 0.5, 0.75}});
  const Colors en = aplicar_lut(Colors{{1, 1, 1}, {0.25, 0.5, 0.75}}, look_natural);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(en[0][k], look[0][k], 1e-15);
    EXPECT_NEAR(en[1][k], look[1][k], 1e-15);
  }
  // mezcla 0 gives the input back unchanged, out-of-range values included.
  const Colors raro{{-0.5, 1.5, 0.2}};
  EXPECT_EQ(aplicar_lut(raro, look_natural, N_LUT, 0.0), raro);
  const Colors medio = aplicar_lut(Colors{{0.4, 0.4, 0.4}}, look_byn, N_LUT, 0.5);
  const Colors lleno = aplicar_lut(Colors{{0.4, 0.4, 0.4}}, look_byn);
  EXPECT_NEAR(medio[0][1], (0.4 + lleno[0][1]) / 2, 1e-15);
  // n = 2 interpolates between the corners.
  auto invertir = [](const Colors& c) {
    Colors o(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) o[i] = {1 - c[i][0], 1 - c[i][1], 1 - c[i][2]};
    return o;
  };
  const Colors inv = aplicar_lut(Colors{{0.2, 0.7, 1.0}}, invertir, 2);
  EXPECT_NEAR(inv[0][0], 0.8, 1e-15);
  EXPECT_NEAR(inv[0][1], 0.3, 1e-15);
  EXPECT_NEAR(inv[0][2], 0.0, 1e-15);
  // Frames of single-precision pixels keep their shape.
  Frame f(2, 3, 0.5f);
  const Frame g = aplicar_lut(f, invertir);
  EXPECT_EQ(g.h, 2);
  EXPECT_EQ(g.w, 3);
  EXPECT_NEAR(g.px[5][2], 0.5, 1e-7);
  EXPECT_THROW(aplicar_lut(img, identidad, 1), std::invalid_argument);
}

namespace {

// A W × H frame of 16-bit RGB: the eight corners of the cube, 32 greys, then
// colours from `resto`.
std::vector<uint16_t> cuadro(int n, const std::function<Color3(std::mt19937&)>& resto) {
  std::vector<uint16_t> px;
  std::mt19937 g(7);
  auto poner = [&](Color3 c) {
    for (double v : c) px.push_back(static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0)));
  };
  for (int i = 0; i < n; ++i) {
    if (i < 8) {
      poner({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    } else if (i < 40) {
      const double v = (i - 8) / 31.0;
      poner({v, v, v});
    } else {
      poner(resto(g));
    }
  }
  return px;
}

// The table transforms to compare: every look and a transform toward a reference.
std::vector<std::pair<std::string, ColourTransform>> tablas() {
  std::vector<std::pair<std::string, ColourTransform>> casos;
  for (const auto& l : LOOKS) casos.emplace_back(l.clave, l.fn);
  ColourStats film, ref;
  for (int i = 0; i < 200; ++i) {
    film.L.push_back(0.1 + 0.7 * i / 199.0);
    ref.L.push_back(0.05 + 0.9 * (i / 199.0) * (i / 199.0));
  }
  film.tinte = {{{0.01, -0.01}, {0, 0}, {0.005, 0.01}}};
  ref.tinte = {{{-0.02, 0.02}, {0.01, 0.0}, {0.0, 0.03}}};
  film.sat = {0.03, 0.05, 0.04};
  ref.sat = {0.05, 0.04, 0.02};
  casos.emplace_back("referencia", transformacion(film, ref, 1.0, true));
  return casos;
}

struct Diferencias {
  std::string nombre;
  double trilineal = 0;    // largest difference over every pixel
  double tetraedrica = 0;  // largest difference over the corners and greys
};

double diferencia(const std::string& b, const Colors& nuestro, std::size_t n) {
  double peor = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      const std::size_t o = (i * 3 + k) * 2;
      const int v = static_cast<unsigned char>(b[o]) | (static_cast<unsigned char>(b[o + 1]) << 8);
      peor = std::max(peor, std::fabs(v / 65535.0 - nuestro[i][k]));
    }
  return peor * 255;
}

// Runs ffmpeg's lut3d with each written LUT over the frame, trilinear and
// tetrahedral in one run, and measures both against aplicar_lut in 8-bit code
// values.
std::vector<Diferencias> comparar_con_ffmpeg(const std::vector<uint16_t>& px, int W, int H) {
  const auto ffmpeg = media::find_tool("ffmpeg");
  EXPECT_TRUE(ffmpeg) << "falta el programa ffmpeg (scripts/install-deps)";
  if (!ffmpeg) return {};
  TempDir d;
  std::string raw;
  for (uint16_t v : px) {
    raw.push_back(static_cast<char>(v & 0xff));
    raw.push_back(static_cast<char>(v >> 8));
  }
  color_test::escribir_bytes(d / "in.raw", raw);
  Colors img;
  for (std::size_t i = 0; i < px.size(); i += 3)
    img.push_back({px[i] / 65535.0, px[i + 1] / 65535.0, px[i + 2] / 65535.0});
  std::vector<Diferencias> out;
  for (const auto& [nombre, fn] : tablas()) {
    const std::string cube = d / (nombre + ".cube");
    escribir_cube(fn, cube, nombre);
    const std::string tri = d / (nombre + "_tri.raw");
    const std::string tet = d / (nombre + "_tet.raw");
    const auto r = core::run_process(
        {*ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb48le", "-s",
         std::to_string(W) + "x" + std::to_string(H), "-i", d / "in.raw", "-filter_complex",
         "[0:v]split=2[a][b];[a]lut3d=file=" + cube + ":interp=trilinear[t];[b]lut3d=file=" + cube +
             ":interp=tetrahedral[h]",
         "-map", "[t]", "-f", "rawvideo", "-pix_fmt", "rgb48le", tri, "-map", "[h]", "-f", "rawvideo",
         "-pix_fmt", "rgb48le", tet},
        {.timeout_s = 60});
    EXPECT_EQ(r.exit_code, 0) << nombre << ": " << r.err;
    const std::string bt = leer_bytes(tri);
    const std::string bh = leer_bytes(tet);
    EXPECT_EQ(bt.size(), raw.size()) << nombre;
    EXPECT_EQ(bh.size(), raw.size()) << nombre;
    if (bt.size() != raw.size() || bh.size() != raw.size()) continue;
    const Colors nuestro = aplicar_lut(img, fn);
    out.push_back({nombre, diferencia(bt, nuestro, img.size()), diferencia(bh, nuestro, 40)});
  }
  return out;
}

}  // namespace

// The written LUTs read by an independent reader, the ffmpeg program's lut3d
// filter, on raw 16-bit pixels. With the same (trilinear) interpolation it
// gives our lookup back to its 16-bit rounding on any colour: the files hold
// exactly our table, in the order readers expect. Its tetrahedral
// interpolation, which editors use, agrees within one 8-bit code value on the
// greys; on strongly bent parts of a table (where a look clips a channel or
// eases off skin protection) the two interpolations part by a few code values.
TEST(Lut, FfmpegLut3dReadsTheTableWeLookUp) {
  std::uniform_int_distribution<int> u(0, 65535);
  const auto px = cuadro(32 * 24, [&](std::mt19937& g) {
    return Color3{u(g) / 65535.0, u(g) / 65535.0, u(g) / 65535.0};
  });
  const auto r = comparar_con_ffmpeg(px, 32, 24);
  ASSERT_EQ(r.size(), 9u);
  for (const auto& c : r) {
    EXPECT_LE(c.trilineal, 0.01) << c.nombre;
    EXPECT_LE(c.tetraedrica, 1.0) << c.nombre;
  }
}
