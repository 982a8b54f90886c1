// The self-test: its report and console lines, each check on hand-made job
// results and fake services, the ways a run ends early, and the real
// program's "--autoprueba" on its synthetic wedding with a live keychain.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/version.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/paths.h"
#include "core/pytext.h"
#include "core/subprocess.h"
#include "diagnostics/autoprueba.h"
#include "diagnostics/escena.h"
#include "diagnostics/medios_prueba.h"
#include "media/tools.h"

namespace fs = std::filesystem;
using core::json;

namespace {

// The built executable itself. The AutopruebaPrograma tests start it as a child process, while the
// other suites call the self-test functions inside this process.
const std::string kProgram = std::string(KH_BINARY_DIR) + "/korrelhaven";

// Owns a fresh temporary directory and removes its whole tree at scope exit, also when a failed
// ASSERT leaves the test early. Hold it in one place and do not copy it, because each copy would
// remove the same tree.
struct Dir {
  Dir() : path(core::make_temp_dir("kh-autoprueba-test-")) {}
  ~Dir() { core::remove_tree(path); }
  std::string sub(const std::string& n) const { return core::join(path, n); }
  std::string path;
};

// A report whose console lines are kept.
struct Consola {
  std::vector<std::string> lineas;
  // The callback captures this, so a Consola has to stay where it was built: a copied or moved one
  // would still append to the first object's lineas. lineas is declared before inf so that it
  // exists by the time the report can write a line.
  autoprueba::Informe inf{[this](const std::string& s) { lineas.push_back(s); }};
};

// The program back end (and the packaged flag) for one scope.
struct SinBibliotecas {
  // The override is process-wide state, so the code under test sees it without being handed
  // anything. The destructor puts the normal back end back even after an exception or a failed
  // ASSERT, which keeps later tests unaffected.
  explicit SinBibliotecas(bool compilado) { media::set_backend_for_tests(false, compilado); }
  ~SinBibliotecas() { media::reset_backend_for_tests(); }
};

// A final newline adds no empty element, so back() is the last line printed: "a\nb\n" gives two
// entries. Blank lines in between are kept, which matters where lines are counted.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Keys in iteration order. The expected lists are not alphabetical ("paso", "ok", "detalle"), so
// the comparisons depend on core::json keeping the order of insertion.
std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Services that let main run without the host's keychain or certificates: the first lambda makes
// the keychain step skip itself, the second reports success at once. The remaining callbacks are
// left as Servicios creates them.
autoprueba::Servicios sin_llavero() {
  autoprueba::Servicios s;
  s.llavero_disponible = [] { return false; };
  s.certificados_comprobar = [] { return std::pair<bool, std::string>{true, "certificados del sistema"}; };
  return s;
}

// Nothing is created at the path, so these records suit only the steps that work on job data and
// not those that open media.
engine::ClipRecord clip(int id, const std::string& name) {
  engine::ClipRecord c;
  c.id = id;
  c.name = name;
  c.path = "/boda/" + name;
  return c;
}

// A finished job over the recorder and the five camera clips, every clip on
// its true place plus the given error (seconds).
engine::SyncResult job_con(const std::map<std::string, double>& errores = {}) {
  engine::SyncResult j;
  j.clips.push_back(clip(0, "GRABADORA.WAV"));
  // The recorder sits at 3 s and not at 0, so a check that forgot to subtract its position would
  // be wrong by 3000 ms.
  j.positions[0] = 3.0;
  j.synced.insert(0);
  int id = 1;
  for (const auto& c : autoprueba::CLIPS) {
    j.clips.push_back(clip(id, c.file));
    auto e = errores.find(c.file);
    // Position is recorder offset plus true start plus error. A001.MP4 starts at 12 s, so an error
    // of 0.5 puts it at 15.5; taking off 3 and 12 leaves the 0.5 s to be measured.
    j.positions[id] = 3.0 + c.start + (e == errores.end() ? 0.0 : e->second);
    j.synced.insert(id);
    ++id;
  }
  return j;
}

}  // namespace

// Covers the three forms a detail can take (given, left out, empty) and that paso returns the
// result it was given, so a caller can branch on it.
TEST(AutopruebaInforme, StepLinesAndRecords) {
  Consola c;
  EXPECT_TRUE(c.inf.paso("Crear boda de prueba", true, "6 archivos"));
  EXPECT_FALSE(c.inf.paso("Crear copia corregida", false, "GRABADORA.WAV"));
  // No detail: the name alone, not even the two blanks.
  EXPECT_FALSE(c.inf.paso("Masterizar película (imagen intacta)", false));
  EXPECT_TRUE(c.inf.paso("Otro", true, ""));
  // The mark is padded to six characters, which lines up the names: "OK" takes four blanks and
  // "FALLO" takes one. Two blanks divide the name from the detail, and the parsing of the console
  // in the last test relies on them.
  EXPECT_EQ(c.lineas, (std::vector<std::string>{"OK    Crear boda de prueba  6 archivos",
                                                "FALLO Crear copia corregida  GRABADORA.WAV",
                                                "FALLO Masterizar película (imagen intacta)", "OK    Otro"}));
  const json& pasos = c.inf.datos["pasos"];
  // An ASSERT, because the indexing below would read past the end of a const array if steps were
  // missing.
  ASSERT_EQ(pasos.size(), 4u);
  EXPECT_EQ(keys_of(pasos[0]), (std::vector<std::string>{"paso", "ok", "detalle"}));
  EXPECT_EQ(pasos[1], json({{"paso", "Crear copia corregida"}, {"ok", false}, {"detalle", "GRABADORA.WAV"}}));
  EXPECT_EQ(pasos[2]["detalle"], "");
  // The last step passed, yet the overall result stays false: one failure is enough and a later
  // success does not clear it.
  EXPECT_EQ(c.inf.datos["ok"], false);
}

TEST(AutopruebaLector, WithTheLibrariesEveryPartLoads) {
  Consola c;
  autoprueba::_paso_lector(c.inf);
  ASSERT_EQ(c.lineas.size(), 2u);
  // rfind with position 0 is a "starts with" test. Only the fixed part is compared, since the
  // version text depends on the FFmpeg in use.
  EXPECT_EQ(c.lineas[0].rfind("OK    Lector de vídeo interno (FFmpeg)  versión ", 0), 0u) << c.lineas[0];
  EXPECT_EQ(c.lineas[1], "OK    Lector de vídeo completo  todas las piezas");
  // The expected triple comes from the macros of the headers this test was compiled with, so the
  // test and the program must be built and run against the same FFmpeg.
  EXPECT_EQ(c.inf.datos["libavcodec"], "(" + std::to_string(LIBAVCODEC_VERSION_MAJOR) + ", " +
                                           std::to_string(LIBAVCODEC_VERSION_MINOR) + ", " +
                                           std::to_string(LIBAVCODEC_VERSION_MICRO) + ")");
}

TEST(AutopruebaLector, WithoutTheLibraries) {
  {
    // A development build goes on with the programs: the failure is recorded,
    // the full-reader check is left out.
    SinBibliotecas sin(false);
    Consola c;
    autoprueba::_paso_lector(c.inf);
    // AV_ERROR() is read while the override is still in force, so it gives the same load error
    // that the step has just reported.
    EXPECT_EQ(c.lineas, std::vector<std::string>{"FALLO Lector de vídeo interno (FFmpeg)  NO CARGA: " +
                                                 media::AV_ERROR()});
    EXPECT_FALSE(c.inf.datos.contains("libavcodec"));
  }
  {
    // The packaged program must have its own: the run cannot go on.
    SinBibliotecas sin(true);
    Consola c;
    try {
      autoprueba::_paso_lector(c.inf);
      // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW because
      // the message is checked too.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "La app compilada debe usar su propio FFmpeg");
    }
    // The failed step was recorded before the exception left the function, so the report still
    // shows what went wrong.
    EXPECT_EQ(c.inf.datos["pasos"].size(), 1u);
  }
}

TEST(AutopruebaMain, PackagedProgramWithoutLibrariesStopsAtOnce) {
  Dir d;
  // Neither level of this path exists yet, so main has to create the parents as well before it can
  // write the report.
  const std::string out = d.sub("nueva/carpeta");
  int code;
  testing::internal::CaptureStdout();
  {
    // The override lasts just for the call to main; the checks below work on the captured text and
    // the written file.
    SinBibliotecas sin(true);
    code = autoprueba::main(out, sin_llavero());
  }
  // Fetching the text also ends the capture, so it comes before the first check and failure
  // messages reach the real console.
  const auto lines = split_lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(code, 1);
  // Exactly the failed step, the error and the result. More lines would mean that the run went on
  // after the exception.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("FALLO Lector de vídeo interno (FFmpeg)  NO CARGA: ", 0), 0u);
  EXPECT_NE(lines[1].find("La app compilada debe usar su propio FFmpeg"), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(RESULTADO: HAY FALLOS \(\d+ s\))"))) << lines[2];

  const json r = json::parse(core::read_file(core::join(out, "autoprueba.json")));
  // No "libavcodec" key, since the reader never loaded. "error" is added after the fixed keys and
  // "segundos" closes the report.
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"ok", "pasos", "plataforma", "compilador", "ffmpeg", "congelado",
                                                  "error", "segundos"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["pasos"].size(), 1u);
  EXPECT_EQ(r["ffmpeg"], false);
  EXPECT_EQ(r["congelado"], true);
  // The error is printed as a bare line, without a mark or prefix, and the report holds the
  // identical text.
  EXPECT_EQ(r["error"].get<std::string>(), lines[1]);
  // No wedding was built.
  EXPECT_FALSE(fs::exists(core::join(out, "boda_prueba")));
}

TEST(AutopruebaMain, AnErrorEndsTheStepsAndTheRunFails) {
  // The media folder cannot be made: every step so far passed, yet the run
  // has failed, and the report still lands in the folder, whole.
  Dir d;
  const std::string out = d.sub("out");
  fs::create_directories(out);
  // A regular file occupies the name of the media folder, so creating that folder fails after the
  // two reader steps have passed.
  core::write_file_atomic(core::join(out, "boda_prueba"), "no soy una carpeta");
  // A leftover report that is not valid JSON: if main did not replace it, the parse below would
  // throw.
  core::write_file_atomic(core::join(out, "autoprueba.json"), "de una ejecución anterior");
  testing::internal::CaptureStdout();
  const int code = autoprueba::main(out, sin_llavero());
  const auto lines = split_lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(code, 1);
  // Two reader steps, the error and the result make four. This is a lower bound, so the result is
  // looked up with back() and not by index.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("OK    Lector de vídeo interno (FFmpeg)", 0), 0u);
  EXPECT_EQ(lines[1], "OK    Lector de vídeo completo  todas las piezas");
  EXPECT_NE(lines[2].find("boda_prueba"), std::string::npos) << lines[2];
  EXPECT_EQ(lines.back().rfind("RESULTADO: HAY FALLOS (", 0), 0u) << lines.back();

  const std::string text = core::read_file(core::join(out, "autoprueba.json"));
  const json r = json::parse(text);
  EXPECT_EQ(r["ok"], false);
  // Both recorded steps passed, so the false "ok" above can come only from the error. A result
  // worked out from the steps alone would have been true.
  EXPECT_EQ(r["pasos"].size(), 2u);
  EXPECT_TRUE(r.contains("libavcodec"));
  EXPECT_EQ(keys_of(r).back(), "segundos");
  EXPECT_EQ(r["error"].get<std::string>(), lines[2]);
  // One blank per level, non-ASCII as it is, nothing after the closing brace.
  EXPECT_EQ(text.rfind("{\n \"ok\": false,\n \"pasos\": [\n  {\n   \"paso\": \"Lector de vídeo interno (FFmpeg)\",", 0),
            0u)
      << text;
  // The file ends without a newline.
  EXPECT_EQ(text.back(), '}');
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_TRUE(e.path().filename() == "boda_prueba" || e.path().filename() == "autoprueba.json") << e.path();
}

TEST(AutopruebaPasos, SynchronisationAndClock) {
  {
    Consola c;
    engine::SyncResult j = job_con();
    // 401.5 is shown in two ways: with one decimal and a comma on the clock line, and rounded to
    // 402 in the step's detail. The path with an apostrophe must not appear on the console, only
    // that a copy was made.
    j.drift_info.push_back(json({{"name", "GRABADORA.WAV"}, {"ppm", 401.5}, {"corrected", true},
                                 {"file", "/x/audio corregido/G's.wav"}}));
    autoprueba::_paso_sincronizar(c.inf, j);
    autoprueba::_paso_deriva(c.inf, j);
    EXPECT_EQ(c.lineas, (std::vector<std::string>{
                            "OK    Sincronizar todos los clips por audio  6 de 6",
                            "   reloj: GRABADORA.WAV se adelanta 401,5 ppm · copia corregida",
                            "OK    Medir el desfase de reloj  medido 402 ppm (real 400)"}));
  }
  {
    // One clip placed by camera time only, one not placed at all, no drift
    // report.
    Consola c;
    engine::SyncResult j = job_con();
    // Clip 2 remains in synced but is also in approx, and that alone takes it out of the count.
    // With clip 4 removed from synced, 6 - 1 - 1 leaves the expected 4.
    j.approx.insert(2);
    j.synced.erase(4);
    autoprueba::_paso_sincronizar(c.inf, j);
    autoprueba::_paso_deriva(c.inf, j);
    // With no drift entry the measured value counts as 0 ppm, which is a failed step and not an
    // exception.
    EXPECT_EQ(c.lineas, (std::vector<std::string>{"FALLO Sincronizar todos los clips por audio  4 de 6",
                                                  "   reloj: ninguna grabadora con desfase",
                                                  "FALLO Medir el desfase de reloj  medido 0 ppm (real 400)"}));
  }
  // The bound is strict on both sides.
  for (auto [ppm, ok] : {std::pair{375.0, false}, {375.1, true}, {424.9, true}, {425.0, false}, {-400.0, false}}) {
    Consola c;
    engine::SyncResult j = job_con();
    j.drift_info.push_back(json({{"name", "GRABADORA.WAV"}, {"ppm", ppm}, {"corrected", false}}));
    autoprueba::_paso_deriva(c.inf, j);
    // The step passes when the distance to 400 is under 25: 375.1 is 24.9 away and passes, 375.0
    // is exactly 25 away and fails. -400 has the right size but the wrong sign, so the sign
    // counts. "corrected" is false throughout, so it plays no part here.
    EXPECT_EQ(c.inf.datos["pasos"][0]["ok"], ok) << ppm;
  }
}

TEST(AutopruebaPasos, RecorderAndPrecision) {
  // Written out by hand and not taken from CLIPS, which job_con uses. A changed start time in one
  // of them alone shows up as an error below.
  const std::vector<std::pair<std::string, double>> truth = {
      {"A001.MP4", 12.0}, {"A002.MP4", 140.0}, {"A003.MP4", 250.0}, {"B001.MOV", 40.0}, {"B002.MOV", 190.0}};
  {
    // The two errors have opposite signs, and the worst goes by absolute size: 31.25 ms against
    // 15.625 ms. A plain maximum would pick the second.
    engine::SyncResult j = job_con({{"A002.MP4", -0.03125}, {"B001.MOV", 0.015625}});
    const engine::ClipRecord& g = autoprueba::_grabadora(j);
    EXPECT_EQ(g.id, 0);
    EXPECT_NEAR(autoprueba::_peor_error_ms(j, g, truth), 31.25, 1e-9);
  }
  {
    // The recorder switched to its corrected copy is found by the mark, and
    // the clips are measured from it.
    engine::SyncResult j = job_con({{"A001.MP4", 0.5}});
    j.clips[0].name = "GRABADORA - corregido Velmorante.wav";
    j.clips[0].corrected = true;
    // With the new name and the swapped order, neither the original file name nor the first place
    // leads to the recorder; only the mark does. Positions are keyed by id, so the swap leaves
    // them valid.
    std::swap(j.clips[0], j.clips[1]);
    EXPECT_EQ(autoprueba::_grabadora(j).id, 0);
    EXPECT_NEAR(autoprueba::_peor_error_ms(j, autoprueba::_grabadora(j), truth), 500.0, 1e-6);
  }
  {
    // None of the camera clips in the job.
    engine::SyncResult j;
    j.clips.push_back(clip(0, "GRABADORA.WAV"));
    j.positions[0] = 0.0;
    const double w = autoprueba::_peor_error_ms(j, autoprueba::_grabadora(j), truth);
    // With nothing to compare the result is huge and not 0, so an empty job cannot pass for a
    // perfectly aligned one.
    EXPECT_EQ(w, 1e9);
    // The value also has to print as plain digits, without an exponent or thousands separators,
    // and with a decimal comma.
    EXPECT_EQ(core::fixed_es(w, 1), "1000000000,0");
  }
  {
    engine::SyncResult j;
    j.clips.push_back(clip(0, "A001.MP4"));
    // A clip that has neither the recorder's name nor the corrected mark is not accepted in its
    // place.
    EXPECT_THROW(autoprueba::_grabadora(j), std::runtime_error);
  }
}

TEST(AutopruebaPasos, Keychain) {
  // An in-memory keychain with a switch for each way to go wrong: not available, refusing to
  // store, and not deleting.
  struct Fake {
    std::map<std::string, std::string> items;
    bool disponible = true, acepta = true, borra = true;
    // The callbacks capture this, so the Fake has to outlive the Servicios it hands out. They read
    // the switches when called, so a test may set them before or after.
    autoprueba::Servicios servicios() {
      autoprueba::Servicios s;
      s.llavero_disponible = [this] { return disponible; };
      s.llavero_guardar = [this](const std::string& k, const std::string& v) {
        if (!acepta) return false;
        items[k] = v;
        return true;
      };
      // The return type is spelled out because the two returns, nullopt and a string, would not
      // deduce to one type.
      s.llavero_leer = [this](const std::string& k) -> std::optional<std::string> {
        auto it = items.find(k);
        if (it == items.end()) return std::nullopt;
        return it->second;
      };
      s.llavero_borrar = [this](const std::string& k) {
        if (borra) items.erase(k);
      };
      return s;
    }
  };
  {
    Fake f;
    std::string guardado;
    autoprueba::Servicios s = f.servicios();
    // The original callback is copied out first. The wrapper replaces the member, so calling
    // through s from inside it would recurse without end.
    auto guardar = s.llavero_guardar;
    s.llavero_guardar = [&](const std::string& k, const std::string& v) {
      EXPECT_EQ(k, "autoprueba");
      guardado = v;
      return guardar(k, v);
    };
    Consola c;
    autoprueba::_paso_llavero(c.inf, s);
    EXPECT_EQ(c.lineas, std::vector<std::string>{"OK    Llavero del sistema (claves)  guardar, leer y borrar"});
    // The step cleans up after itself: its item is gone once it has succeeded.
    EXPECT_TRUE(f.items.empty());
    // Twelve characters, one of them a capital outside ASCII.
    EXPECT_EQ(core::codepoints(guardado), 12u);
    EXPECT_NE(guardado.find("Ñ"), std::string::npos);
  }
  {
    Fake f;
    f.disponible = false;
    Consola c;
    autoprueba::_paso_llavero(c.inf, f.servicios());
    EXPECT_TRUE(c.lineas.empty());
    // An unavailable keychain is skipped, not failed: no step is recorded, so the overall result
    // is not affected.
    EXPECT_TRUE(c.inf.datos["pasos"].empty());
  }
  {
    Fake f;
    f.acepta = false;
    Consola c;
    autoprueba::_paso_llavero(c.inf, f.servicios());
    ASSERT_EQ(c.lineas.size(), 1u);
    EXPECT_EQ(c.lineas[0].rfind("FALLO Llavero del sistema (claves)  no se ha podido usar: ", 0), 0u) << c.lineas[0];
  }
  {
    // Stored and read back, but the item outlives its deletion.
    Fake f;
    f.borra = false;
    Consola c;
    autoprueba::_paso_llavero(c.inf, f.servicios());
    // The detail is the same as on success; only the mark differs. The step therefore has to look
    // for the item again after deleting it, since the callback itself reports nothing.
    EXPECT_EQ(c.lineas, std::vector<std::string>{"FALLO Llavero del sistema (claves)  guardar, leer y borrar"});
  }
}

TEST(AutopruebaPasos, Mastering) {
  Dir d;
  // Six seconds of a 440 Hz tone, in a film with picture.
  std::vector<float> x(6 * autoprueba::FS);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / autoprueba::FS));
  const std::string film = d.sub("A001.MP4");
  autoprueba::_write_video(film, x, 25, "aac");
  // The hash is taken before mastering and compared afterwards, so any change to the source film
  // is noticed.
  const std::string before = autoprueba::_sha(film);
  {
    Consola c;
    autoprueba::_paso_master(c.inf, film, d.sub("master"));
    ASSERT_EQ(c.lineas.size(), 1u);
    // Accepts -13,0 to -14,9 LUFS, which leaves room for the encoder while still showing that the
    // loudness was measured. "imagen idéntica" must match literally.
    EXPECT_TRUE(std::regex_match(c.lineas[0], std::regex(R"(OK    Masterizar película \(imagen intacta\)  imagen idéntica · -1[34],\d LUFS)")))
        << c.lineas[0];
  }
  EXPECT_EQ(autoprueba::_sha(film), before);
  {
    // An error of the mastering is the step's detail; nothing escapes.
    Consola c;
    EXPECT_NO_THROW(autoprueba::_paso_master(c.inf, d.sub("no existe.MP4"), d.sub("master2")));
    ASSERT_EQ(c.lineas.size(), 1u);
    EXPECT_EQ(c.lineas[0].rfind("FALLO Masterizar película (imagen intacta)  ", 0), 0u) << c.lineas[0];
    // The line must be longer than the fixed prefix, so the error text may not be empty.
    EXPECT_GT(c.lineas[0].size(), std::strlen("FALLO Masterizar película (imagen intacta)  "));
  }
}

TEST(AutopruebaPrograma, DefaultFolderIsInTheHomeFolder) {
  // "--autoprueba" as the last argument: the folder is "Velmorante autoprueba"
  // in the home folder. A file in place of its media folder ends the run at
  // once, with its report there.
  Dir home;
  const std::string out = home.sub("Velmorante autoprueba");
  fs::create_directories(out);
  core::write_file_atomic(core::join(out, "boda_prueba"), "x");
  // HOME is replaced for the child process alone, so the default folder falls inside the temporary
  // directory and not in the real home.
  auto r = core::run_process({kProgram, "--autoprueba"}, {.timeout_s = 60, .extra_env = {"HOME=" + home.path}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nRESULTADO: HAY FALLOS ("), std::string::npos) << r.out;
  const json j = json::parse(core::read_file(core::join(out, "autoprueba.json")));
  EXPECT_TRUE(j.contains("error"));
}

namespace {

// Stream facts of a clip, from the ffprobe program: codec, size, rate and
// packets counted.
json streams_of(const std::string& path) {
  // Without -count_packets ffprobe leaves out nb_read_packets. ffprobe lists streams by index,
  // which the caller uses to expect video first and audio second.
  auto r = core::run_process({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                              "stream=codec_type,codec_name,width,height,r_frame_rate,channels,sample_rate,nb_read_packets",
                              "-of", "json", path},
                             {.timeout_s = 60});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out)["streams"];
}

// memcpy reads from any offset without alignment trouble, but in the byte order of the host, so
// the value is right on little-endian machines. The caller must make sure that four bytes exist at
// the offset.
uint32_t le32(const std::string& b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// As le32, for two bytes.
uint16_t le16(const std::string& b, std::size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

}  // namespace

// The whole self-test as a user runs it, with a Secret Service of its own
// (gnome-keyring in a private D-Bus session), so that the keychain step runs
// for real.
TEST(AutopruebaPrograma, SyntheticWeddingAllPasses) {
  for (const char* prog : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "ffprobe"})
    ASSERT_TRUE(core::which(prog)) << prog << " is not installed (scripts/install-deps)";
  Dir d;
  const std::string home = d.sub("home"), run = d.sub("run"), out = d.sub("salida");
  fs::create_directories(home);
  fs::create_directories(run);
  // The runtime directory is made accessible to its owner alone, as the XDG rules for
  // XDG_RUNTIME_DIR require.
  fs::permissions(run, fs::perms::owner_all);
  // With sh -c the next two arguments become $0 and $1: the program and its output folder. The
  // keyring is unlocked first, and exit 3 tells a daemon that would not start from a failed
  // self-test. exec replaces the shell, so the exit code seen here is the program's own.
  const char* script =
      "printf kh-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || exit 3; "
      "exec \"$0\" --autoprueba \"$1\"";
  // The display and bus variables are removed so that the run can neither reach the desktop's
  // keyring nor open a prompt. Home, runtime and temporary folders all lie inside the test
  // directory. The same list is used again for the second run.
  const std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                         "DBUS_SESSION_BUS_ADDRESS", "HOME=" + home, "XDG_RUNTIME_DIR=" + run,
                                         "TMPDIR=" + d.path, "dbus-run-session", "--", "sh", "-c", script, kProgram,
                                         out};
  auto r = core::run_process(argv, {.timeout_s = 600});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines.back(), m, std::regex(R"(RESULTADO: TODO BIEN \((\d+) s\))"))) << r.out;

  const std::string text = core::read_file(core::join(out, "autoprueba.json"));
  const json rep = json::parse(text);
  EXPECT_EQ(rep["ok"], true) << text;
  // Against a run that stopped early, "error" is absent and "libavcodec" is there, just before the
  // closing "segundos".
  EXPECT_EQ(keys_of(rep), (std::vector<std::string>{"ok", "pasos", "plataforma", "compilador", "ffmpeg", "congelado",
                                                    "libavcodec", "segundos"}));
  char secs[32];
  // The console shows the report's seconds rounded to a whole number, so the same rounding is
  // applied before comparing.
  std::snprintf(secs, sizeof secs, "%.0f", rep["segundos"].get<double>());
  EXPECT_EQ(m[1].str(), secs);

  // The order is that of the run. The list is checked against both the report and the console, so
  // a new, renamed or moved step has to be changed here too.
  const std::vector<std::string> names = {"Lector de vídeo interno (FFmpeg)",
                                          "Lector de vídeo completo",
                                          "Crear boda de prueba",
                                          "Leer archivos",
                                          "Sincronizar todos los clips por audio",
                                          "Medir el desfase de reloj",
                                          "Crear copia corregida",
                                          "Duración de la copia corregida",
                                          "Reutilizar la copia corregida al repetir",
                                          "Precisión de la sincronización",
                                          "Llavero del sistema (claves)",
                                          "Conexiones seguras (certificados)",
                                          "Crear XML para Premiere",
                                          "Masterizar película (imagen intacta)",
                                          "Originales sin tocar"};
  std::map<std::string, std::string> detalle;
  std::vector<std::string> got;
  for (const auto& p : rep["pasos"]) {
    got.push_back(p["paso"]);
    detalle[p["paso"]] = p["detalle"];
    EXPECT_EQ(p["ok"], true) << p;
  }
  EXPECT_EQ(got, names);
  EXPECT_EQ(detalle["Crear boda de prueba"], "6 archivos");
  // 330 s recorded by a clock 400 ppm fast give 330 × 1.0004 = 330.132 s, shown with two decimals.
  EXPECT_EQ(detalle["Leer archivos"], "duración 330,13 s");
  EXPECT_EQ(detalle["Sincronizar todos los clips por audio"], "6 de 6");
  // Accepts 380 to 419 ppm, a narrower band than the step itself allows.
  EXPECT_TRUE(std::regex_match(detalle["Medir el desfase de reloj"], std::regex(R"(medido (3[89]\d|4[01]\d) ppm \(real 400\))")))
      << detalle["Medir el desfase de reloj"];
  EXPECT_EQ(detalle["Crear copia corregida"], "GRABADORA - corregido Velmorante.wav");
  // The corrected copy is back to 330 s of true time; 330,000 to 330,059 is accepted.
  EXPECT_TRUE(std::regex_match(detalle["Duración de la copia corregida"], std::regex(R"(330,0[0-5]\d s \(esperado 330,000\))")))
      << detalle["Duración de la copia corregida"];
  std::smatch pm;
  ASSERT_TRUE(std::regex_match(detalle["Precisión de la sincronización"], pm, std::regex(R"(peor clip (\d+),(\d) ms)")));
  // The decimal comma is turned into a point before stod. The limit of 40 ms is one frame at 25
  // frames per second.
  EXPECT_LT(std::stod(pm[1].str() + "." + pm[2].str()), 40.0);
  EXPECT_EQ(detalle["Llavero del sistema (claves)"], "guardar, leer y borrar");
  EXPECT_EQ(detalle["Masterizar película (imagen intacta)"].rfind("imagen idéntica · ", 0), 0u);
  EXPECT_EQ(detalle["Originales sin tocar"], "6 archivos comprobados");

  // The console: one line per step in the same order, the job's notes after
  // the reading, the clock line after the synchronisation.
  std::vector<std::string> console;
  std::size_t sync_at = 0, leer_at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Takes the name between the six-character mark and the next two blanks: "OK    Leer archivos
    // duración 330,13 s" gives "Leer archivos". For a line without a detail, find returns npos and
    // substr runs to the end.
    if (lines[i].rfind("OK    ", 0) == 0) console.push_back(lines[i].substr(6, lines[i].find("  ", 6) - 6));
    if (lines[i].rfind("OK    Sincronizar", 0) == 0) sync_at = i;
    if (lines[i].rfind("OK    Leer archivos", 0) == 0) leer_at = i;
  }
  EXPECT_EQ(console, names);
  ASSERT_LT(sync_at + 1, lines.size());
  EXPECT_TRUE(std::regex_match(lines[sync_at + 1], std::regex(R"(   reloj: GRABADORA\.WAV se adelanta \d+,\d ppm · copia corregida)")))
      << lines[sync_at + 1];
  // Between the two steps nothing but notices may appear.
  for (std::size_t i = leer_at + 1; i < sync_at; ++i) EXPECT_EQ(lines[i].rfind("   aviso: ", 0), 0u) << lines[i];

  // The synthetic media.
  const std::string boda = core::join(out, "boda_prueba");
  const std::string wav = core::read_file(core::join(boda, "GRABADORA.WAV"));
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own eight-byte header.
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le16(wav, 20), 1);
  EXPECT_EQ(le16(wav, 22), 2);
  EXPECT_EQ(le32(wav, 24), 48000u);
  EXPECT_EQ(le16(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  // 330.132 s × 48000 frames × 4 bytes per stereo 16-bit frame = 63385344, so the clock error is
  // present in the file's very length.
  EXPECT_EQ(le32(wav, 40), 63385344u);
  EXPECT_EQ(wav.size(), 44u + 63385344u);

  struct Esperado {
    const char* file;
    const char* rate;
    int frames;
    const char* acodec;
  };
  // One clip of each camera: 1500 frames at 25 per second last 60 s, and 3500 at 50 last 70 s.
  for (const Esperado& e : {Esperado{"A001.MP4", "25/1", 1500, "aac"}, Esperado{"B001.MOV", "50/1", 3500, "pcm_s16le"}}) {
    SCOPED_TRACE(e.file);
    const json s = streams_of(core::join(boda, e.file));
    ASSERT_EQ(s.size(), 2u) << s;
    EXPECT_EQ(s[0]["codec_type"], "video");
    EXPECT_EQ(s[0]["codec_name"], "mpeg4");
    EXPECT_EQ(s[0]["width"], 96);
    EXPECT_EQ(s[0]["height"], 64);
    EXPECT_EQ(s[0]["r_frame_rate"], e.rate);
    // ffprobe writes this count as a JSON string, hence to_string.
    EXPECT_EQ(s[0]["nb_read_packets"], std::to_string(e.frames));
    EXPECT_EQ(s[1]["codec_type"], "audio");
    EXPECT_EQ(s[1]["codec_name"], e.acodec);
    EXPECT_EQ(s[1]["channels"], 2);
    EXPECT_EQ(s[1]["sample_rate"], "48000");
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(boda)) files.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"A001.MP4", "A002.MP4", "A003.MP4", "B001.MOV", "B002.MOV", "GRABADORA.WAV"}));

  // What else the run leaves: the corrected copy, the timeline, the mastered
  // film, and no half-written file anywhere.
  EXPECT_TRUE(fs::is_regular_file(core::join(out, "audio corregido/GRABADORA - corregido Velmorante.wav")));
  EXPECT_TRUE(fs::is_regular_file(core::join(out, "prueba.xml")));
  EXPECT_FALSE(fs::is_empty(core::join(out, "master")));
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    const std::string n = e.path().filename();
    EXPECT_FALSE(n.ends_with(".tmp") || n.ends_with(".part") || n.rfind(".velmorante_tmp", 0) == 0) << e.path();
  }

  // A second run in the same folder keeps what the first one made: the
  // synthetic media (unchanged, their times too), so the corrected copy is
  // reused, and its own mastering outputs are replaced, not numbered beside;
  // a user's file named like them stays.
  const auto tamano = [&] {
    // Adds up the whole output tree, so an extra file is noticed whatever its name or folder.
    std::uintmax_t t = 0;
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) t += e.file_size();
    return t;
  };
  const std::string del_usuario = core::join(out, "master/A001 - masterizada Velmorante 7.mp4");
  // The temporary stream closes at the end of this statement, so its bytes are on disk before the
  // size is taken and count on both sides of the comparison.
  std::ofstream(del_usuario) << "del usuario";
  const std::uintmax_t antes = tamano();
  const auto r2 = core::run_process(argv, {.timeout_s = 600});
  ASSERT_FALSE(r2.timed_out);
  EXPECT_EQ(r2.exit_code, 0) << r2.out << r2.err;
  const std::vector<std::string> lines2 = split_lines(r2.out);
  ASSERT_FALSE(lines2.empty()) << r2.err;
  EXPECT_TRUE(std::regex_match(lines2.back(), std::regex(R"(RESULTADO: TODO BIEN \(\d+ s\))"))) << r2.out;
  // The margin lets small files such as the report vary in size. A second copy of the
  // 63385388-byte recording would go far beyond it.
  EXPECT_LT(tamano(), antes + 1000000);
  // The name follows the pattern of the program's own numbered outputs, so a clean-up that went by
  // the pattern alone would have deleted it.
  EXPECT_TRUE(fs::exists(del_usuario));
}
