// A job killed mid-write (kill -9, a power cut) leaves its partial files and
// work files behind; the next job that writes into the same folder removes
// them, and only them: a file of the same name pattern that is not ours, and
// one that a live process holds, stay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "audio/master/masterizar_pelicula.h"
#include "audio/mejoras/mejorar.h"
#include "audio/mezcla/exportar.h"
#include "audio/tempo/marcar_cancion.h"
#include "carpeta_temporal.h"
#include "color/video.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "core/work_dirs.h"
#include "herramientas.h"
#include "media/tools.h"
#include "proceso_matado.h"
#include "sync/align/corrected_copy.h"

namespace fs = std::filesystem;
using kh_test::TempDir;

namespace {

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
  const auto r = core::run_process(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::vector<std::string> nombres(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The point where the child dies: the commit of its first partial file whose
// name holds g_muere_en, after all its data was written and before the
// rename (the file and the job's work files all exist then).
std::function<void()> g_aqui;
std::string g_muere_en;
int sync_o_morir(int fd) {
  char ruta[4096];
  const std::string enlace = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(enlace.c_str(), ruta, sizeof ruta - 1);
  if (n > 0) {
    const std::string r(ruta, static_cast<std::size_t>(n));
    if (r.ends_with(core::PARTIAL_SUFFIX) && r.find(g_muere_en) != std::string::npos) g_aqui();
  }
  return ::fsync(fd);
}

struct Fuentes {
  TempDir d{"kh_restos_"};
  std::string grabadora = d / "rec.wav";
  std::string pelicula = d / "pelicula.mp4";
  std::string cube = d / "neutro.cube";
  std::string cancion = d / "cancion.wav";
  std::string voces = d / "Boda - voces Velmorante.wav";
  std::string musica = d / "Boda - música Velmorante.wav";
  Fuentes() {
    ffmpeg({"-f", "lavfi", "-i", "sine=f=330:d=4", "-f", "lavfi", "-i", "anoisesrc=a=0.02:d=4",
            "-filter_complex", "amix=inputs=2", "-ar", "48000", "-ac", "2", grabadora});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-f", "lavfi", "-i", "sine=f=440:d=3",
            "-c:v", "mpeg4", "-c:a", "aac", "-shortest", pelicula});
    // Clicks every half second.
    ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t)*lt(mod(t\\,0.5)\\,0.03):s=44100:d=8", cancion});
    ffmpeg({"-f", "lavfi", "-i", "sine=f=200:d=3", "-ar", "8000", "-c:a", "pcm_s24le", voces});
    ffmpeg({"-f", "lavfi", "-i", "sine=f=523:d=3", "-ar", "8000", "-c:a", "pcm_s24le", musica});
    std::ofstream c(cube);
    c << "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
      for (int g = 0; g < 2; ++g)
        for (int r = 0; r < 2; ++r) c << r << ' ' << g << ' ' << b << '\n';
  }
};

struct Trabajo {
  const char* nombre;
  // The hidden work folder it keeps in the output folder ("" for none).
  const char* oculta;
  // Part of the name of the partial file at whose commit it dies; empty:
  // the job calls `aqui` itself.
  const char* muere_en;
  std::function<void(const Fuentes&, const std::string& carpeta, const std::function<void()>& aqui)> correr;
};

}  // namespace

TEST(Restos, AKilledJobsFilesGoWithTheNextRunAndNothingElseDoes) {
  ASSERT_TRUE(kh_test::instalado("ffmpeg"));
  Fuentes f;
  const Trabajo trabajos[] = {
      {"sincronización con copia corregida", "", "",
       [](const Fuentes& f, const std::string& c, const std::function<void()>& aqui) {
         align::FactorKnown al_empezar;
         if (aqui) al_empezar = [aqui](const align::CopyStart&) { aqui(); };
         align::write_corrected(media::find_tool("ffmpeg"), media::find_tool("ffprobe"), f.grabadora,
                                 c + "/rec - corregido Velmorante.wav", 1.0001, nullptr, al_empezar);
       }},
      {"mejora", mejoras::CARPETA_TRABAJO, ".wav.",
       [](const Fuentes& f, const std::string& c, const std::function<void()>&) {
         mejoras::mejorar_archivo(f.grabadora, c, "suave", true, "redes", {});
       }},
      {"masterización", master::CARPETA_TRABAJO, ".mp4.",
       [](const Fuentes& f, const std::string& c, const std::function<void()>&) {
         master::masterizar_pelicula(f.pelicula, c, "redes", false, "", {}, {}, nullptr, false);
       }},
      {"copia graduada", "", ".mp4.",
       [](const Fuentes& f, const std::string& c, const std::function<void()>&) {
         color::aplicar_a_video(f.pelicula, f.cube, c + "/pelicula - color Velmorante.mp4");
       }},
      {"mezcla exportada", "", ".wav.",
       [](const Fuentes& f, const std::string& c, const std::function<void()>&) {
         mezcla::exportar(f.voces, f.musica, core::json(), "pistas", c);
       }},
      {"marcadores de tempo", tempo::CARPETA_TRABAJO, ".wav.",
       [](const Fuentes& f, const std::string& c, const std::function<void()>&) {
         tempo::marcar_cancion(f.cancion, c, "tiempos", "auto", true, {}, nullptr, false);
       }},
  };
  for (const Trabajo& t : trabajos) {
    SCOPED_TRACE(t.nombre);
    TempDir d{"kh_restos_salida_"};
    const std::string carpeta = d / "salida";
    fs::create_directory(carpeta);
    const std::string oculta = *t.oculta ? core::join(carpeta, t.oculta) : "";
    if (!oculta.empty()) fs::create_directory(oculta);

    // Not ours, by the same name patterns: a user's files.
    const std::string ajeno = "rec - corregido Velmorante.wav.Zz9Zz9Zz.parcial";
    kh_test::escribir_bytes(core::join(carpeta, ajeno), "del usuario");
    std::set<std::string> quedan_oculta;
    if (!oculta.empty()) {
      fs::create_directories(core::join(oculta, "korrelhaven_ajeno"));
      kh_test::escribir_bytes(core::join(oculta, "1_2_x.f32"), "del usuario");
      quedan_oculta = {"korrelhaven_ajeno", "1_2_x.f32"};
    }
    // Held by a live process: another job writing into the same folders now.
    std::string vivo_parcial, vivo_trabajo;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    kh_test::ProcesoVivo vivo([&] {
      auto* a = new core::AtomicFile(core::join(carpeta, "otra.wav"), core::PARTIAL_SUFFIX);
      std::string dicho = a->path() + "\n";
      if (!oculta.empty()) dicho += core::make_work_dir("korrelhaven_", oculta) + "\n";
      (void)::write(p[1], dicho.data(), dicho.size());
    });
    ::close(p[1]);
    ASSERT_TRUE(vivo.listo);
    {
      char buf[8192];
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      ::close(p[0]);
      ASSERT_GT(n, 0);
      const std::string dicho(buf, static_cast<std::size_t>(n));
      vivo_parcial = core::basename(dicho.substr(0, dicho.find('\n')));
      if (!oculta.empty()) {
        const std::size_t a = dicho.find('\n') + 1;
        vivo_trabajo = core::basename(dicho.substr(a, dicho.find('\n', a) - a));
        quedan_oculta.insert(vivo_trabajo);
      }
    }

    ASSERT_TRUE(kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
      if (*t.muere_en) {
        g_aqui = aqui;
        g_muere_en = t.muere_en;
        core::set_sync_function(&sync_o_morir);
        t.correr(f, carpeta, {});
      } else {
        t.correr(f, carpeta, aqui);
      }
    }));
    // What the killed job left: a partial file, and its work files.
    const std::vector<std::string> dejado = nombres(carpeta);
    EXPECT_TRUE(std::any_of(dejado.begin(), dejado.end(), [&](const std::string& n) {
      return core::is_partial_name(n) && n != ajeno && n != vivo_parcial;
    })) << ::testing::PrintToString(dejado);
    if (!oculta.empty()) {
      EXPECT_GT(nombres(oculta).size(), quedan_oculta.size());
    }

    // The same job again, to its end.
    t.correr(f, carpeta, {});

    std::vector<std::string> hechos;
    for (const std::string& n : nombres(carpeta)) {
      if (n == ajeno || n == vivo_parcial || (!oculta.empty() && n == t.oculta)) continue;
      hechos.push_back(n);
    }
    EXPECT_FALSE(hechos.empty());
    for (const std::string& n : hechos) EXPECT_FALSE(core::is_partial_name(n) || n.starts_with(".")) << n;
    EXPECT_TRUE(fs::exists(core::join(carpeta, ajeno)));
    EXPECT_TRUE(fs::exists(core::join(carpeta, vivo_parcial)));
    if (!oculta.empty()) {
      const std::vector<std::string> en_oculta = nombres(oculta);
      EXPECT_EQ(std::set<std::string>(en_oculta.begin(), en_oculta.end()), quedan_oculta);
    }
  }
}
