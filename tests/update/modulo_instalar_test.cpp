#include "update/modulo_instalar.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "firma_prueba.h"
#include "modulo_comun.h"
#include "paquete_prueba.h"
#include "servidor_falso.h"
#include "update/configuracion.h"

namespace {

using namespace modulo_test;
using ia_modulo::json;
namespace fs = std::filesystem;

// A module package whose interpreter does `guion`; "codigo" only when asked.
std::vector<Entrada> modulo(const std::string& guion, bool con_codigo = true) {
  std::vector<Entrada> e = {{"python", 'd', "", 0755},
                            {"python/bin", 'd', "", 0755},
                            {"python/bin/python3", 'f', "#!/bin/sh\n" + guion + "\n", 0755},
                            {"modelos", 'd', "", 0755},
                            {"modulo.json", 'f', R"({"version": 99, "plataforma": "otra"})"}};
  if (con_codigo) e.push_back({"codigo", 'd', "", 0755});
  return e;
}

const char* const kBueno = R"(printf '%s|%s|%s\n' "$1" "$2" "$3" > "$KH_SALIDA"; echo cargando; echo ok)";

class InstalarModulo : public ConDatos {
 protected:
  void SetUp() override {
    ConDatos::SetUp();
    auto& c = actualizar::configuracion();
    c = actualizar::configuracion_compilada();
    c.plataforma = "mac_x86_64";
    c.clave_publica = clave.publica();
    ia_modulo::configuracion().origen = srv.base() + "/modulo/";
    ia_modulo::ganchos() = {};
    ia_modulo::ganchos().libre = [this](const std::string&) { return libre; };
    salida_ = core::join(datos_, "salida.txt");
    ::setenv("KH_SALIDA", salida_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KH_SALIDA");
    ia_modulo::ganchos() = {};
    actualizar::configuracion() = actualizar::configuracion_compilada();
    ConDatos::TearDown();
  }

  // Publishes a package and its signed manifest; `cambios` go into the manifest.
  void publicar(const std::vector<Entrada>& entradas, json cambios = json::object(), bool mayusculas = false) {
    const std::string p = core::join(datos_, "paquete.tar.gz");
    empaquetar(p, entradas);
    paquete = leer_bytes(p);
    std::string sha = ia_modulo::_sha256(p);
    fs::remove(p);
    if (mayusculas)
      for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    json m = {{"version", 4}, {"archivo", "mac_x86_64-7.tar.gz"}, {"sha256", sha},
              {"bytes", static_cast<long long>(paquete.size())}};
    for (auto it = cambios.begin(); it != cambios.end(); ++it) m[it.key()] = it.value();
    manifiesto = m;
    srv.servir("/modulo/ia-mac_x86_64.json", {200, update_test::respuesta_firmada(clave, m)});
    if (m.contains("archivo") && m["archivo"].is_string())
      srv.servir("/modulo/" + m["archivo"].get<std::string>(), {200, paquete});
  }

  long long instalar(const core::CancelToken* cancel = nullptr) {
    pasos.clear();
    return ia_modulo::instalar([this](double f, const std::string& m) { pasos.emplace_back(f, m); }, cancel);
  }

  std::string error_de(const core::CancelToken* cancel = nullptr) {
    try {
      instalar(cancel);
    } catch (const ia_modulo::ErrorModulo& e) {
      return e.what();
    }
    return "(sin error)";
  }

  // What the module folder holds, names sorted.
  std::vector<std::string> en_carpeta() const {
    std::vector<std::string> v;
    if (!fs::exists(mod())) return v;
    for (const auto& e : fs::directory_iterator(mod())) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }

  bool pidio(const std::string& ruta) const {
    for (const auto& p : srv.peticiones())
      if (p.ruta == ruta) return true;
    return false;
  }

  update_test::ServidorFalso srv;
  update_test::ClavePrueba clave;
  long long libre = 1LL << 50;
  std::string paquete, salida_;
  json manifiesto;
  std::vector<std::pair<double, std::string>> pasos;
};

TEST_F(InstalarModulo, PrimeraInstalacionYReinstalacion) {
  publicar(modulo(kBueno));
  EXPECT_EQ(instalar(), 4);
  EXPECT_EQ(en_carpeta(), std::vector<std::string>{"actual"});
  EXPECT_EQ(leer_bytes(core::join(actual(), "modulo.json")), R"({"version": 4, "plataforma": "mac_x86_64"})");
  EXPECT_EQ(ia_modulo::estado(), (json{{"instalado", true}, {"version", 4}}));
  // The test run: "-c", the import test, the code folder.
  const std::string s = leer_bytes(salida_);
  EXPECT_EQ(s.substr(0, 3), "-c|");
  EXPECT_NE(s.find("print('ok')|" + core::join(mod(), "nuevo/codigo")), std::string::npos) << s;
  ASSERT_GE(pasos.size(), 6u);
  EXPECT_EQ(pasos.front(), (std::pair<double, std::string>{0.0, "Buscando el módulo de IA…"}));
  EXPECT_EQ(pasos.back(), (std::pair<double, std::string>{1.0, "Módulo de IA instalado"}));
  auto hay = [&](double f, const std::string& m) {
    for (const auto& p : pasos)
      if (std::abs(p.first - f) < 1e-9 && p.second == m) return true;
    return false;
  };
  EXPECT_TRUE(hay(0.7, "Comprobando la descarga…"));
  EXPECT_TRUE(hay(0.93, "Probando el módulo de IA…"));
  EXPECT_TRUE(hay(0.92, "Instalando el módulo de IA…"));
  EXPECT_TRUE(hay(0.70, "Descargando el módulo de IA… 0 de 0 MB"));

  // Again over the installed module, the same version and one above it, with
  // the digest in capitals: the new module replaces "actual" whole, and an
  // "anterior" and a "nuevo" left by an earlier failure go.
  for (const long long v : {4LL, 5LL}) {
    SCOPED_TRACE(v);
    escribir(core::join(actual(), "del_anterior"), "x");
    fs::create_directories(core::join(mod(), "anterior/x"));
    fs::create_directories(core::join(mod(), "nuevo/y"));
    publicar(modulo(kBueno), json{{"version", v}}, true);
    EXPECT_EQ(instalar(), v);
    EXPECT_EQ(en_carpeta(), std::vector<std::string>{"actual"});
    EXPECT_FALSE(existe(core::join(actual(), "del_anterior")));
    EXPECT_EQ(leer_bytes(core::join(actual(), "modulo.json")),
              R"({"version": )" + std::to_string(v) + R"(, "plataforma": "mac_x86_64"})");
    EXPECT_EQ(ia_modulo::version_instalada(), v);
  }

  // With no module installed, a manifest without a version installs as version 1.
  core::remove_tree(mod());
  publicar(modulo(kBueno), json{{"version", nullptr}});
  EXPECT_EQ(instalar(), 1);
  EXPECT_EQ(en_carpeta(), std::vector<std::string>{"actual"});
  EXPECT_EQ(leer_bytes(core::join(actual(), "modulo.json")), R"({"version": 1, "plataforma": "mac_x86_64"})");
}

TEST_F(InstalarModulo, ManifiestoSinFirmaNoDescargaNada) {
  publicar(modulo(kBueno));
  const std::string sin_firma = json{{"firmado", "e30.AAAA"}}.dump();
  const std::vector<std::string> malos = {
      manifiesto.dump(),  // the plain manifest, unsigned
      sin_firma,
      update_test::respuesta_firmada(update_test::ClavePrueba(), manifiesto),  // another key
  };
  for (const auto& m : malos) {
    srv.servir("/modulo/ia-mac_x86_64.json", {200, m});
    EXPECT_EQ(error_de(), "el módulo de IA no lleva una firma válida (no se instala nada)") << m;
  }
  EXPECT_FALSE(pidio("/modulo/mac_x86_64-7.tar.gz"));
  EXPECT_TRUE(en_carpeta().empty());
}

// A signed manifest binds its version and platform: an older one (a replay)
// or one made for another system is refused before the package is asked
// for, and the installed module stays.
TEST_F(InstalarModulo, ManifiestoAntiguoOParaOtroSistema) {
  publicar(modulo(kBueno));
  ASSERT_EQ(instalar(), 4);
  const std::string antiguo3 =
      "el módulo de IA del servidor (versión 3) es más antiguo que el instalado (versión 4): no se instala nada";
  const std::pair<json, std::string> malos[] = {
      {json{{"version", 3}}, antiguo3},
      {json{{"version", "3"}, {"plataforma", "mac_x86_64"}}, antiguo3},
      {json{{"version", nullptr}},
       "el módulo de IA del servidor (versión 1) es más antiguo que el instalado (versión 4): no se instala nada"},
      {json{{"version", 9}, {"plataforma", "mac_arm64"}},
       "el módulo de IA del servidor es para otro sistema (mac_arm64), no para este (mac_x86_64): no se instala nada"},
      {json{{"version", 9}, {"plataforma", nullptr}},
       "el módulo de IA del servidor es para otro sistema (null), no para este (mac_x86_64): no se instala nada"},
      {json{{"version", 9}, {"plataforma", ""}},
       "el módulo de IA del servidor es para otro sistema (), no para este (mac_x86_64): no se instala nada"},
  };
  for (const auto& [cambios, mensaje] : malos) {
    publicar(modulo(kBueno), cambios);
    const auto antes = srv.peticiones().size();
    EXPECT_EQ(error_de(), mensaje) << cambios;
    EXPECT_EQ(srv.peticiones().size(), antes + 1) << "only the manifest is asked for: " << cambios;
    EXPECT_EQ(en_carpeta(), std::vector<std::string>{"actual"}) << cambios;
    EXPECT_EQ(ia_modulo::version_instalada(), 4) << cambios;
  }
  // The same version installs again (a repair), a newer one naming this
  // system or no system installs too.
  const std::pair<json, long long> buenos[] = {{json{{"plataforma", "mac_x86_64"}}, 4},
                                               {json{{"version", "5"}}, 5},
                                               {json{{"version", 6}, {"plataforma", "mac_x86_64"}}, 6}};
  for (const auto& [cambios, version] : buenos) {
    publicar(modulo(kBueno), cambios);
    EXPECT_EQ(instalar(), version) << cambios;
    EXPECT_EQ(ia_modulo::version_instalada(), version) << cambios;
  }
}

// The manifest is read up to 1 MiB, far above any real one: a longer answer
// is refused as soon as that is known, without reading on, whether or not its
// length is announced, and one that never ends as well. The last answer sends
// one block of 1 MiB past the limit and then nothing more while it stays
// open: an installer that read on past the limit before giving up would be
// left waiting for the rest and end on the server's silence instead.
TEST_F(InstalarModulo, ManifiestoDemasiadoGrande) {
  publicar(modulo(kBueno));
  const std::string firmado = update_test::respuesta_firmada(clave, manifiesto);
  const std::string justo = firmado + std::string(ia_modulo::MAX_MANIFIESTO - firmado.size(), ' ');
  update_test::Respuesta sin_fin{200, std::string(64 << 10, ' ')};
  sin_fin.sin_fin = true;
  update_test::Respuesta abierta{200, justo + std::string(1 << 20, ' ')};
  abierta.sin_cerrar = true;
  const std::vector<update_test::Respuesta> grandes = {
      {200, justo + " "}, {200, justo + " ", true}, sin_fin, abierta};
  for (const auto& r : grandes) {
    SCOPED_TRACE(r.cuerpo.size());
    srv.servir("/modulo/ia-mac_x86_64.json", r);
    EXPECT_EQ(error_de(), "el servidor ha mandado más de 1 MiB por «ia-mac_x86_64.json» (no se instala nada)");
    EXPECT_TRUE(en_carpeta().empty());
  }
  EXPECT_FALSE(pidio("/modulo/mac_x86_64-7.tar.gz"));
  // One of exactly the limit is read.
  srv.servir("/modulo/ia-mac_x86_64.json", {200, justo});
  EXPECT_EQ(ia_modulo::_manifiesto(), manifiesto);
}

TEST_F(InstalarModulo, ManifiestoInutilizable) {
  const json casos[] = {json{{"sha256", nullptr}}, json{{"sha256", ""}}, json{{"archivo", "../x.tar.gz"}},
                        json{{"archivo", ".."}}, json{{"archivo", nullptr}}};
  for (const auto& c : casos) {
    publicar(modulo(kBueno), c);
    EXPECT_EQ(error_de(), "el servidor no ha dado los datos del módulo") << c;
    EXPECT_TRUE(en_carpeta().empty()) << c;
  }
}

TEST_F(InstalarModulo, SitioEnElDisco) {
  const std::tuple<json, long long, std::string> casos[] = {
      {json{{"bytes", 2'000'000'000LL}}, 8'209'715'199LL, "no hay sitio en el disco: hacen falta unos 8,2 GB libres"},
      {json{{"bytes", 1'500'000'000LL}, {"bytes_instalado", 4'000'000'000LL}}, 5'709'715'199LL,
       "no hay sitio en el disco: hacen falta unos 5,7 GB libres"},
  };
  for (const auto& [c, l, m] : casos) {
    publicar(modulo(kBueno), c);
    libre = l;
    EXPECT_EQ(error_de(), m);
    EXPECT_FALSE(pidio("/modulo/mac_x86_64-7.tar.gz"));
  }
  // Exactly enough is enough.
  libre = 5'709'715'200LL;
  EXPECT_NE(error_de().rfind("no hay sitio", 0), 0u);
  EXPECT_TRUE(pidio("/modulo/mac_x86_64-7.tar.gz"));
}

TEST(ProgresoDescarga, MensajesEnMegas) {
  auto [f, m] = ia_modulo::_progreso_descarga(1'500'000'000LL, 0.5);
  EXPECT_DOUBLE_EQ(f, 0.36);
  EXPECT_EQ(m, "Descargando el módulo de IA… 750 de 1500 MB");
  EXPECT_EQ(ia_modulo::_progreso_descarga(0, 0.3).second, "Descargando el módulo de IA… 0 de 0 MB");
  EXPECT_EQ(ia_modulo::_progreso_descarga(1'999'999, 0.99).second, "Descargando el módulo de IA… 1 de 1 MB");
}

TEST_F(InstalarModulo, HuellaDistintaYEntradasQueSalen) {
  publicar(modulo(kBueno));
  ASSERT_EQ(instalar(), 4);
  publicar(modulo(kBueno), json{{"sha256", std::string(64, 'a')}, {"version", 5}});
  EXPECT_EQ(error_de(), "la descarga no coincide con la huella publicada (no se instala nada)");
  EXPECT_EQ(en_carpeta(), std::vector<std::string>{"actual"});
  EXPECT_TRUE(ia_modulo::rutas());

  const std::vector<std::vector<Entrada>> malos = {
      {{"../x", 'f', "x"}},
      {{"/etc/kh_fuera", 'f', "x"}},
      // Each link inside when written; the last makes the first lead out.
      {{"q/", 'd'}, {"q/er/", 'd'}, {"q/er/l", 's', "s/../../../secret_out"}, {"q/er/s", 's', ".."}},
  };
  for (const auto& malo : malos) {
    auto e = modulo(kBueno);
    e.insert(e.end(), malo.begin(), malo.end());
    publicar(e, json{{"version", 6}});
    EXPECT_EQ(error_de(), "el módulo descargado no es válido") << malo.back().nombre;
    EXPECT_EQ(en_carpeta(), std::vector<std::string>{"actual"}) << "neither \"nuevo\" nor the package";
    EXPECT_EQ(ia_modulo::version_instalada(), 4);
  }
}

TEST_F(InstalarModulo, PruebaQueFalla) {
  const std::pair<std::vector<Entrada>, std::string> casos[] = {
      {modulo("echo cargando; exit 0"), "el módulo no funciona en este ordenador (sin detalle)"},
      {modulo("echo ok; echo 'ImportError: torch' >&2; exit 1"),
       "el módulo no funciona en este ordenador (ImportError: torch\n)"},
      {modulo(kBueno, false), "el módulo no funciona en este ordenador (faltan archivos)"},
  };
  for (const auto& [e, m] : casos) {
    publicar(e);
    EXPECT_EQ(error_de(), m);
    EXPECT_TRUE(en_carpeta().empty());
  }
  // The end of a long error output, at most 300 characters.
  publicar(modulo("i=0; while [ $i -lt 100 ]; do printf 'linea %02d\\n' $i >&2; i=$((i+1)); done; exit 2"));
  const std::string m = error_de();
  EXPECT_EQ(m.substr(m.size() - 10), "linea 99\n)");
  EXPECT_EQ(m.size(), std::string("el módulo no funciona en este ordenador (").size() + 300 + 1);
  // A run past its time limit is stopped and named.
  ia_modulo::_limite_probar() = 0.3;
  publicar(modulo("sleep 30"));
  EXPECT_EQ(error_de(), "el módulo no funciona en este ordenador (el programa no ha terminado en 0.3 s y se ha detenido)");
  ia_modulo::_limite_probar() = 300.0;
  EXPECT_TRUE(en_carpeta().empty());
}

TEST_F(InstalarModulo, Cancelar) {
  publicar(modulo(kBueno));
  core::CancelToken cancel;
  ia_modulo::ganchos().fuente = [&](const std::string& n, const std::string& r,
                                    const std::function<void(double)>& p) {
    if (p) cancel.cancel();  // during the package's download
    ia_modulo::descargar_modulo(n, r, p);
  };
  EXPECT_EQ(error_de(&cancel), "cancelado");
  EXPECT_TRUE(pidio("/modulo/mac_x86_64-7.tar.gz")) << "the download is not interrupted";
  EXPECT_TRUE(en_carpeta().empty());

  // After the unpacking a cancel changes nothing.
  ia_modulo::ganchos().fuente = {};
  core::CancelToken tarde;
  ia_modulo::Progreso p = [&](double f, const std::string&) {
    if (f >= 0.93) tarde.cancel();
  };
  EXPECT_EQ(ia_modulo::instalar(p, &tarde), 4);
}

TEST_F(InstalarModulo, CambioFallidoDevuelveElModuloQueFuncionaba) {
  publicar(modulo(kBueno));
  ASSERT_EQ(instalar(), 4);
  publicar(modulo(kBueno), json{{"version", 5}});
  ia_modulo::ganchos().renombrar = [&](const std::string& a, const std::string& b) {
    if (core::basename(a) == "nuevo") {
      errno = EXDEV;
      return -1;
    }
    return ::rename(a.c_str(), b.c_str());
  };
  EXPECT_THROW(instalar(), std::system_error);
  EXPECT_EQ(ia_modulo::version_instalada(), 4);
  EXPECT_TRUE(ia_modulo::rutas());
  EXPECT_FALSE(existe(core::join(mod(), "anterior")));
}

TEST_F(InstalarModulo, FuenteQueFallaYSistemaSinModulo) {
  publicar(modulo(kBueno));
  srv.servir("/modulo/mac_x86_64-7.tar.gz", {500, "roto"});
  EXPECT_THROW(instalar(), std::runtime_error);
  EXPECT_TRUE(en_carpeta().empty()) << "neither the package nor its partial file";

  // A system that is not a Mac asks the server too; no manifest published
  // for it, or no server at all, says there is nothing to install yet.
  actualizar::configuracion().plataforma = "otra";
  EXPECT_EQ(error_de(), ia_modulo::SIN_MODULO);
  EXPECT_TRUE(pidio("/modulo/ia-otra.json"));
  EXPECT_EQ(pasos.front(), (std::pair<double, std::string>{0.0, "Buscando el módulo de IA…"}));
  std::string sin_servidor;
  {
    update_test::ServidorFalso apagado;  // its port is closed once it is gone
    sin_servidor = apagado.base();
  }
  ia_modulo::configuracion().origen = sin_servidor + "/modulo";
  EXPECT_EQ(error_de(), ia_modulo::SIN_MODULO);
  EXPECT_TRUE(en_carpeta().empty());
}

// On a system that is not a Mac only a manifest the server does not have, or
// no answer, means there is nothing to install yet; any other failure of the
// server, and a manifest that is damaged, too large or not signed, says what
// is wrong.
TEST_F(InstalarModulo, SistemaSinModuloSoloSinManifiesto) {
  actualizar::configuracion().plataforma = "otra";
  const std::string no_objeto = json{{"firmado", update_test::firmado(clave, "[1, 2]")}}.dump();
  const std::string demasiado(ia_modulo::MAX_MANIFIESTO + 1, ' ');
  const std::string servidor = srv.base().substr(std::string("http://").size());  // the host only, never the path
  const std::pair<update_test::Respuesta, std::string> casos[] = {
      {{404, "no"}, ia_modulo::SIN_MODULO},
      {{500, "roto"}, "el servidor ha respondido con el error HTTP 500 (" + servidor + ")"},
      {{403, ""}, "el servidor ha respondido con el error HTTP 403 (" + servidor + ")"},
      {{200, "{\"firmado\": "},
       "el manifiesto del módulo de IA está dañado: no es JSON válido (no se instala nada)"},
      {{200, json{{"firmado", update_test::firmado(clave, "{\"version\": ")}}.dump()},
       "el manifiesto del módulo de IA está dañado: no es JSON válido (no se instala nada)"},
      {{200, no_objeto}, "el manifiesto del módulo de IA no es un objeto JSON"},
      {{200, demasiado}, "el servidor ha mandado más de 1 MiB por «ia-otra.json» (no se instala nada)"},
      {{200, "{}"}, ia_modulo::FIRMA_NO_VALIDA},
  };
  for (const auto& [respuesta, mensaje] : casos) {
    srv.servir("/modulo/ia-otra.json", respuesta);
    std::string dicho = "(sin error)";
    try {
      instalar();
    } catch (const std::exception& e) {
      dicho = e.what();
    }
    EXPECT_EQ(dicho, mensaje) << respuesta.estado << " " << respuesta.cuerpo.substr(0, 40);
    EXPECT_TRUE(en_carpeta().empty());
  }
}

}  // namespace
