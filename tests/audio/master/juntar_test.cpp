// Output names, the container choice and the remux's own cases: streams of
// the source left out, sound longer or shorter than the picture, progress,
// errors and cancellation of both back ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/master/juntar.h"
#include "audio/master/salida.h"
#include "audio/mejoras/cancelado.h"
#include "core/paths.h"
#include "fixtures.h"
#include "media/tools.h"

using namespace master_test;

namespace {

double duracion(const core::json& stream) { return std::stod(stream["duration"].get<std::string>()); }

double inicio(const core::json& stream) { return std::stod(stream["start_time"].get<std::string>()); }

// The display rotation of a file's picture, as ffprobe reads it (0: none).
int rotacion(const std::string& f) {
  for (const auto& s : streams(f))
    if (s["codec_type"] == "video")
      for (const auto& sd : s.value("side_data_list", core::json::array()))
        if (sd.contains("rotation")) return sd["rotation"].get<int>();
  return 0;
}

// Presentation times of the pictures of a file, in order of presentation.
std::vector<double> imagenes(const std::string& f) {
  const auto r = programa("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                                      "-of", "csv=p=0", f});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<double> t;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t fin = r.out.find('\n', pos);
    if (fin == std::string::npos) fin = r.out.size();
    if (fin > pos) t.push_back(std::stod(r.out.substr(pos, fin - pos)));
    pos = fin + 1;
  }
  std::sort(t.begin(), t.end());
  return t;
}

bool hay_parcial(const std::string& dir) {
  for (const auto& n : contenido(dir))
    if (n.size() > 8 && n.substr(n.size() - 8) == ".parcial") return true;
  return false;
}

class Juntar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      dir_ = peliculas();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  void SetUp() override {
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    ASSERT_FALSE(dir_.empty()) << error_;
  }
  void TearDown() override { media::reset_backend_for_tests(); }
  static std::string pelicula(const std::string& n) { return dir_ + "/" + n; }
  // A 24-bit stereo WAV of the chord at 48 kHz.
  std::string wav(double segundos) {
    const std::string p = tmp_ / ("sonido" + std::to_string(int(segundos * 10)) + ".wav");
    escribir_wav(p, kSr, 2, static_cast<int64_t>(segundos * kSr), acorde);
    return p;
  }

  static std::string dir_, error_;
  TempDir tmp_;
};
std::string Juntar::dir_, Juntar::error_;

}  // namespace

TEST(Salida, NamesAndContainers) {
  TempDir t;
  const std::string c = t.path;
  const std::string suf = master::SUFIJO_VIDEO;
  EXPECT_EQ(master::nombre_salida(c, "/x/Boda.final.mov", suf, ".mov", {}), c + "/Boda.final - masterizada Velmorante.mov");
  EXPECT_EQ(master::nombre_salida(c, "Boda", suf, ".mp4", {}), c + "/Boda - masterizada Velmorante.mp4");

  // Taken names (a folder too) are passed over; leftovers of a remux are not
  // names; protected paths are skipped even when nothing is there.
  escribir_bytes(c + "/Boda - masterizada Velmorante.mp4", "x");
  ASSERT_EQ(::mkdir((c + "/Boda - masterizada Velmorante 2.mp4").c_str(), 0777), 0);
  escribir_bytes(c + "/Boda - masterizada Velmorante 3.mp4.Ab12Cd34.parcial", "y");
  EXPECT_EQ(master::nombre_salida(c, "/v/Boda.mp4", suf, ".mp4", {}), c + "/Boda - masterizada Velmorante 3.mp4");
  const std::set<std::string> protegidos{c + "/Boda - masterizada Velmorante 3.mp4"};
  EXPECT_EQ(master::nombre_salida(c, "/v/Boda.mp4", suf, ".mp4", protegidos),
            c + "/Boda - masterizada Velmorante 4.mp4");
  // Each output starts from its own first choice.
  EXPECT_EQ(master::nombre_salida(c, "/v/Boda.mp4", master::SUFIJO_AUDIO, ".wav", {}),
            c + "/Boda - audio masterizado Velmorante.wav");

  const std::pair<const char*, const char*> casos[] = {
      {"Boda.MOV", ".mov"}, {"Boda.mov", ".mov"}, {"/a.b/Boda.Mov", ".mov"}, {"Boda.mkv", ".mp4"},
      {"Boda.m4v", ".mp4"}, {"Boda", ".mp4"},     {".mov", ".mp4"},          {"Boda.mov.mp4", ".mp4"}};
  for (const auto& [src, ext] : casos) {
    const auto [e, f] = master::_contenedor(src);
    EXPECT_EQ(e, ext) << src;
    EXPECT_EQ(f, std::string(ext).substr(1)) << src;
  }
}

TEST_F(Juntar, OnlyThePictureAndTheNewSoundWhateverTheSourceHolds) {
  // An MKV with a second sound track: an MP4 of exactly two streams.
  const std::string mkv = tmp_ / "Boda.mkv";
  ffmpeg({"-i", pelicula("pelicula.mp4"), "-i", pelicula("sonido.wav"), "-map", "0:v", "-map", "0:a", "-map", "1:a",
          "-c", "copy", mkv});
  for (const bool av : {true, false}) {
    SCOPED_TRACE(av ? "libraries" : "ffmpeg program");
    media::set_backend_for_tests(av);
    const auto [ext, fmt] = master::_contenedor(mkv);
    const std::string dst = tmp_ / (std::string("copia") + (av ? "_av" : "_cli") + ext);
    master::juntar(mkv, wav(4.0), dst);
    const core::json s = streams(dst);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["codec_type"], "video");
    EXPECT_EQ(s[1]["codec_name"], "aac");
    EXPECT_EQ(paquetes_video(dst), paquetes_video(mkv));
    EXPECT_FALSE(hay_parcial(tmp_.path));
  }
}

TEST(DtsEstimado, BeforeThePresentationTimeAndAfterThePacketBefore) {
  constexpr int64_t nada = INT64_MIN;  // AV_NOPTS_VALUE
  // Matroska with two B-frames: 21 and 141 ms come without a decoding time.
  EXPECT_EQ(master::_dts_estimado(nada, 21, 40, 2), -59);
  EXPECT_EQ(master::_dts_estimado(-59, 141, 40, 2), -19);
  EXPECT_EQ(master::_dts_estimado(nada, 1000, 40, 0), 1000);
  EXPECT_EQ(master::_dts_estimado(100, 120, 40, 2), 120);  // never after its own time
  EXPECT_EQ(master::_dts_estimado(100, 90, 40, 2), 101);   // always after the one before
}

TEST_F(Juntar, SoundLongerOrShorterThanThePicture) {
  // Neither is padded nor cut: the sound runs to its own end.
  for (const double segundos : {6.0, 2.0}) {
    SCOPED_TRACE(segundos);
    const std::string dst = tmp_ / ("copia" + std::to_string(int(segundos)) + ".mov");
    master::juntar(pelicula("pelicula.mov"), wav(segundos), dst);
    const core::json s = streams(dst);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NEAR(duracion(s[1]), segundos, 0.03);
    EXPECT_EQ(paquetes_video(dst), paquetes_video(pelicula("pelicula.mov")));
  }
}

TEST_F(Juntar, ThePhonesRotationStaysWithThePicture) {
  // This ffmpeg writes a rotation only when copying.
  const std::string giro = tmp_ / "giro.mov";
  ffmpeg({"-i", pelicula("pelicula.mov"), "-c", "copy", "-metadata:s:v:0", "rotate=90", giro});
  ASSERT_EQ(rotacion(giro), 90);
  for (const bool av : {true, false}) {
    SCOPED_TRACE(av ? "libraries" : "ffmpeg program");
    media::set_backend_for_tests(av);
    const std::string dst = tmp_ / (std::string("giro_") + (av ? "av" : "cli") + ".mov");
    master::juntar(giro, wav(4.0), dst);
    EXPECT_EQ(rotacion(dst), 90);
    EXPECT_EQ(paquetes_video(dst), paquetes_video(giro));
  }
}

TEST_F(Juntar, TransportStreamsStartAtZero) {
  // MPEG-TS starts its clock at 1.4 s; in the second the sound starts 0.3 s
  // after the picture.
  const std::string avchd = tmp_ / "avchd.mts", tarde = tmp_ / "tarde.mts";
  ffmpeg({"-i", pelicula("pelicula.mp4"), "-c:v", "copy", "-c:a", "ac3", avchd});
  ffmpeg({"-i", pelicula("pelicula.mp4"), "-itsoffset", "0.3", "-i", pelicula("sonido.wav"), "-map", "0:v", "-map",
          "1:a", "-c:v", "copy", "-c:a", "ac3", "-t", "4", tarde});
  for (const std::string& src : {avchd, tarde}) {
    SCOPED_TRACE(src);
    const core::json s = streams(src);
    ASSERT_EQ(s.size(), 2u);
    const double v0 = inicio(s[0]), a0 = inicio(s[1]);
    ASSERT_GT(std::min(v0, a0), 1.0);
    std::vector<double> fracciones;
    const std::string dst = src + ".mp4";
    master::juntar(src, wav(4.0), dst, nullptr, [&](double f) { fracciones.push_back(f); });
    // The picture where it stood against the film's sound, the new sound
    // where that started, the copy as long as they are.
    const core::json c = streams(dst);
    ASSERT_EQ(c.size(), 2u);
    const double t0 = std::min(v0, a0);
    const std::vector<double> ti = imagenes(dst);
    ASSERT_EQ(ti.size(), imagenes(src).size());
    EXPECT_NEAR(ti.front(), v0 - t0, 1e-3);
    EXPECT_NEAR(sonido_desde(dst), a0 - t0, 0.003);
    EXPECT_NEAR(duracion(c[0]), 4.0, 0.05);
    // One report, at the first picture: nothing of the film is done yet.
    ASSERT_EQ(fracciones.size(), 1u);
    EXPECT_LT(fracciones[0], 0.01 + (v0 - t0) / 4.0);
  }
}

TEST_F(Juntar, LibraryProgressAndCancellation) {
  // 100 picture packets: one report, at the first packet.
  std::vector<double> fracciones;
  master::juntar(pelicula("pelicula.mp4"), wav(4.0), tmp_ / "a.mp4", nullptr,
                 [&](double f) { fracciones.push_back(f); });
  ASSERT_EQ(fracciones.size(), 1u);
  EXPECT_GE(fracciones[0], 0.0);
  EXPECT_LT(fracciones[0], 0.1);

  // Cancelled from the start: nothing at the name, no partial file.
  core::CancelToken cancel;
  cancel.cancel();
  const std::string dst = tmp_ / "b.mp4";
  EXPECT_THROW(master::juntar(pelicula("pelicula.mp4"), wav(4.0), dst, &cancel), mejoras::Cancelado);
  EXPECT_FALSE(existe(dst));
  EXPECT_FALSE(hay_parcial(tmp_.path));
}

TEST_F(Juntar, ErrorsLeaveNothing) {
  // A source without a picture, on both back ends.
  for (const bool av : {true, false}) {
    SCOPED_TRACE(av ? "libraries" : "ffmpeg program");
    media::set_backend_for_tests(av);
    const std::string dst = tmp_ / "sin_imagen.mp4";
    try {
      master::juntar(pelicula("sonido.wav"), wav(2.0), dst);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      if (!av) {
        // The program's last line of error output follows the sentence.
        const std::string frase = "no se ha podido crear el vídeo: ";
        ASSERT_EQ(m.rfind(frase, 0), 0u) << m;
        EXPECT_GT(m.size(), frase.size());
        EXPECT_EQ(m.find('\n'), std::string::npos);
      }
    }
    EXPECT_FALSE(existe(dst));
    EXPECT_FALSE(hay_parcial(tmp_.path));
  }
}

TEST_F(Juntar, CancellingTheProgramKillsIt) {
  // ffmpeg waits for ever on a source that is a pipe nobody writes to.
  media::set_backend_for_tests(false);
  const std::string fifo = tmp_ / "colgada.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dst = tmp_ / "copia.mp4";
  core::CancelToken cancel;
  std::thread vigia([&] {
    // Once ffmpeg has opened the pipe (a writer can then open it), cancel.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < limite) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(fd, 0) << "ffmpeg never opened its source";
    cancel.cancel();
    if (fd >= 0) {
      // Keep the pipe open until the job has given up, so ffmpeg stays blocked.
      while (existe(fifo) && hay_parcial(tmp_.path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(fd);
    }
  });
  EXPECT_THROW(master::juntar(fifo, wav(2.0), dst, &cancel), mejoras::Cancelado);
  vigia.join();
  EXPECT_FALSE(existe(dst));
  EXPECT_FALSE(hay_parcial(tmp_.path));
}
