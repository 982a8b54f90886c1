// The mastering job on sound-only sources: targets, input checks, the
// questions to the AI analysis, notices, names, the mixing blocks and the
// reference EQ.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "acortar_al_leer.h"
#include "audio/audio_tools/sonoridad.h"
#include "audio/master/masterizar_pelicula.h"
#include "audio/mejoras/vistas.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "fixtures.h"
#include "media/av_input.h"
#include "wav_largo.h"

using master::MasterReport;
using master::masterizar_pelicula;
using namespace master_test;

namespace {

// One progress report as the job's callback receives it. The message arrives by reference, so the
// tests keep a copy of it and can check order, fractions and texts once the job has returned.
struct Paso {
  double f;
  std::string m;
};

// Reduces the notices to their texts in report order, leaving out their times. Comparing the whole
// vector makes a missing, extra or reordered notice fail a test.
std::vector<std::string> textos(const MasterReport& r) {
  std::vector<std::string> v;
  for (const auto& a : r.avisos) v.push_back(a.texto);
  return v;
}

// Each test gets its own temporary folder for sources and results, so the checks on a folder's
// exact contents see nothing from another test.
class Trabajo : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a machine without ffmpeg gets
  // one clear failure per test.
  void SetUp() override { ASSERT_TRUE(kh_test::instalado("ffmpeg")); }
  // The free-space hook is global and one test installs a lambda that refers to its own locals.
  // Clearing it here, even after a failed ASSERT, keeps a later job from calling into a finished
  // test.
  void TearDown() override { master::set_espacio_libre_for_tests(nullptr); }
  // A sound-only film of `segundos` at 48 kHz.
  std::string sonido(const std::string& nombre, double segundos,
                     const std::function<float(int64_t, int)>& f = acorde) {
    const std::string p = tmp_ / nombre;
    // The cast truncates to whole frames: 2.5 s at 48 kHz gives 120000. Durations in these tests
    // are chosen to land on a frame.
    escribir_wav(p, kSr, 2, static_cast<int64_t>(segundos * kSr), f);
    return p;
  }
  TempDir tmp_;
};

}  // namespace

TEST_F(Trabajo, LoudnessTargets) {
  const std::string src = sonido("toma.wav", 3.0);
  struct Caso {
    const char* objetivo;
    double lufs;
  };
  for (const Caso c : {Caso{"tv", -23.0}, Caso{"cine", -14.0}}) {
    SCOPED_TRACE(c.objetivo);
    std::vector<Paso> pasos;
    // Each target writes to a folder named after it, so the check on the folder's contents below
    // expects exactly one file in both rounds.
    const MasterReport r = masterizar_pelicula(src, tmp_ / c.objetivo, c.objetivo, false, "", {},
                                               [&](double f, const std::string& m) { pasos.push_back({f, m}); });
    EXPECT_EQ(r.objetivo, c.objetivo);
    EXPECT_EQ(r.objetivo_lufs, c.lufs);
    EXPECT_NEAR(r.despues_lufs, c.lufs, 0.3);
    EXPECT_NEAR(ebur128(r.audio), c.lufs, 0.3);
    EXPECT_LE(r.despues_pico_db, -1.3);
    // The source is measured independently. The tolerance is half a step of one decimal, 0.05,
    // plus a hair, which is what a figure rounded to tenths may differ by.
    EXPECT_NEAR(r.antes_lufs, audio_tools::sonoridad(*mejoras::_leer_wav24(src, 2), kSr).lufs, 0.051);
    EXPECT_EQ(r.segundos, 3.0);
    // No picture: no copy, and nothing reported between 0.86 and 1.0.
    EXPECT_FALSE(r.video);
    EXPECT_FALSE(r.nombre_video);
    EXPECT_TRUE(r.to_json()["video"].is_null());
    // Guards the index below: with fewer than two reports, size() - 2 would wrap around, being
    // unsigned.
    ASSERT_GE(pasos.size(), 2u);
    EXPECT_EQ(pasos[pasos.size() - 2].f, 0.86);
    EXPECT_EQ(pasos.back().m, "Hecho");
    EXPECT_EQ(contenido(tmp_ / c.objetivo), std::vector<std::string>{"toma - audio masterizado Velmorante.wav"});
  }
}

// The mastered sound is read back for its loudness; cut short then (another
// program, a failing disk), the job fails alone and leaves no file at all.
TEST_F(Trabajo, AMasterCutShortWhileReadBackFailsTheJobAndLeavesNothing) {
  const std::string src = sonido("toma.wav", 10.0);
  const std::string carpeta = tmp_ / "salida";
  // Must be in place before the job starts and stay alive while it runs; cortado() afterwards
  // confirms that the cut really took place.
  kh_test::AcortarAlLeer acortar(".parcial", 2);
  try {
    masterizar_pelicula(src, carpeta, "tv", false, "", {});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string w = e.what();
    // rfind with position 0 is a prefix test. The message has to name the finished WAV the user
    // would have got, not the .parcial work file that was cut.
    EXPECT_EQ(w.rfind(std::string(mejoras::LECTURA_INTERRUMPIDA) + ": " + carpeta +
                          "/toma - audio masterizado Velmorante.wav", 0),
              0u)
        << w;
  }
  EXPECT_TRUE(acortar.cortado());
  EXPECT_TRUE(contenido(carpeta).empty());
}

TEST_F(Trabajo, SoundShorterThanTwoSecondsIsRefused) {
  struct Caso {
    int64_t frames;
    bool ok;
  };
  // At 48 kHz, 91200 frames are 1.9 s and 96000 are exactly 2.0 s, so the second case pins the
  // limit as inclusive.
  for (const Caso c : {Caso{91200, false}, Caso{96000, true}}) {
    SCOPED_TRACE(c.frames);
    const std::string src = sonido("corto.wav", static_cast<double>(c.frames) / kSr);
    const std::string carpeta = tmp_ / ("salida" + std::to_string(c.frames));
    if (c.ok) {
      const MasterReport r = masterizar_pelicula(src, carpeta, "redes", false);
      EXPECT_EQ(r.segundos, 2.0);
      EXPECT_EQ(contenido(carpeta), std::vector<std::string>{"corto - audio masterizado Velmorante.wav"});
    } else {
      try {
        masterizar_pelicula(src, carpeta, "redes", false);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "el sonido dura menos de dos segundos");
      }
      EXPECT_TRUE(contenido(carpeta).empty());
    }
  }
}

TEST_F(Trabajo, AFileWithoutSoundCreatesNothing) {
  const std::string carpeta = tmp_ / "salida";
  const std::string dir = peliculas();
  try {
    masterizar_pelicula(dir + "/mudo.mp4", carpeta);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ese archivo no tiene sonido");
  }
  EXPECT_FALSE(existe(carpeta));
  // A file that is not there says so.
  try {
    masterizar_pelicula(tmp_ / "no-existe.mp4", carpeta);
    // This failure has a type of its own, apart from the invalid_argument of a soundless film, and
    // its text carries only the file's name, not the temporary folder's path.
    ADD_FAILURE() << "no error";
  } catch (const media::AvError& e) {
    EXPECT_EQ(e.motivo(), "no-existe.mp4: el archivo o la carpeta ya no está donde estaba.");
  }
  EXPECT_FALSE(existe(carpeta));
}

TEST_F(Trabajo, AFilmTooLongForTheWavIsRefusedBeforeItIsDecoded) {
  // Silent recordings that take no disk. Ten hours would make a 10.4 GB WAV:
  // refused from the probed length, before decoding (the first progress) and
  // before any folder is made. Three hours fit and go on to decoding, where
  // the progress function stops the job; the folder it made goes with it.
  struct Caso {
    double horas;
    std::string error;
  };
  // At the same rate as the ten hours, about 1.04 GB per hour, three hours come to some 3.1 GB and
  // stay under the limit. The second text is the one thrown by the progress function below, so it
  // proves that the job got past the length check.
  const std::vector<Caso> casos = {{10.0, "el archivo WAV superaría el tamaño máximo de 4 GB"},
                                   {3.0, "decodificando"}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.horas);
    const std::string src = tmp_ / "largo.wav", carpeta = tmp_ / "salida";
    kh_test::wav_largo(src, c.horas * 3600.0);
    try {
      masterizar_pelicula(src, carpeta, "redes", false, "", {},
                          [](double, const std::string&) { throw std::runtime_error("decodificando"); });
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // Both rounds use the same folder name, so it must be gone after the first for the second
    // check to mean anything.
    EXPECT_FALSE(existe(carpeta));
  }
}

TEST_F(Trabajo, FreeSpaceForAnHourAndWhereItIsAsked) {
  // With n = 3600 * 48000 = 172,800,000 frames, 36 * n is 6,220,800,000, and the fixed 300,000,000
  // on top gives the total. The hook first answers one byte less, which must be refused.
  const int64_t hora = 3600LL * kSr;  // 36 * n + 3e8 = 6,520,800,000 bytes
  master::set_espacio_libre_for_tests([](const std::string&) { return 6520799999LL; });
  try {
    master::_comprobar_espacio(tmp_.path, hora);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no hay espacio en el disco (hacen falta 6,5 GB libres)");
  }
  // Exactly the required amount is enough: the comparison is inclusive.
  master::set_espacio_libre_for_tests([](const std::string&) { return 6520800000LL; });
  EXPECT_NO_THROW(master::_comprobar_espacio(tmp_.path, hora));

  // In the job: asked about the results folder after decoding; the decoded
  // file goes with the refusal.
  const std::string src = sonido("toma.wav", 2.5), carpeta = tmp_ / "salida";
  std::vector<std::string> preguntas;
  // Answers zero bytes free, so the job must refuse, and records each path it is asked about. One
  // question is expected, and both paths are made absolute before comparing so that their spelling
  // does not matter.
  master::set_espacio_libre_for_tests([&](const std::string& p) {
    preguntas.push_back(p);
    return 0LL;
  });
  EXPECT_THROW(masterizar_pelicula(src, carpeta, "redes", false), std::invalid_argument);
  ASSERT_EQ(preguntas.size(), 1u);
  EXPECT_EQ(core::abspath(preguntas[0]), core::abspath(carpeta));
  EXPECT_TRUE(contenido(carpeta).empty());
}

TEST_F(Trabajo, WhenTheAiIsAskedAndWhatIsSaid) {
  const std::string src = sonido("toma.wav", 2.5);
  struct Caso {
    bool dialogos;
    // Without a value the job asks the analyser whether it is available; a value given by the
    // caller replaces that question, so neither such row expects "disponible".
    std::optional<bool> ia;
    bool disponible;        // the analyser's answer
    bool con_analisis;      // the analyser can analyse at all
    const char* preguntas;  // what the job asked, in order
    const char* aviso;      // "" for none
  };
  // In the first row availability is asked although no dialogue work is wanted, and nothing is
  // said about it. In the fourth the caller claims the AI is there but the analyser has no
  // analysis function, which ends in the same notice as having no AI. Only the last row gets as
  // far as analysing, finds no speech and says so.
  const Caso casos[] = {
      {false, std::nullopt, true, true, "disponible", ""},
      {true, false, true, true, "", master::AVISO_SIN_IA},
      {true, std::nullopt, false, true, "disponible", master::AVISO_SIN_IA},
      {true, true, false, false, "", master::AVISO_SIN_IA},
      {true, std::nullopt, true, true, "disponible analizar", master::AVISO_SIN_DIALOGOS},
  };
  int k = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(k);
    IaFalsa ia;
    ia.sin_voz = true;
    ia.disponible = c.disponible;
    master::AnalizadorIA a = ia.analizador();
    if (!c.con_analisis) a.analizar = nullptr;
    std::vector<Paso> pasos;
    // A value neither expectation accepts, so a job that never reported progress would fail the
    // check below instead of passing by chance.
    std::size_t preguntas_al_empezar = 99;
    const MasterReport r = masterizar_pelicula(src, tmp_ / ("s" + std::to_string(k++)), "redes", c.dialogos, "", {},
                                               [&](double f, const std::string& m) {
                                                 if (pasos.empty()) preguntas_al_empezar = ia.preguntas.size();
                                                 pasos.push_back({f, m});
                                               },
                                               nullptr, c.ia, a);
    // Joins the questions with spaces in the order they were asked, so one comparison covers which
    // were asked, how often and in what order: the last row gives "disponible analizar".
    std::string hechas;
    for (const auto& p : ia.preguntas) hechas += (hechas.empty() ? "" : " ") + p;
    EXPECT_EQ(hechas, c.preguntas);
    // The availability is asked before the first progress report.
    EXPECT_EQ(preguntas_al_empezar, std::string(c.preguntas).rfind("disponible", 0) == 0 ? 1u : 0u);
    EXPECT_FALSE(r.dialogos);
    if (*c.aviso) {
      EXPECT_EQ(textos(r), std::vector<std::string>{c.aviso});
    } else {
      EXPECT_TRUE(r.avisos.empty());
    }
    for (const auto& p : pasos) EXPECT_NE(p.m, "Preparando la voz…");
    if (ia.preguntas.size() == 2) {
      // The analysis's messages pass through on 0.03 .. 0.58.
      ASSERT_GE(pasos.size(), 2u);
      EXPECT_EQ(pasos[1].m, "Buscando dónde hablan…");
      EXPECT_DOUBLE_EQ(pasos[1].f, 0.03);
      // k has already been advanced in the call above, hence k - 1 for this round's folder. The
      // analysis works in a folder of its own under the results' .velmorante_tmp, which the
      // contents check further down requires to be gone.
      EXPECT_EQ(ia.carpeta.rfind(core::join(tmp_ / ("s" + std::to_string(k - 1)), ".velmorante_tmp/"), 0), 0u);
      EXPECT_EQ(ia.carpeta.substr(ia.carpeta.size() - 4), "_sep");
    }
    EXPECT_EQ(contenido(tmp_ / ("s" + std::to_string(k - 1))),
              std::vector<std::string>{"toma - audio masterizado Velmorante.wav"});
  }
}

TEST_F(Trabajo, DistortedSourceAndDigitalSilence) {
  // A source peak above -0.1 dBFS adds the distortion notice, always last.
  struct Caso {
    double pico_db;
    bool aviso;
  };
  for (const Caso c : {Caso{-0.05, true}, Caso{-0.2, false}}) {
    SCOPED_TRACE(c.pico_db);
    // Decibels to amplitude: -0.05 dB gives about 0.9943 and -0.2 dB about 0.9772, one on each
    // side of the threshold. A single sample of the first channel, about 1.04 s in, carries the
    // peak.
    const float pico = static_cast<float>(std::pow(10.0, c.pico_db / 20.0));
    const std::string src = sonido("pico.wav", 2.5, [&](int64_t i, int ch) {
      return i == 50000 && ch == 0 ? pico : acorde(i, ch);
    });
    // Asking for dialogue with the AI ruled out brings the no-AI notice in both cases, which gives
    // the distortion notice something to come after.
    const MasterReport r = masterizar_pelicula(src, tmp_ / "pico", "redes", true, "", {}, {}, nullptr, false);
    std::vector<std::string> esperado{master::AVISO_SIN_IA};
    if (c.aviso) esperado.push_back(master::AVISO_SATURADA);
    EXPECT_EQ(textos(r), esperado);
    EXPECT_EQ(r.antes_pico_db, core::round_to(c.pico_db, 1));
  }
  // Silence stays silence: every gain at its largest and nothing to hear.
  const std::string src = sonido("silencio.wav", 3.0, [](int64_t, int) { return 0.0f; });
  const MasterReport r = masterizar_pelicula(src, tmp_ / "silencio", "redes", false);
  EXPECT_EQ(r.antes_lufs, -70.0);
  EXPECT_EQ(r.despues_lufs, -70.0);
  EXPECT_LE(r.despues_pico_db, -120.0);
  const auto v = mejoras::_leer_wav24(r.audio, 2)->leer(mejoras::Corte::todo());
  // A fatal check stops at the first sample that is not zero instead of reporting thousands of
  // them.
  for (float s : v.data) ASSERT_EQ(s, 0.0f);
}

TEST_F(Trabajo, OutputNamesNeverTakeAnExistingOrProtectedName) {
  const std::string carpeta = tmp_ / "salida";
  ASSERT_EQ(::mkdir(carpeta.c_str(), 0777), 0);
  // The source lies in the results folder itself, so its bytes are compared before and after to
  // show that the job leaves it alone.
  const std::string src = carpeta + "/toma.wav";
  escribir_wav(src, kSr, 2, 3 * kSr, acorde);
  const std::string antes = leer_bytes(src);
  escribir_bytes(carpeta + "/toma - audio masterizado Velmorante.wav", "ocupado");
  // Name 1 is taken on disk and name 2 is only protected, with no file behind it, so the job must
  // settle on 3 and must not create 2.
  const std::string protegido = carpeta + "/toma - audio masterizado Velmorante 2.wav";
  const MasterReport r = masterizar_pelicula(src, carpeta, "redes", false, "", {protegido});
  EXPECT_EQ(r.nombre_audio, "toma - audio masterizado Velmorante 3.wav");
  EXPECT_EQ(leer_bytes(carpeta + "/toma - audio masterizado Velmorante.wav"), "ocupado");
  EXPECT_EQ(leer_bytes(src), antes);
  EXPECT_FALSE(existe(protegido));
}

TEST_F(Trabajo, MixingBlocksAndTheirProgress) {
  // 61 s give three blocks (the last of 1 s), 60 s exactly two; 8 kHz keeps
  // the sound small.
  struct Caso {
    int segundos;
    std::vector<Paso> esperado;
  };
  // Blocks last 30 s, so 61 s splits into 30 + 30 + 1. Mixing spans 0.62 to 0.74 in equal steps
  // per block, whatever its length: 0.12 / 3 = 0.04 or 0.12 / 2 = 0.06. Percentages are cut, not
  // rounded: two of three blocks show 66.
  const Caso casos[] = {
      {61, {{0.66, "Mezclando… 33 %"}, {0.70, "Mezclando… 66 %"}, {0.74, "Mezclando… 100 %"}}},
      {60, {{0.68, "Mezclando… 50 %"}, {0.74, "Mezclando… 100 %"}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.segundos);
    const std::string src = tmp_ / ("largo" + std::to_string(c.segundos) + ".wav");
    escribir_wav(src, 8000, 1, c.segundos * 8000LL,
                 [](int64_t i, int) { return float(0.2 * seno(440.0, i, 8000)) + 0.01f * ruido(uint64_t(i)); });
    std::vector<Paso> mezcla;
    const MasterReport r = masterizar_pelicula(src, tmp_ / "salida", "redes", false, "", {},
                                               [&](double f, const std::string& m) {
                                                 if (m.rfind("Mezclando", 0) == 0) mezcla.push_back({f, m});
                                               });
    ASSERT_EQ(mezcla.size(), c.esperado.size());
    for (std::size_t i = 0; i < mezcla.size(); ++i) {
      EXPECT_NEAR(mezcla[i].f, c.esperado[i].f, 1e-12);
      EXPECT_EQ(mezcla[i].m, c.esperado[i].m);
    }
    // A mono source comes out in two channels at its own rate.
    const std::string b = leer_bytes(r.audio);
    EXPECT_EQ(uint8_t(b[22]), 2);
    // The WAV header holds the rate little-endian from byte 24. Its two low bytes are enough for
    // 8000, which is below 65536.
    EXPECT_EQ(uint8_t(b[24]) | uint8_t(b[25]) << 8, 8000);
    EXPECT_EQ(r.segundos, double(c.segundos));
  }
}

TEST_F(Trabajo, AReferenceThatDiffersOnlyInLevelChangesNothing) {
  // White noise, and the same noise 6 dB louder as the reference.
  const auto f = [](int64_t i, int c) { return 0.1f * ruido(uint64_t(2 * i + c)); };
  const std::string src = sonido("toma.wav", 4.0, f);
  const std::string ref = sonido("ref.wav", 4.0, [&](int64_t i, int c) { return 2.0f * f(i, c); });
  std::vector<Paso> pasos;
  const MasterReport r = masterizar_pelicula(src, tmp_ / "salida", "redes", false, ref, {},
                                             [&](double x, const std::string& m) { pasos.push_back({x, m}); });
  ASSERT_TRUE(r.referencia);
  EXPECT_EQ(*r.referencia, "ref.wav");
  // Fatal, because the lines below index into the curve and a const JSON object must not be read
  // at a key it lacks.
  ASSERT_TRUE(r.informe.contains("referencia_curva"));
  const core::json& curva = r.informe["referencia_curva"];
  ASSERT_EQ(curva.size(), 31u);
  // The points fit third-octave steps around 1000 Hz, 1000 * 2^(k/3) for k from -17 to 13, rounded
  // to whole hertz with halves going to the even number: 19.69 becomes 20, 39.37 becomes 39 and
  // 62.5 becomes 62.
  const double primeros[] = {20.0, 25.0, 31.0, 39.0, 50.0, 62.0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(curva[i][0].get<double>(), primeros[i]);
  EXPECT_EQ(curva[29][0].get<double>(), 16000.0);
  EXPECT_EQ(curva[30][0].get<double>(), 20159.0);
  // Comparing the printed text is stricter than comparing numbers: it also rejects -0.0 and an
  // integer 0.
  for (const auto& par : curva) EXPECT_EQ(par[1].dump(), "0.0");
  EXPECT_EQ(r.to_json()["referencia_curva"][0].dump(), "[20.0,0.0]");
  // Stays false if the message never comes, so this checks both that the stage was reported and
  // that it was reported at 0.75.
  bool escuchando = false;
  for (const auto& p : pasos)
    if (p.m == "Escuchando la referencia…") escuchando = p.f == 0.75;
  EXPECT_TRUE(escuchando);

  // A silent reference: no curve, no notice, nothing left of its decoding.
  const std::string mudo = sonido("mudo.wav", 3.0, [](int64_t, int) { return 0.0f; });
  const MasterReport s = masterizar_pelicula(src, tmp_ / "salida2", "redes", false, mudo);
  EXPECT_FALSE(s.informe.contains("referencia_curva"));
  EXPECT_TRUE(s.avisos.empty());
  EXPECT_EQ(contenido(tmp_ / "salida2"), std::vector<std::string>{"toma - audio masterizado Velmorante.wav"});

  // One that cannot be read ends the job; nothing is left.
  const std::string malo = tmp_ / "malo.wav";
  escribir_bytes(malo, "esto no es sonido");
  // Only the failure itself and the empty folder after it are fixed here; the type of the error is
  // left open.
  EXPECT_ANY_THROW(masterizar_pelicula(src, tmp_ / "salida3", "redes", false, malo));
  EXPECT_TRUE(contenido(tmp_ / "salida3").empty());
}
