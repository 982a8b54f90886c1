// The graded copy of a film on generated films: encoder choice, streams,
// timestamps, the copied sound, the colours against the LUT, progress,
// cancellation and failures, and the colour job's "video" output.
#include "color/video.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "color/cancelado.h"
#include "color/crear.h"
#include "color/looks.h"
#include "color/lut.h"
#include "core/pytext.h"
#include "core/subprocess.h"
#include "fixture_cache.h"
#include "herramientas.h"
#include "media/av_input.h"
#include "media/media_files.h"
#include "medios.h"
#include "temp_dir.h"

using namespace color;
using color_test::enlazar;
using color_test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int kW = 320;
constexpr int kH = 180;

// Films of these tests, made once per build of the test program:
//  Boda.mp4        2 s, 320 × 180 colour bars at 25 fps (H.264 with B-frames), AAC sound
//  dos_pistas.mov  1 s, 160 × 90 at 25 fps, two PCM sound streams (300 Hz, 900 Hz)
//  diez.mp4        10 s, 64 × 64 at 25 fps, time base 1/90000, no sound
//  crudo.h264      3 s, 64 × 64 at 25 fps, a bare H.264 stream: no container, no length
//  sonido.wav      1 s of tone, no picture
std::string copias() {
  static const std::string dir = kh_test::shared_fixture("color-copia", [](const std::string& d) {
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    ASSERT_TRUE(kh_test::instalado("ffprobe"));
    color_test::ffmpeg({"-f", "lavfi", "-i", "smptehdbars=s=320x180:r=25", "-f", "lavfi", "-i",
                        "sine=f=440:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-preset", "veryfast", "-g",
                        "12", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", d + "/Boda.mp4"});
    color_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25", "-f", "lavfi", "-i",
                        "sine=f=300:sample_rate=48000", "-f", "lavfi", "-i", "sine=f=900:sample_rate=48000", "-t",
                        "1", "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", d + "/dos_pistas.mov"});
    color_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=25", "-t", "10", "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p", "-video_track_timescale", "90000", d + "/diez.mp4"});
    color_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=25", "-t", "3", "-c:v", "libx264", "-preset",
                        "ultrafast", d + "/crudo.h264"});
    color_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1", d + "/sonido.wav"});
  });
  return dir;
}

std::string copia(const std::string& nombre) { return copias() + "/" + nombre; }

// Files as cameras and phones write them, 160 × 90 at 25 fps:
//  lpcm.mov   2 s, H.264 and 24-bit PCM stereo at 48 kHz
//  giro.mov   1 s, H.264 shown turned by 90° (its display matrix), AAC
//  avchd.mts  3 s MPEG-TS: H.264 with B-frames and AC-3 from 1.47 s
//  tarde.mts  the same, its sound starting 0.3 s after its picture
std::string camaras() {
  static const std::string dir = kh_test::shared_fixture("color-camaras", [](const std::string& d) {
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    const std::vector<std::string> imagen{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25", "-c:v", "libx264",
                                          "-preset", "veryfast", "-bf", "2", "-pix_fmt", "yuv420p"};
    auto hacer = [&](std::vector<std::string> sonido, std::vector<std::string> resto) {
      std::vector<std::string> a = imagen;
      a.insert(a.begin() + 4, sonido.begin(), sonido.end());
      a.insert(a.end(), resto.begin(), resto.end());
      color_test::ffmpeg(a);
    };
    hacer({"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000", "-ac", "2"},
          {"-t", "2", "-c:a", "pcm_s24le", d + "/lpcm.mov"});
    hacer({"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000"}, {"-t", "1", "-c:a", "aac", d + "/plano.mov"});
    // This ffmpeg writes a rotation only when copying.
    color_test::ffmpeg({"-i", d + "/plano.mov", "-c", "copy", "-metadata:s:v:0", "rotate=90", d + "/giro.mov"});
    fs::remove(d + "/plano.mov");
    hacer({"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000"}, {"-t", "3", "-c:a", "ac3", d + "/avchd.mts"});
    hacer({"-itsoffset", "0.3", "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:d=2.7"},
          {"-t", "3", "-c:a", "ac3", d + "/tarde.mts"});
  });
  return dir;
}

std::string camara(const std::string& nombre) { return camaras() + "/" + nombre; }

double segundos(const core::json& j) { return std::stod(j.get<std::string>()); }

struct Informe {
  double f;
  std::string m;
};

// The encoders the libraries offer, for the length of a test.
struct Codificadores {
  explicit Codificadores(std::vector<std::string> n) { video_testing::set_codificadores(std::move(n)); }
  ~Codificadores() { video_testing::set_codificadores(std::nullopt); }
};

std::set<std::string> archivos(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string correr(const std::vector<std::string>& argv) {
  const core::ProcResult r = core::run_process(argv, {.timeout_s = 120});
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
  return r.out;
}

core::json sondear(const std::string& path) {
  return core::json::parse(
      correr({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path}));
}

std::vector<core::json> flujos(const core::json& s, const std::string& tipo) {
  std::vector<core::json> out;
  for (const auto& st : s["streams"])
    if (st["codec_type"] == tipo) out.push_back(st);
  return out;
}

std::vector<std::string> lineas(const std::string& texto) {
  std::vector<std::string> out;
  std::size_t a = 0;
  while (a < texto.size()) {
    std::size_t b = texto.find('\n', a);
    if (b == std::string::npos) b = texto.size();
    if (b > a) out.push_back(texto.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

// Presentation times of a stream's packets, in order of presentation.
std::vector<double> tiempos(const std::string& path, const std::string& flujo) {
  std::vector<double> out;
  for (const auto& l : lineas(correr({"ffprobe", "-v", "error", "-select_streams", flujo, "-show_entries",
                                      "packet=pts_time", "-of", "csv=p=0", path})))
    out.push_back(std::stod(l));
  std::sort(out.begin(), out.end());
  return out;
}

// MD5 of every packet's data of a stream, in file order.
std::vector<std::string> huellas(const std::string& path, const std::string& flujo) {
  return lineas(correr({"ffprobe", "-v", "error", "-select_streams", flujo, "-show_data_hash", "MD5",
                        "-show_entries", "packet=data_hash", "-of", "csv=p=0", path}));
}

// Picture number n of the film as 8-bit RGB through the BT.709 matrix, after
// `filtro` when given (applied to the converted picture).
Frame fotograma(const std::string& path, int n, const std::string& filtro = "") {
  TempDir t;
  std::string vf = "select=eq(n\\," + std::to_string(n) +
                   "),scale=in_color_matrix=bt709:flags=accurate_rnd+full_chroma_int";
  vf += filtro.empty() ? ",format=rgb24" : ",format=gbrp," + filtro + ",format=rgb24";
  color_test::ffmpeg({"-i", path, "-vf", vf, "-frames:v", "1", "-f", "rawvideo", t / "f.rgb"});
  const std::string b = color_test::leer_bytes(t / "f.rgb");
  if (b.size() != static_cast<std::size_t>(kW) * kH * 3) throw std::runtime_error("picture size");
  Frame f(kH, kW);
  for (std::size_t i = 0; i < f.px.size(); ++i)
    for (int c = 0; c < 3; ++c) f.px[i][c] = static_cast<float>(static_cast<unsigned char>(b[3 * i + c])) / 255.0f;
  return f;
}

// Types of the top-level boxes of an MP4 or MOV file, in file order.
std::vector<std::string> cajas(const std::string& path) {
  const std::string b = color_test::leer_bytes(path);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i + 8 <= b.size()) {
    uint64_t n = 0;
    for (int k = 0; k < 4; ++k) n = (n << 8) | static_cast<unsigned char>(b[i + k]);
    out.push_back(b.substr(i + 4, 4));
    if (n == 1 && i + 16 <= b.size()) {
      n = 0;
      for (int k = 8; k < 16; ++k) n = (n << 8) | static_cast<unsigned char>(b[i + k]);
    } else if (n == 0) {
      n = b.size() - i;
    }
    if (n < 8) break;
    i += n;
  }
  return out;
}

struct Diferencia {
  double media = 0;
  double p99 = 0;
};

Diferencia diferencia(const Frame& a, const Frame& b) {
  std::vector<double> d;
  for (std::size_t i = 0; i < a.px.size(); ++i)
    for (int c = 0; c < 3; ++c) d.push_back(std::abs(static_cast<double>(a.px[i][c]) - b.px[i][c]));
  Diferencia out;
  for (double v : d) out.media += v;
  out.media /= static_cast<double>(d.size());
  std::sort(d.begin(), d.end());
  out.p99 = d[d.size() * 99 / 100];
  return out;
}

const ColourTransform& teal_orange() { return LOOK_FN.at("teal_orange").second; }

std::string cube_en(const TempDir& t, const std::string& nombre = "look.cube") {
  return escribir_cube(teal_orange(), t / nombre, "prueba");
}

// The display rotation of a file's picture, as ffprobe reads it (0: none).
int rotacion(const std::string& path) {
  for (const auto& v : flujos(sondear(path), "video"))
    for (const auto& sd : v.value("side_data_list", core::json::array()))
      if (sd.contains("rotation")) return sd["rotation"].get<int>();
  return 0;
}

// Mean level of the first sound stream in dB, by ffmpeg's volumedetect.
double nivel(const std::string& path) {
  const core::ProcResult r = core::run_process(
      {"ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-map", "0:a:0", "-af", "volumedetect", "-f", "null", "-"},
      {.timeout_s = 120});
  const std::string clave = "mean_volume: ";
  const std::size_t p = r.err.rfind(clave);
  if (r.exit_code != 0 || p == std::string::npos) throw std::runtime_error("volumedetect: " + r.err);
  return std::stod(r.err.substr(p + clave.size()));
}

}  // namespace

TEST(Codificador, FirstAvailableOfTheQualityTable) {
  // The libraries of this machine have ProRes and x264.
  EXPECT_EQ(_codificador("prores"), std::make_pair(std::string("prores_ks"), std::string(".mov")));
  EXPECT_EQ(_codificador("mp4"), std::make_pair(std::string("libx264"), std::string(".mp4")));

  struct Caso {
    std::vector<std::string> hay;
    std::string calidad;
    std::string nombre;
    std::string ext;
  };
  const std::vector<Caso> casos{
      {{"prores_ks", "libx264"}, "PRORES", "libx264", ".mp4"},
      {{"prores_ks", "libx264"}, "", "libx264", ".mp4"},
      {{"libx264", "mpeg4"}, "prores", "libx264", ".mp4"},
      {{"mpeg4", "h264_mf", "h264_videotoolbox"}, "prores", "h264_videotoolbox", ".mp4"},
      {{"mpeg4", "h264_mf"}, "mp4", "h264_mf", ".mp4"},
      {{"mpeg4"}, "mp4", "mpeg4", ".mp4"},
      {{"prores_ks", "mpeg4"}, "prores", "prores_ks", ".mov"},
  };
  for (const auto& c : casos) {
    Codificadores hay(c.hay);
    EXPECT_EQ(_codificador(c.calidad), std::make_pair(c.nombre, c.ext)) << c.calidad << " " << c.hay.size();
  }
  for (const std::vector<std::string>& hay : {std::vector<std::string>{}, {"prores_ks", "libx265", "h264"}}) {
    Codificadores h(hay);
    try {
      _codificador("mp4");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "este ordenador no tiene un codificador de vídeo disponible");
    }
  }
}

TEST(Codificador, TargetBitRate) {
  struct Caso {
    int64_t video, contenedor, tasa;
  };
  for (const auto& c : std::vector<Caso>{{8000000, 0, 15000000},
                                         {20000000, 0, 26000000},
                                         {20000000, 50000000, 26000000},
                                         {0, 30000000, 39000000},
                                         {-1, 30000000, 39000000},
                                         {0, 0, 26000000},
                                         {0, -5, 26000000},
                                         {11538462, 0, 15000000},
                                         {11538463, 0, 15000001}})
    EXPECT_EQ(_tasa_objetivo(c.video, c.contenedor), c.tasa) << c.video << " " << c.contenedor;
}

TEST(AplicarAVideo, H264CopyKeepsTimesAndSoundAndGradesLikeTheLut) {
  TempDir t;
  const std::string src = copia("Boda.mp4");
  const std::string cube = cube_en(t);
  const std::string dst = t / "copia.mp4";
  std::vector<Informe> visto;
  EXPECT_EQ(aplicar_a_video(src, cube, dst, "mp4", [&](double f, const std::string& m) { visto.push_back({f, m}); }),
            dst);
  EXPECT_EQ(archivos(t.path), (std::set<std::string>{"look.cube", "copia.mp4"}));

  const core::json s = sondear(dst);
  EXPECT_EQ(s["format"]["tags"]["major_brand"], "isom");
  // The index at the front, for players that read the file as it comes.
  const std::vector<std::string> c = cajas(dst);
  const auto moov = std::find(c.begin(), c.end(), "moov");
  ASSERT_NE(moov, c.end());
  EXPECT_LT(moov, std::find(c.begin(), c.end(), "mdat"));
  const auto v = flujos(s, "video");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["codec_name"], "h264");
  EXPECT_EQ(v[0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(v[0]["width"], kW);
  EXPECT_EQ(v[0]["height"], kH);
  EXPECT_EQ(v[0]["color_primaries"], "bt709");
  EXPECT_EQ(v[0]["color_transfer"], "bt709");
  EXPECT_EQ(v[0]["color_space"], "bt709");
  EXPECT_EQ(v[0]["avg_frame_rate"], "25/1");
  // Every picture, at its own time.
  const std::vector<double> antes = tiempos(src, "v:0");
  const std::vector<double> despues = tiempos(dst, "v:0");
  ASSERT_EQ(antes.size(), 50u);
  ASSERT_EQ(despues.size(), antes.size());
  for (std::size_t i = 0; i < antes.size(); ++i) EXPECT_NEAR(despues[i], antes[i], 1e-6) << i;

  // The sound, packet for packet.
  const auto a = flujos(s, "audio");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["codec_name"], "aac");
  const std::vector<std::string> h = huellas(src, "a:0");
  ASSERT_GT(h.size(), 90u);
  EXPECT_EQ(huellas(dst, "a:0"), h);
  const std::vector<double> ta = tiempos(src, "a:0");
  const std::vector<double> tb = tiempos(dst, "a:0");
  ASSERT_EQ(tb.size(), ta.size());
  for (std::size_t i = 0; i < ta.size(); ++i) EXPECT_NEAR(tb[i], ta[i], 1e-6) << i;

  // Progress after the 25th and the 50th picture (0.96 s and 1.96 s).
  const double dur = std::stod(sondear(src)["format"]["duration"].get<std::string>());
  ASSERT_EQ(visto.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const double f = std::min(1.0, (i == 0 ? 0.96 : 1.96) / dur);
    EXPECT_NEAR(visto[i].f, f, 1e-9);
    EXPECT_EQ(visto[i].m, "Aplicando el color al vídeo… " + std::to_string(static_cast<int>(100 * visto[i].f)) + " %");
  }

  // The colours: what the table predicts, and what ffmpeg's own lut3d makes.
  const Frame origen = fotograma(src, 10);
  const Frame hecho = fotograma(dst, 10);
  const Frame esperado = aplicar_lut(origen, teal_orange());
  EXPECT_GT(diferencia(origen, esperado).media, 0.02);  // the look does change the picture
  const Diferencia d = diferencia(hecho, esperado);
  EXPECT_LT(d.media, 0.01);
  EXPECT_LT(d.p99, 0.1);
  const Diferencia dp = diferencia(hecho, fotograma(src, 10, "lut3d=file=" + cube + ":interp=tetrahedral"));
  EXPECT_LT(dp.media, 0.008);
  EXPECT_LT(dp.p99, 0.1);
}

TEST(AplicarAVideo, ProResMovKeepsOnlyTheFirstSound) {
  TempDir t;
  const std::string src = copia("dos_pistas.mov");
  const std::string dst = t / "copia.mov";
  aplicar_a_video(src, cube_en(t), dst, "prores");
  const core::json s = sondear(dst);
  EXPECT_EQ(s["format"]["tags"]["major_brand"], "qt  ");
  const auto v = flujos(s, "video");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["codec_name"], "prores");
  EXPECT_EQ(v[0]["profile"], "HQ");
  EXPECT_EQ(v[0]["codec_tag_string"], "apch");
  EXPECT_EQ(v[0]["pix_fmt"], "yuv422p10le");
  EXPECT_EQ(tiempos(dst, "v:0").size(), 25u);
  const auto a = flujos(s, "audio");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["codec_name"], "pcm_s16le");
  EXPECT_EQ(huellas(dst, "a:0"), huellas(src, "a:0"));
  EXPECT_NE(huellas(src, "a:1"), huellas(src, "a:0"));
}

TEST(AplicarAVideo, SoundTheContainerCannotCarryIsEncodedAndTheNameChoosesTheContainer) {
  TempDir t;
  const std::string src = copia("dos_pistas.mov");
  const std::string cube = cube_en(t);
  // PCM has no place in an MP4: the first sound, encoded again.
  aplicar_a_video(src, cube, t / "copia.mp4");
  const core::json mp4 = sondear(t / "copia.mp4");
  EXPECT_EQ(mp4["format"]["tags"]["major_brand"], "isom");
  EXPECT_EQ(flujos(mp4, "video").size(), 1u);
  ASSERT_EQ(flujos(mp4, "audio").size(), 1u);
  EXPECT_EQ(flujos(mp4, "audio")[0]["codec_name"], "aac");
  EXPECT_EQ(tiempos(t / "copia.mp4", "v:0").size(), 25u);
  // ".MOV" in capitals is a MOV, which does carry it.
  aplicar_a_video(src, cube, t / "copia.MOV");
  const core::json mov = sondear(t / "copia.MOV");
  EXPECT_EQ(mov["format"]["tags"]["major_brand"], "qt  ");
  EXPECT_EQ(flujos(mov, "video")[0]["codec_name"], "h264");
  EXPECT_EQ(huellas(t / "copia.MOV", "a:0"), huellas(src, "a:0"));
  EXPECT_EQ(archivos(t.path), (std::set<std::string>{"look.cube", "copia.mp4", "copia.MOV"}));
}

TEST(AplicarAVideo, CameraLpcmInAnMp4IsEncodedAsAacOrWarnedAbout) {
  TempDir t;
  const std::string cube = cube_en(t);
  const std::string lpcm = camara("lpcm.mov");
  const core::json fuente = flujos(sondear(lpcm), "audio").at(0);
  ASSERT_EQ(fuente["codec_name"], "pcm_s24le");
  struct Caso {
    std::optional<std::vector<std::string>> hay;  // none: the libraries' own encoders
    std::string src, dst, sonido;                 // sonido "": no sound stream
    bool aviso;
  };
  const std::vector<Caso> casos{
      {std::nullopt, lpcm, "aac.mp4", "aac", false},
      {std::vector<std::string>{"libx264"}, lpcm, "sin_aac.mp4", "", true},
      {std::vector<std::string>{"libx264"}, lpcm, "sin_aac.mov", "pcm_s24le", false},
      {std::vector<std::string>{"libx264"}, copia("diez.mp4"), "mudo.mp4", "", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.dst);
    std::optional<Codificadores> hay;
    if (c.hay) hay.emplace(*c.hay);
    std::vector<std::string> avisos;
    aplicar_a_video(c.src, cube, t / c.dst, "mp4", {}, nullptr, &avisos);
    EXPECT_EQ(avisos, c.aviso ? std::vector<std::string>{AVISO_SIN_SONIDO} : std::vector<std::string>{});
    const auto a = flujos(sondear(t / c.dst), "audio");
    if (c.sonido.empty()) {
      EXPECT_TRUE(a.empty());
      continue;
    }
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["codec_name"], c.sonido);
    EXPECT_EQ(a[0]["sample_rate"], "48000");
    EXPECT_EQ(a[0]["channels"], 2);
    // The whole sound, at its place and its level.
    EXPECT_NEAR(segundos(a[0]["duration"]), segundos(fuente["duration"]), 0.04);
    EXPECT_NEAR(segundos(a[0]["start_time"]), 0.0, 1e-3);
    EXPECT_NEAR(nivel(t / c.dst), nivel(lpcm), 0.5);
  }

  // The colour job hands the warning on to the page.
  Codificadores sin_aac({"libx264"});
  const std::string film = enlazar(t, lpcm, "Boda.mov");
  const core::json r = crear(film, t / "resultados", "look", {}, "teal_orange", 0.8, true, std::nullopt, "video");
  EXPECT_EQ(r["avisos"], core::json::array({AVISO_SIN_SONIDO}));
  EXPECT_TRUE(flujos(sondear(r["video"].get<std::string>()), "audio").empty());
}

TEST(AplicarAVideo, ThePhonesRotationStaysWithThePicture) {
  TempDir t;
  const std::string src = camara("giro.mov");
  ASSERT_EQ(rotacion(src), 90);
  const std::string cube = cube_en(t);
  for (const auto& [dst, calidad] : {std::pair<std::string, std::string>{"copia.mp4", "mp4"}, {"copia.mov", "prores"}}) {
    aplicar_a_video(src, cube, t / dst, calidad);
    EXPECT_EQ(rotacion(t / dst), 90) << dst;
    // The picture itself is graded as stored, not turned.
    const auto v = flujos(sondear(t / dst), "video");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["width"], 160);
    EXPECT_EQ(v[0]["height"], 90);
  }
  // A film without a rotation gets none.
  aplicar_a_video(copia("Boda.mp4"), cube, t / "recta.mp4");
  EXPECT_EQ(rotacion(t / "recta.mp4"), 0);
}

TEST(AplicarAVideo, TransportStreamsStartAtZeroAndReportProgressFromTheirStart) {
  TempDir t;
  const std::string cube = cube_en(t);
  for (const std::string nombre : {"avchd.mts", "tarde.mts"}) {
    SCOPED_TRACE(nombre);
    const std::string src = camara(nombre);
    const core::json s = sondear(src);
    const double v0 = segundos(flujos(s, "video").at(0)["start_time"]);
    const double a0 = segundos(flujos(s, "audio").at(0)["start_time"]);
    const double t0 = std::min(v0, a0);
    const double dur = segundos(s["format"]["duration"]);
    ASSERT_GT(t0, 1.0);  // a transport stream's own start

    const std::string dst = t / (nombre + ".mp4");
    std::vector<Informe> visto;
    aplicar_a_video(src, cube, dst, "mp4", [&](double f, const std::string& m) { visto.push_back({f, m}); });
    // Picture and sound from 0, at their places against each other.
    const std::vector<double> tv = tiempos(dst, "v:0");
    ASSERT_EQ(tv.size(), 75u);
    EXPECT_NEAR(tv.front(), v0 - t0, 1e-3);
    EXPECT_NEAR(tiempos(dst, "a:0").front(), a0 - t0, 1e-3);
    EXPECT_NEAR(segundos(sondear(dst)["format"]["duration"]), dur, 0.04);
    // The sound copied packet for packet (a transport stream's lines carry a
    // field more before the hash).
    auto solo_md5 = [](std::vector<std::string> h) {
      for (auto& x : h) x = x.substr(x.find("MD5:"));
      return h;
    };
    EXPECT_EQ(solo_md5(huellas(dst, "a:0")), solo_md5(huellas(src, "a:0")));
    // After the 25th, 50th and 75th picture: the share of the film graded.
    ASSERT_EQ(visto.size(), 3u);
    for (std::size_t i = 0; i < visto.size(); ++i)
      EXPECT_NEAR(visto[i].f, std::min(1.0, (0.04 * (25.0 * static_cast<double>(i + 1) - 1) + v0 - t0) / dur), 0.01)
          << i;
  }
}

TEST(AplicarAVideo, Mpeg4OnAFineTimeBaseWithoutSound) {
  // No H.264 encoder: MPEG-4 Part 2, whose time base cannot be 1/90000.
  Codificadores hay({"mpeg4"});
  TempDir t;
  const std::string src = copia("diez.mp4");
  const std::string dst = t / "copia.mp4";
  std::vector<Informe> visto;
  aplicar_a_video(src, cube_en(t), dst, "prores", [&](double f, const std::string& m) { visto.push_back({f, m}); });
  const core::json s = sondear(dst);
  ASSERT_EQ(flujos(s, "video").size(), 1u);
  EXPECT_EQ(flujos(s, "video")[0]["codec_name"], "mpeg4");
  EXPECT_EQ(flujos(s, "video")[0]["pix_fmt"], "yuv420p");
  EXPECT_TRUE(flujos(s, "audio").empty());
  const std::vector<double> antes = tiempos(src, "v:0");
  const std::vector<double> despues = tiempos(dst, "v:0");
  ASSERT_EQ(antes.size(), 250u);
  ASSERT_EQ(despues.size(), antes.size());
  for (std::size_t i = 0; i < antes.size(); ++i) EXPECT_NEAR(despues[i], antes[i], 1e-6) << i;
  // The first report after the 25th picture (0.96 s of 10 s), truncated.
  ASSERT_EQ(visto.size(), 10u);
  EXPECT_NEAR(visto[0].f, 0.096, 1e-9);
  EXPECT_EQ(visto[0].m, "Aplicando el color al vídeo… 9 %");
  EXPECT_NEAR(visto[9].f, 0.996, 1e-9);
  EXPECT_EQ(visto[9].m, "Aplicando el color al vídeo… 99 %");
}

TEST(AplicarAVideo, AFilmOfUnknownLengthIsGradedWithoutReports) {
  TempDir t;
  const std::string dst = t / "copia.mp4";
  int informes = 0;
  aplicar_a_video(copia("crudo.h264"), cube_en(t), dst, "mp4", [&](double, const std::string&) { ++informes; });
  EXPECT_EQ(informes, 0);
  const std::vector<double> ts = tiempos(dst, "v:0");
  ASSERT_EQ(ts.size(), 75u);
  for (std::size_t i = 0; i < ts.size(); ++i) EXPECT_NEAR(ts[i], ts[0] + 0.04 * static_cast<double>(i), 1e-6) << i;
}

TEST(AplicarAVideo, LutNamesReachTheFilterAsTheyAre) {
  TempDir t;
  // Quotes, colons, commas, brackets, semicolons and backslashes: in a filter
  // description these would end the option, chain another filter or start
  // another chain.
  const std::string raro = "l'ut: a=b,negate;[x]\\y.cube";
  const std::string cube = cube_en(t, raro);
  const std::string dst = t / "copia.mp4";
  aplicar_a_video(copia("Boda.mp4"), cube, dst);
  const Frame esperado = aplicar_lut(fotograma(copia("Boda.mp4"), 10), teal_orange());
  EXPECT_LT(diferencia(fotograma(dst, 10), esperado).media, 0.01);
  EXPECT_EQ(archivos(t.path), (std::set<std::string>{raro, "copia.mp4"}));
}

TEST(AplicarAVideo, FailuresLeaveNothingBehind) {
  TempDir t;
  const std::string cube = cube_en(t);
  color_test::escribir_bytes(t / "roto.mp4", std::string(4096, 'x'));
  color_test::escribir_bytes(t / "antes.mp4", "lo que había");
  struct Caso {
    std::string src, cube, dst;
  };
  const std::vector<Caso> casos{
      {t / "roto.mp4", cube, t / "a.mp4"},                 // not a film
      {copia("sonido.wav"), cube, t / "b.mp4"},           // no picture
      {copia("Boda.mp4"), t / "no-existe.cube", t / "c.mp4"},  // the filter cannot start
      {copia("Boda.mp4"), t / "roto.mp4", t / "antes.mp4"},    // not a LUT; an older file stays as it was
      {copia("Boda.mp4"), cube, t / "no/hay/carpeta.mp4"},     // nowhere to write
  };
  for (const auto& c : casos) {
    EXPECT_ANY_THROW(aplicar_a_video(c.src, c.cube, c.dst)) << c.src << " " << c.cube << " " << c.dst;
    EXPECT_EQ(archivos(t.path), (std::set<std::string>{"look.cube", "roto.mp4", "antes.mp4"})) << c.dst;
  }
  EXPECT_EQ(color_test::leer_bytes(t / "antes.mp4"), "lo que había");

  Codificadores ninguno({});
  try {
    aplicar_a_video(copia("Boda.mp4"), cube, t / "d.mp4");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "este ordenador no tiene un codificador de vídeo disponible");
  }
  EXPECT_EQ(archivos(t.path).size(), 3u);
}

TEST(AplicarAVideo, CancelLeavesNothingBehind) {
  TempDir t;
  const std::string cube = cube_en(t);
  {
    core::CancelToken ya;
    ya.cancel();
    EXPECT_THROW(aplicar_a_video(copia("Boda.mp4"), cube, t / "a.mp4", "mp4", {}, &ya), Cancelado);
  }
  // Cancelled at the first report: noticed by the next read or at the 50th
  // picture at the latest.
  for (const std::string& dst : {t / "b.mp4", t / "b.mov"}) {
    core::CancelToken c;
    int informes = 0;
    EXPECT_THROW(aplicar_a_video(copia("Boda.mp4"), cube, dst, dst.ends_with(".mov") ? "prores" : "mp4",
                                 [&](double, const std::string&) {
                                   ++informes;
                                   c.cancel();
                                 },
                                 &c),
                 Cancelado);
    EXPECT_EQ(informes, 1);
  }
  EXPECT_EQ(archivos(t.path), (std::set<std::string>{"look.cube"}));
}

TEST(Crear, LookJobWithAGradedCopy) {
  TempDir t;
  const std::string boda = enlazar(t, copia("Boda.mp4"), "Boda.mp4");
  std::vector<Informe> visto;
  const core::json r = crear(boda, t.path, "look", {}, "teal_orange", 0.8, true, std::nullopt, "video", "mp4",
                             [&](double f, const std::string& m) { visto.push_back({f, m}); });
  EXPECT_EQ(r["nombre_cube"], "Boda - Teal y orange Velmorante.cube");
  EXPECT_EQ(r["video"], t / "Boda - Teal y orange - coloreado Velmorante.mp4");
  EXPECT_EQ(r["nombre_video"], "Boda - Teal y orange - coloreado Velmorante.mp4");
  std::vector<std::string> claves;
  for (const auto& [k, v] : r.items()) claves.push_back(k);
  EXPECT_EQ(claves, (std::vector<std::string>{"cube", "nombre_cube", "vista", "como", "filas", "video",
                                              "nombre_video", "tiempo_s"}));
  EXPECT_EQ(archivos(t.path),
            (std::set<std::string>{"Boda.mp4", "Boda - Teal y orange Velmorante.cube",
                                   "Boda - Teal y orange Velmorante - vista previa.jpg",
                                   "Boda - Teal y orange - coloreado Velmorante.mp4"}));
  EXPECT_EQ(flujos(sondear(r["video"].get<std::string>()), "audio").size(), 1u);
  // Reading the film fills 0 .. 0.24, the copy 0.3 .. 1.0.
  std::vector<Informe> copia_vista;
  for (const auto& i : visto) {
    if (i.m.starts_with("Aplicando el color al vídeo… ")) {
      copia_vista.push_back(i);
    } else if (i.m == "Mirando tu película…") {
      EXPECT_LE(i.f, 0.24 + 1e-12);
    }
  }
  ASSERT_EQ(copia_vista.size(), 2u);
  const double dur = std::stod(sondear(boda)["format"]["duration"].get<std::string>());
  EXPECT_NEAR(copia_vista[0].f, 0.3 + 0.7 * std::min(1.0, 0.96 / dur), 1e-9);
  EXPECT_EQ(visto.back().f, 1.0);
  EXPECT_EQ(visto.back().m, "Hecho");

  // The next job's names are numbered; ProRes makes a MOV.
  const core::json r2 =
      crear(boda, t.path, "look", {}, "teal_orange", 0.8, true, std::nullopt, "video", "prores");
  EXPECT_EQ(r2["nombre_cube"], "Boda - Teal y orange Velmorante 2.cube");
  EXPECT_EQ(r2["nombre_video"], "Boda - Teal y orange 2 - coloreado Velmorante.mov");
  // Both graded copies are left out when the folder is listed again.
  EXPECT_TRUE(media::_is_own_output(r["nombre_video"].get<std::string>()));
  EXPECT_TRUE(media::_is_own_output(r2["nombre_video"].get<std::string>()));
  EXPECT_EQ(media::_walk_media(t.path), std::vector<std::string>{boda});
  EXPECT_EQ(flujos(sondear(r2["video"].get<std::string>()), "video")[0]["codec_name"], "prores");
}

TEST(Crear, CancelDuringTheGradingKeepsTheLutAndThePreview) {
  TempDir t;
  const std::string boda = enlazar(t, copia("Boda.mp4"), "Boda.mp4");
  core::CancelToken c;
  EXPECT_THROW(crear(boda, t.path, "look", {}, "teal_orange", 0.8, true, std::nullopt, "video", "mp4",
                     [&](double, const std::string& m) {
                       if (m.starts_with("Aplicando")) c.cancel();
                     },
                     &c),
               Cancelado);
  EXPECT_EQ(archivos(t.path), (std::set<std::string>{"Boda.mp4", "Boda - Teal y orange Velmorante.cube",
                                                     "Boda - Teal y orange Velmorante - vista previa.jpg"}));
}
