// What the page reads when a tool meets a damaged file: a Spanish sentence,
// never the media library's or the C++ library's own wording (which goes to
// the log), and what the runner's catch-all makes of every kind of failure.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/herramientas_audio.h"
#include "app/herramientas_color.h"
#include "app/herramientas_musica.h"
#include "app/runner.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "core/reasons.h"
#include "herramientas_fixture.h"
#include "media/av_input.h"

using namespace korrelhaven;
using namespace kh_herr;

namespace {

// A zip archive holding one small text file.
void zip(const std::string& ruta) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, ruta.c_str()), ARCHIVE_OK);
  const std::string datos(4000, 'x');
  archive_entry* x = archive_entry_new();
  archive_entry_set_pathname(x, "notas.txt");
  archive_entry_set_filetype(x, AE_IFREG);
  archive_entry_set_perm(x, 0644);
  archive_entry_set_size(x, static_cast<la_int64_t>(datos.size()));
  archive_write_header(a, x);
  archive_write_data(a, datos.data(), datos.size());
  archive_entry_free(x);
  archive_write_close(a);
  archive_write_free(a);
}

// A 16-bit mono WAV whose header gives `rate` samples a second, with one
// second of silence at 48 kHz after it.
void wav_con_frecuencia(const std::string& ruta, uint32_t rate) {
  auto u32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  };
  const uint32_t datos = 48000 * 2;
  std::string h = "RIFF";
  u32(h, 36 + datos);
  h += "WAVEfmt ";
  u32(h, 16);
  u16(h, 1);
  u16(h, 1);
  u32(h, rate);
  u32(h, rate * 2);
  u16(h, 2);
  u16(h, 16);
  h += "data";
  u32(h, datos);
  h.append(datos, '\0');
  std::ofstream(ruta, std::ios::binary) << h;
}

// Words of the libraries' own texts that must never reach the page.
const char* const INGLES[] = {"Invalid", "invalid", "data found", "input", "Error", "error", "No such", "denied",
                              "space left", "Generic", "external", "library", "std::", "basic_string", "vector",
                              "bad_alloc", "moov", "atom", "not found", "Operation", "End of file"};

}  // namespace

// Every damaged file through the improvement, mastering, colour and tempo
// tools: the job fails with "Algo ha fallado." and the file's name followed by
// the sentence of the table.
TEST_F(Herramientas, ArchivoDanadoSeExplicaEnEspanol) {
  const std::string d = tmp + "/suelto/";
  std::ofstream(d + "vacio.mp4");
  zip(d + "comprimido.mov");
  const std::string entero = tmp + "/entero.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i", "sine=f=220:d=2",
          "-c:v", "mpeg4", "-c:a", "aac", "-shortest", entero});
  {
    const std::string todo = core::read_file(entero);
    ASSERT_GT(todo.size(), 3000u);
    std::ofstream(d + "cortado.mp4", std::ios::binary) << todo.substr(0, todo.size() / 3);
  }
  wav_con_frecuencia(d + "cero.wav", 0);
  wav_con_frecuencia(d + "absurda.wav", 4000000000u);

  const std::string danado = core::MOTIVO_DANADO;
  auto en = [](const std::string& nombre, std::string motivo) {
    motivo[0] = static_cast<char>(motivo[0] - 'A' + 'a');
    return nombre + ": " + motivo;
  };
  struct Caso {
    std::string archivo;
    std::string motivo;
  };
  const std::vector<Caso> casos = {
      {"vacio.mp4", en("vacio.mp4", core::MOTIVO_VACIO)},
      {"comprimido.mov", en("comprimido.mov", danado)},
      {"cortado.mp4", en("cortado.mp4", danado)},
      {"cero.wav", en("cero.wav", danado)},
      {"absurda.wav", en("absurda.wav", danado)},
  };
  struct Herramienta {
    std::string nombre;
    std::function<json(const core::CancelToken&, const std::string&)> correr;
  };
  const std::vector<Herramienta> herramientas = {
      {"audio",
       [](const core::CancelToken& c, const std::string& p) {
         return run_audio(c, json::array({{{"path", p}}}), "media", false, "", false);
       }},
      {"master", [](const core::CancelToken& c, const std::string& p) { return run_master(c, p, "tv", false, ""); }},
      {"color",
       [](const core::CancelToken& c, const std::string& p) {
         return run_color(c, p, "look", {}, "teal_orange", 0.8, true, "lut", "mp4");
       }},
      {"tempo", [](const core::CancelToken& c, const std::string& p) { return run_tempo(c, {p}, "tiempos", "25"); }},
  };
  for (const auto& h : herramientas) {
    for (const auto& c : casos) {
      SCOPED_TRACE(h.nombre + " " + c.archivo);
      const std::string p = d + c.archivo;
      auto correr = h.correr;
      _start_tool(h.nombre, [correr, p](const core::CancelToken& t) { return correr(t, p); });
      json t = esperar_herramienta();
      EXPECT_EQ(t["message"], "Algo ha fallado.");
      ASSERT_TRUE(t["error"].is_string()) << t.dump();
      const std::string e = t["error"];
      EXPECT_EQ(e, c.motivo);
      for (const char* w : INGLES) EXPECT_EQ(e.find(w), std::string::npos) << w << " in " << e;
    }
  }
}

// The catch-all's text for each kind of failure: the carried sentence, the
// errno table, memory, the program's own Spanish text, and a general
// sentence for anything that speaks the C++ or JSON library's language.
TEST(TextoDeError, CadaFalloConSuFrase) {
  auto de = [](auto&& lanzar) {
    try {
      lanzar();
    } catch (...) {
      return error_text(std::current_exception());
    }
    return std::string("(nada)");
  };
  struct Caso {
    std::string que;
    std::function<void()> lanzar;
    std::string texto;
  };
  const std::vector<Caso> casos = {
      {"media", [] { throw media::AvError("/x/a.mp4: Invalid data found when processing input", AVERROR_INVALIDDATA); },
       core::MOTIVO_DANADO},
      {"codificador", [] { throw media::AvError("libx264: Generic error in an external library", AVERROR_EXTERNAL); },
       core::MOTIVO_GENERAL},
      {"media sin memoria", [] { throw media::AvError("decode: Cannot allocate memory", AVERROR(ENOMEM)); },
       core::MOTIVO_MEMORIA},
      {"disco lleno",
       [] { throw std::system_error(ENOSPC, std::generic_category(), "no se pudo escribir /x/a.wav"); },
       core::MOTIVO_SIN_ESPACIO},
      {"cuota", [] { throw std::system_error(EDQUOT, std::generic_category(), "x"); }, core::MOTIVO_SIN_ESPACIO},
      {"permiso", [] { throw std::system_error(EACCES, std::generic_category(), "x"); }, core::MOTIVO_SIN_PERMISO},
      {"solo lectura", [] { throw std::system_error(EROFS, std::generic_category(), "x"); },
       core::MOTIVO_SIN_PERMISO},
      {"ya no está", [] { throw std::filesystem::filesystem_error("cannot open", "/x/a.wav",
                                                                   std::make_error_code(std::errc::no_such_file_or_directory)); },
       core::MOTIVO_NO_ESTA},
      {"grande", [] { throw std::system_error(EFBIG, std::generic_category(), "x"); }, core::MOTIVO_GRANDE},
      {"otro errno", [] { throw std::system_error(EIO, std::generic_category(), "x"); }, core::MOTIVO_GENERAL},
      {"bad_alloc", [] { throw std::bad_alloc(); }, core::MOTIVO_MEMORIA},
      {"length_error", [] { std::string s; s.reserve(s.max_size() + 1); }, core::MOTIVO_GENERAL},
      {"out_of_range", [] { (void)std::vector<int>(3).at(5); }, core::MOTIVO_GENERAL},
      {"json", [] { (void)json::parse("[1]").at("k"); }, core::MOTIVO_GENERAL},
      {"stoi", [] { (void)std::stoi("x"); }, core::MOTIVO_GENERAL},
      {"vacía", [] { throw std::runtime_error(""); }, core::MOTIVO_GENERAL},
      {"no excepción", [] { throw 7; }, core::MOTIVO_GENERAL},
      {"propia", [] { throw std::runtime_error("el audio dura menos de un segundo"); },
       "el audio dura menos de un segundo"},
  };
  for (const auto& c : casos) EXPECT_EQ(de(c.lanzar), c.texto) << c.que;
}

// The program's own Spanish texts reach the page whole, whatever words the
// user's paths hold; only the failure's type decides.
TEST(TextoDeError, LosTextosPropiosLleganEnteros) {
  const std::vector<std::string> textos = {
      "no se puede leer /Users/ana/Custodia/boda.mov",
      "Bristol 2024: falta el audio de la cámara",
      "/bodas/vector de pruebas/a.wav: el archivo está vacío.",
      "no se ha podido escribir boda__final.wav",
      "la carpeta «bad moon» no existe",
  };
  for (const auto& t : textos) {
    for (int tipo = 0; tipo < 2; ++tipo) {
      std::string visto;
      try {
        if (tipo == 0) throw std::runtime_error(t);
        throw std::invalid_argument(t);
      } catch (...) {
        visto = error_text(std::current_exception());
      }
      EXPECT_EQ(visto, t) << tipo;
    }
  }
}
