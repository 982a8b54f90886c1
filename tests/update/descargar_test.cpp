// The package download: blocks, progress, the digest check, cancellation and
// when the file comes to exist.
#include <gtest/gtest.h>

#include "core/https.h"
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/cancel.h"
#include "entorno_prueba.h"
#include "update/descargar.h"
#include "update/plataforma.h"

using namespace update_test;
using core::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MiB = 1 << 20;

std::string sha256_hex(const std::string& b) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  return hex(std::string(reinterpret_cast<char*>(md), n));
}

std::string paquete(std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
  return b;
}

struct Informe {
  double frac;
  std::string msg;
};

class Descargar : public EntornoActualizacion {
 protected:
  void SetUp() override {
    EntornoActualizacion::SetUp();
    carpeta = raiz + "/carpeta";
    fs::create_directories(carpeta);
  }
  json info(const std::string& datos, json bytes, const std::string& archivo = "Velmorante-2.7.0.dmg") {
    return json{{"hay", true},       {"version", "2.7.0"},
                {"bytes", bytes},    {"archivo", archivo},
                {"url", srv.base() + "/paquetes/Velmorante-2.7.0.dmg"},
                {"sha256", sha256_hex(datos)}};
  }
  void servir(const std::string& datos, bool sin_longitud = false) {
    srv.servir("/paquetes/Velmorante-2.7.0.dmg", Respuesta{200, datos, sin_longitud, nullptr});
  }
  actualizar::Progreso registrar() {
    return [this](double f, const std::string& m) { informes.push_back({f, m}); };
  }
  std::string carpeta;
  std::vector<Informe> informes;
};

}  // namespace

TEST_F(Descargar, TenMebibytesInBlocksWithProgress) {
  const std::string datos = paquete(10 * MiB);
  servir(datos);
  const std::string dst = actualizar::descargar(info(datos, 10 * MiB), carpeta, registrar(), nullptr);
  EXPECT_EQ(dst, carpeta + "/Velmorante-2.7.0.dmg");
  EXPECT_EQ(core::read_file(dst), datos);
  ASSERT_EQ(informes.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_DOUBLE_EQ(informes[k].frac, 0.09 * static_cast<double>(k + 1)) << k;
    EXPECT_EQ(informes[k].msg, "Descargando la versión 2.7.0… " + std::to_string(10 * (k + 1)) + " %");
  }
  EXPECT_EQ(informes[0].frac, 0.9 * MiB / (10.0 * MiB));
  EXPECT_EQ(informes[9].frac, 0.9);
}

TEST_F(Descargar, SizeFromTheListWinsAndTheHeaderFillsIn) {
  const std::string datos = paquete(2 * MiB);
  servir(datos);
  // The list says 4 MiB, the header 2 MiB: progress follows the list.
  actualizar::descargar(info(datos, 4 * MiB), carpeta, registrar(), nullptr);
  ASSERT_EQ(informes.size(), 2u);
  EXPECT_DOUBLE_EQ(informes[1].frac, 0.45);
  EXPECT_EQ(informes[1].msg, "Descargando la versión 2.7.0… 50 %");
  // No size in the list: the header's.
  informes.clear();
  actualizar::descargar(info(datos, 0), carpeta, registrar(), nullptr);
  ASSERT_EQ(informes.size(), 2u);
  EXPECT_EQ(informes[1].msg, "Descargando la versión 2.7.0… 100 %");
  // Neither: the whole package, verified, and no progress at all.
  informes.clear();
  servir(datos, true);
  json i = info(datos, 0);
  i.erase("bytes");
  EXPECT_EQ(core::read_file(actualizar::descargar(i, carpeta, registrar(), nullptr)), datos);
  EXPECT_TRUE(informes.empty());
}

TEST_F(Descargar, MoreThanAnnouncedKeepsTheFractionAtNineTenths) {
  const std::string datos = paquete(3 * MiB);
  servir(datos);
  actualizar::descargar(info(datos, MiB), carpeta, registrar(), nullptr);
  ASSERT_EQ(informes.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(informes[k].frac, 0.9);
    EXPECT_EQ(informes[k].msg, "Descargando la versión 2.7.0… " + std::to_string(100 * (k + 1)) + " %");
  }
}

TEST_F(Descargar, FolderPartOfTheNameIsDropped) {
  const std::string datos = paquete(1000);
  servir(datos);
  EXPECT_EQ(actualizar::descargar(info(datos, 1000, "x/y.dmg"), carpeta, nullptr, nullptr), carpeta + "/y.dmg");
  EXPECT_FALSE(fs::exists(carpeta + "/x"));
}

TEST_F(Descargar, WrongDigestLeavesNoFile) {
  const std::string datos = paquete(MiB + 10);
  servir(datos);
  json i = info(datos, datos.size());
  i["sha256"] = sha256_hex("otra cosa");
  try {
    actualizar::descargar(i, carpeta, nullptr, nullptr);
    FAIL() << "no error";
  } catch (const actualizar::ErrorActualizar& e) {
    EXPECT_STREQ(e.what(), "la descarga no coincide con la huella publicada (no se instala nada)");
  }
  EXPECT_FALSE(fs::exists(carpeta + "/Velmorante-2.7.0.dmg"));
}

// A job cancelled before the download starts never gets as far as the
// server: the request gives way at once, and no file is made.
TEST_F(Descargar, CancelBeforeAnyRead) {
  const std::string datos = paquete(2 * MiB);
  servir(datos);
  core::CancelToken c;
  c.cancel();
  EXPECT_THROW(actualizar::descargar(info(datos, datos.size()), carpeta, registrar(), &c), core::https::Cancelado);
  EXPECT_TRUE(srv.peticiones().empty());
  EXPECT_FALSE(fs::exists(carpeta + "/Velmorante-2.7.0.dmg"));
  EXPECT_TRUE(informes.empty());
}

TEST_F(Descargar, CancelIsLookedAtBeforeTheFinalEmptyRead) {
  // Every byte has arrived when the cancel comes; the read that would find
  // the end is still not made.
  const std::string datos = paquete(2 * MiB);
  servir(datos);
  core::CancelToken c;
  auto p = [&](double f, const std::string& m) {
    informes.push_back({f, m});
    if (informes.size() == 2) c.cancel();
  };
  EXPECT_THROW(actualizar::descargar(info(datos, datos.size()), carpeta, p, &c), actualizar::ErrorActualizar);
  EXPECT_EQ(informes.size(), 2u);
}

TEST_F(Descargar, FileExistsOnlyOnceTheServerAnswered) {
  const std::string datos = paquete(1000);
  const std::string dst = carpeta + "/Velmorante-2.7.0.dmg";
  // Looked at by the server once it has the request and before it answers,
  // while the download waits for that answer.
  auto antes_de_responder = std::make_shared<std::atomic<int>>(-1);
  srv.servir("/paquetes/Velmorante-2.7.0.dmg",
             Respuesta{200, datos, false, [antes_de_responder, dst] { antes_de_responder->store(fs::exists(dst)); }});
  EXPECT_EQ(actualizar::descargar(info(datos, 1000), carpeta, nullptr, nullptr), dst);
  EXPECT_EQ(antes_de_responder->load(), 0);
  EXPECT_EQ(core::read_file(dst), datos);

  // A refused address: no file at all.
  json i = info(datos, 1000);
  i["url"] = srv.base() + "/paquetes/no-esta.dmg";
  fs::remove(dst);
  EXPECT_THROW(actualizar::descargar(i, carpeta, nullptr, nullptr), std::runtime_error);
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_TRUE(fs::is_empty(carpeta));
}
