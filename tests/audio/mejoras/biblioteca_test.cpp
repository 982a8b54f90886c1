#include "audio/mejoras/biblioteca.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_tools/musica.h"
#include "audio/mejoras/cancelado.h"
#include "core/paths.h"
#include "herramientas.h"
#include "senales.h"
#include "temp_dir.h"

using mejoras::_leer_cache;
using mejoras::_listar_canciones;
using mejoras::analizar_biblioteca;
using mejoras::Biblioteca;
using mejoras_test::escribir_bytes;
using mejoras_test::leer_bytes;
using mejoras_test::TempDir;
using mejoras_test::existe;

namespace {

std::vector<std::string> contenido(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") v.push_back(n);
    }
    ::closedir(d);
  }
  return v;
}

void carpeta(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0) << p; }

// A tone of `n` samples at `rate` Hz, one channel, 24 bits.
void tono(const std::string& ruta, int64_t n, int rate = 22050, float amp = 0.3f) {
  mejoras_test::escribir_wav(ruta, rate, 1, n, [=](int64_t i, int) {
    return amp * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
  });
}

std::vector<std::string> nombres(const Biblioteca& b) {
  std::vector<std::string> v;
  for (const auto& s : b.canciones) v.push_back(s.nombre);
  return v;
}

// The version part of this analysis's cache keys.
std::string version() { return "|v" + std::to_string(audio_tools::VERSION_ANALISIS_MUSICA); }

class BibliotecaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    carpeta(lib_);
    carpeta(trabajo_);
  }
  TempDir tmp_;
  std::string lib_ = tmp_ / "música", trabajo_ = tmp_ / "tmp", cache_ = tmp_ / "datos.json";
};

}  // namespace

TEST(Biblioteca, SongExtensions) {
  const std::pair<const char*, bool> casos[] = {
      {"a.mp3", true},  {"A.MP3", true},   {"x.y.Flac", true}, {"b.alac", true}, {"c.wma", true},
      {"d.mp4", false}, {"e.m4v", false},  {".f.mp3", false},  {"mp3", false},   {"g.mp3.txt", false},
      {"h.", false},    {"i.opus", true},  {"j.aif", true},    {"k.caf", true},
  };
  for (const auto& [n, ok] : casos) EXPECT_EQ(mejoras::es_cancion(n), ok) << n;
}

TEST(Biblioteca, CachePath) {
  EXPECT_EQ(mejoras::_ruta_cache([] { return std::string("/datos/Korrelhaven"); }),
            "/datos/Korrelhaven/biblioteca_musica.json");
  const std::string casa = core::join(core::home_dir(), "biblioteca_musica.json");
  EXPECT_EQ(mejoras::_ruta_cache([]() -> std::string { throw std::runtime_error("sin permiso"); }), casa);
  EXPECT_EQ(mejoras::_ruta_cache({}), casa);
}

TEST(Biblioteca, WalkOrderAndLimit) {
  TempDir t;
  const std::string r = t / "lib";
  carpeta(r);
  for (const char* n : {"b.mp3", "Z.wav", "a.MP3", "é.flac", "ab.ogg", ".oculta.mp3", "v.mp4", "notas.txt"})
    escribir_bytes(r + "/" + n, "x");
  carpeta(r + "/sub");
  escribir_bytes(r + "/sub/s.wav", "x");
  carpeta(r + "/sub/hondo");
  escribir_bytes(r + "/sub/hondo/h.aiff", "x");
  carpeta(r + "/.oculta");
  escribir_bytes(r + "/.oculta/o.mp3", "x");
  carpeta(r + "/otra");
  escribir_bytes(r + "/otra/o.m4a", "x");
  ASSERT_EQ(::symlink((r + "/sub").c_str(), (r + "/enlace").c_str()), 0);

  // A folder's own songs by code point, then each subfolder whole, in the
  // order the file system lists them.
  std::vector<std::string> esperado{"Z.wav", "a.MP3", "ab.ogg", "b.mp3", "é.flac"};
  for (const auto& d : contenido(r)) {
    if (d == "sub") {
      esperado.push_back("sub/s.wav");
      esperado.push_back("sub/hondo/h.aiff");
    } else if (d == "otra") {
      esperado.push_back("otra/o.m4a");
    }
  }
  std::vector<std::string> got;
  for (const auto& [path, rel] : _listar_canciones(r)) {
    EXPECT_EQ(path, r + "/" + rel);
    got.push_back(rel);
  }
  EXPECT_EQ(got, esperado);
  EXPECT_TRUE(_listar_canciones(t / "no_existe").empty());
  EXPECT_TRUE(_listar_canciones(r + "/b.mp3").empty());

  // 3000 is tested after each folder: 2000 + 1500 keeps all 3500 and walks
  // no further; 2000 + 1000 is not above the limit and goes on.
  for (int mas : {1500, 1000}) {
    SCOPED_TRACE(mas);
    TempDir u;
    const std::string l = u / "lib";
    carpeta(l);
    carpeta(l + "/x");
    carpeta(l + "/x/y");
    for (int i = 0; i < 2000; ++i) escribir_bytes(l + "/" + std::to_string(i) + ".mp3", "");
    for (int i = 0; i < mas; ++i) escribir_bytes(l + "/x/" + std::to_string(i) + ".mp3", "");
    for (int i = 0; i < 10; ++i) escribir_bytes(l + "/x/y/" + std::to_string(i) + ".mp3", "");
    EXPECT_EQ(_listar_canciones(l).size(), mas == 1500 ? 3500u : 3010u);
  }
}

TEST(Biblioteca, CacheReader) {
  TempDir t;
  struct Caso {
    const char* texto;
    const char* dumps;  // "" for an empty cache
  };
  const Caso casos[] = {
      {R"({"a": {"x": NaN, "y": [Infinity, -Infinity, 1.5]}, "b": null})",
       R"({"a": {"x": NaN, "y": [Infinity, -Infinity, 1.5]}, "b": null})"},
      {R"({"NaN y Infinity": "NaN"})", R"({"NaN y Infinity": "NaN"})"},
      {"{\"can\\\"ción\": 1}", "{\"can\\\"ción\": 1}"},
      {"[1, 2]", ""},
      {"{NaN: 1}", ""},
      {"{\"a\": -NaN}", ""},
      {"{\"a\": 1", ""},
      {"\xEF\xBB\xBF{}", ""},
      {"{\"a\": \"\xFF\"}", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    escribir_bytes(t / "c.json", c.texto);
    core::DumpOptions o;
    o.ensure_ascii = false;
    const core::json v = _leer_cache(t / "c.json");
    EXPECT_EQ(core::py_json_dumps(v, o), *c.dumps ? c.dumps : "{}");
  }
  EXPECT_TRUE(_leer_cache(t / "no_existe.json").empty());
}

TEST_F(BibliotecaTest, AnalysesOnceAndKeepsTheCacheInPythonForm) {
  carpeta(lib_ + "/sub");
  tono(lib_ + "/canción.wav", 12 * 22050);
  mejoras_test::escribir_wav(lib_ + "/silencio.wav", 22050, 1, 11 * 22050, [](int64_t, int) { return 0.0f; });
  tono(lib_ + "/corta.wav", 220499);
  tono(lib_ + "/sub/justa.wav", 220500);
  // 20000 bytes of an 11-s song at 600 Hz is decoded; the same less one byte
  // is not even tried.
  tono(lib_ + "/grande.wav", 6652, 600);
  ASSERT_EQ(leer_bytes(lib_ + "/grande.wav").size(), 20000u);
  escribir_bytes(lib_ + "/pequeña.mp3", leer_bytes(lib_ + "/grande.wav").substr(0, 19999));

  std::vector<std::pair<double, std::string>> pasos;
  const Biblioteca b = analizar_biblioteca(lib_, trabajo_, [&](double f, const std::string& m) { pasos.emplace_back(f, m); },
                                           nullptr, cache_);
  EXPECT_EQ(nombres(b), (std::vector<std::string>{"canción.wav", "grande.wav", "silencio.wav", "sub/justa.wav"}));
  EXPECT_EQ(b.ilegibles, (std::vector<std::string>{"corta.wav", "pequeña.mp3"}));
  ASSERT_EQ(pasos.size(), 7u);
  EXPECT_EQ(pasos[0], (std::pair<double, std::string>{0.0, "Analizando tu música (1/6): canción.wav"}));
  EXPECT_EQ(pasos[5], (std::pair<double, std::string>{5.0 / 6.0, "Analizando tu música (6/6): justa.wav"}));
  EXPECT_EQ(pasos[6], (std::pair<double, std::string>{1.0, "Hecho"}));
  EXPECT_TRUE(contenido(trabajo_).empty());

  const core::json& justa = b.canciones[3].analisis;
  std::vector<std::string> claves;
  for (auto it = justa.begin(); it != justa.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"bpm", "bpm_confianza", "tonalidad", "lufs", "energia", "caracter",
                                              "duracion"}));
  EXPECT_EQ(justa["duracion"], 10.0);
  EXPECT_FALSE(justa["tonalidad"].contains("croma"));
  EXPECT_TRUE(std::isnan(b.canciones[2].analisis["tonalidad"]["confianza"].get<double>()));

  // The file: one line, ", " and ": ", raw non-ASCII, the bare NaN token,
  // keys "<absolute path>|<size>|<mtime>|v<version>", nothing left beside it.
  const std::string texto = leer_bytes(cache_);
  EXPECT_EQ(texto.front(), '{');
  EXPECT_EQ(texto.back(), '}');
  EXPECT_EQ(texto.find('\n'), std::string::npos);
  EXPECT_NE(texto.find("música/canción.wav|"), std::string::npos);
  EXPECT_NE(texto.find("\"confianza\": NaN"), std::string::npos);
  EXPECT_NE(texto.find("}, \"" + lib_), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((lib_ + "/sub/justa.wav").c_str(), &st), 0);
  EXPECT_NE(texto.find("\"" + lib_ + "/sub/justa.wav|" + std::to_string(st.st_size) + "|" +
                       std::to_string(st.st_mtim.tv_sec) + version() + "\": {\"bpm\": "),
            std::string::npos);
  EXPECT_EQ(contenido(tmp_.path).size(), 3u);  // música, tmp, datos.json

  // Again: everything from the cache (a work folder that does not exist
  // would fail any decoding), the file untouched.
  struct stat antes;
  ASSERT_EQ(::stat(cache_.c_str(), &antes), 0);
  const Biblioteca b2 = analizar_biblioteca(lib_, tmp_ / "no_existe", {}, nullptr, cache_);
  EXPECT_EQ(nombres(b2), nombres(b));
  EXPECT_EQ(b2.ilegibles, b.ilegibles);
  for (std::size_t i = 0; i < b.canciones.size(); ++i)
    EXPECT_EQ(core::py_json_dumps(b2.canciones[i].analisis), core::py_json_dumps(b.canciones[i].analisis));
  struct stat despues;
  ASSERT_EQ(::stat(cache_.c_str(), &despues), 0);
  EXPECT_EQ(despues.st_mtim.tv_sec, antes.st_mtim.tv_sec);
  EXPECT_EQ(despues.st_mtim.tv_nsec, antes.st_mtim.tv_nsec);
  EXPECT_EQ(leer_bytes(cache_), texto);
}

TEST_F(BibliotecaTest, EntriesOnlyGrowAndOthersAreKeptByteForByte) {
  // Someone else's entries (a moved song, non-finite numbers, non-ASCII) and
  // a null member for a song of this library.
  tono(lib_ + "/uno.wav", 11 * 22050);
  struct stat st;
  ASSERT_EQ(::stat((lib_ + "/uno.wav").c_str(), &st), 0);
  const std::string clave =
      lib_ + "/uno.wav|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + version();
  const std::string viejo =
      R"({"/otra/canción.mp3|123|45": {"bpm": 120.0, "tonalidad": {"confianza": NaN}, "x": [Infinity, -Infinity, 1e-05]}, ")" +
      clave + R"(": null})";
  escribir_bytes(cache_, viejo);
  const Biblioteca b = analizar_biblioteca(lib_, trabajo_, {}, nullptr, cache_);
  ASSERT_EQ(b.canciones.size(), 1u);
  const std::string texto = leer_bytes(cache_);
  const std::string prefijo = R"({"/otra/canción.mp3|123|45": {"bpm": 120.0, "tonalidad": {"confianza": NaN}, "x": [Infinity, -Infinity, 1e-05]}, ")" + clave + R"(": {"bpm": )";
  EXPECT_EQ(texto.substr(0, prefijo.size()), prefijo);

  // A song edited in place gets a second entry; the old one stays.
  tono(lib_ + "/uno.wav", 12 * 22050);
  analizar_biblioteca(lib_, trabajo_, {}, nullptr, cache_);
  const core::json c = _leer_cache(cache_);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(c.contains(clave));

  // A corrupt cache is replaced by this run's analyses alone.
  escribir_bytes(cache_, "{roto");
  analizar_biblioteca(lib_, trabajo_, {}, nullptr, cache_);
  EXPECT_EQ(_leer_cache(cache_).size(), 1u);
}

TEST_F(BibliotecaTest, EntriesOfAnotherVersionAreMadeAgainInTheirPlace) {
  // Entries stored by earlier code (keys without a version, or of another
  // version) load, but their songs are analysed again and the new entry
  // takes the old one's place; an entry of this version is used as it is.
  tono(lib_ + "/a.wav", 11 * 22050);
  tono(lib_ + "/b.wav", 11 * 22050, 22050, 0.2f);
  tono(lib_ + "/c.wav", 11 * 22050, 22050, 0.1f);
  auto archivo = [&](const std::string& n) {
    struct stat st;
    EXPECT_EQ(::stat((lib_ + "/" + n).c_str(), &st), 0);
    return lib_ + "/" + n + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec);
  };
  const std::string viejo = R"({")" + archivo("a.wav") + R"(": {"bpm": 1.0, "tonalidad": {"nombre": "vieja"}}, ")" +
                            archivo("b.wav") + R"(|v1": {"bpm": 2.0}, "/otra.mp3|1|2": {"bpm": 3.0}, ")" +
                            archivo("c.wav") + version() + R"(": {"bpm": 4.0}})";
  escribir_bytes(cache_, viejo);
  ASSERT_EQ(_leer_cache(cache_).size(), 4u);  // the earlier form loads

  const Biblioteca b = analizar_biblioteca(lib_, trabajo_, {}, nullptr, cache_);
  ASSERT_EQ(nombres(b), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
  EXPECT_NE(b.canciones[0].analisis["bpm"], 1.0);
  EXPECT_TRUE(b.canciones[0].analisis.contains("duracion"));
  EXPECT_NE(b.canciones[1].analisis["bpm"], 2.0);
  EXPECT_EQ(b.canciones[2].analisis["bpm"], 4.0);  // current: not analysed again

  const core::json c = _leer_cache(cache_);
  std::vector<std::string> claves;
  for (auto it = c.begin(); it != c.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{archivo("a.wav") + version(), archivo("b.wav") + version(),
                                              "/otra.mp3|1|2", archivo("c.wav") + version()}));
  EXPECT_EQ(c[archivo("a.wav") + version()], b.canciones[0].analisis);

  // Now every entry is current: the next run reads them all (a work folder
  // that does not exist would fail any decoding).
  const Biblioteca b2 = analizar_biblioteca(lib_, tmp_ / "no_existe", {}, nullptr, cache_);
  EXPECT_EQ(nombres(b2), nombres(b));
  EXPECT_TRUE(b2.ilegibles.empty());
}

TEST_F(BibliotecaTest, CancelNothingToDoAndUnwritableCache) {
  tono(lib_ + "/uno.wav", 11 * 22050);
  core::CancelToken cancel;
  cancel.cancel();
  int informes = 0;
  EXPECT_THROW(analizar_biblioteca(lib_, trabajo_, [&](double, const std::string&) { ++informes; }, &cancel, cache_),
               mejoras::Cancelado);
  EXPECT_EQ(informes, 0);
  EXPECT_FALSE(existe(cache_));

  // Cancelled while the song is decoded: no cache, no work file.
  core::CancelToken luego;
  EXPECT_THROW(analizar_biblioteca(lib_, trabajo_, [&](double, const std::string&) { luego.cancel(); }, &luego, cache_),
               mejoras::Cancelado);
  EXPECT_FALSE(existe(cache_));
  EXPECT_TRUE(contenido(trabajo_).empty());

  // No songs: the event is never looked at; one report.
  std::vector<std::pair<double, std::string>> p;
  const Biblioteca v = analizar_biblioteca(tmp_ / "no_existe", trabajo_,
                                           [&](double f, const std::string& m) { p.emplace_back(f, m); }, &cancel, cache_);
  EXPECT_TRUE(v.canciones.empty() && v.ilegibles.empty());
  EXPECT_EQ(p, (std::vector<std::pair<double, std::string>>{{1.0, "Hecho"}}));
  EXPECT_FALSE(existe(cache_));

  // A cache that cannot be written: the songs are still returned.
  const Biblioteca w = analizar_biblioteca(lib_, trabajo_, {}, nullptr, tmp_ / "no_existe/cache.json");
  EXPECT_EQ(w.canciones.size(), 1u);
}
