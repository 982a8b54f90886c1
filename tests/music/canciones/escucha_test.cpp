#include "music/canciones/escucha.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>

#include "ayuda.h"
#include "medios.h"
#include "music/canciones/errores.h"
#include "music/canciones/plan.h"
#include "oido_falso.h"

using namespace canciones;
using canciones_test::fuente;
using canciones_test::Guion;
using canciones_test::Informes;
using canciones_test::Senal;

namespace {

std::vector<float> senal(const Senal& g, double segundos) { return g.tramo(0, static_cast<int64_t>(segundos * 22050), 22050); }

// What a piece must score, from the whole sound of its file in memory.
double esperado(const std::vector<float>& x, const ListeningPiece& c) {
  const auto a = std::min<std::size_t>(x.size(), static_cast<std::size_t>(c.ss * 22050));
  const auto b = std::min<std::size_t>(x.size(), static_cast<std::size_t>((c.ss + c.dur) * 22050));
  const std::span<const float> seg(x.data() + a, b - a);
  double m = _estabilidad(seg, 22050);
  if (seg.size() >= 4 * 22050 && _nivel_db(seg) < SILENCIO_DB) m = 0.0;
  return m;
}

long pico_memoria_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

TEST(Estabilidad, SustainedNotesScoreHighNoiseAndSilenceLow) {
  const double tono = _estabilidad(senal(Senal{}, 12), 22050);
  const double ruido = _estabilidad(senal(Senal{0.0f, 0.5f}, 12), 22050);
  EXPECT_GT(tono, 0.9);
  EXPECT_LT(tono, 1.0);
  EXPECT_LT(ruido, tono);
  EXPECT_GT(ruido, 0.0);
  EXPECT_EQ(_estabilidad(std::vector<float>(12 * 22050, 0.0f), 22050), 0.0);
  // Under 3 s there is nothing to judge; 3 s is enough.
  EXPECT_EQ(_estabilidad(senal(Senal{}, 2.99), 22050), 0.0);
  EXPECT_GT(_estabilidad(senal(Senal{}, 3.0), 22050), 0.9);
  std::vector<float> roto = senal(Senal{}, 5);
  roto[1000] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(_estabilidad(roto, 22050), 0.0);
  EXPECT_NEAR(_nivel_db(std::vector<float>(100, 0.1f)), -20.0, 1e-6);
}

TEST(PlanNormal, PiecesAreScoredAsTheSoundGoesByExactlyAsFromTheWholeSound) {
  // A 30-s clip whose end piece overlaps the one before it, a long recording
  // thinned where a camera clip covers it, a quiet one, a file that ends
  // early, and one that cannot be read.
  const double T = 1.7e9;
  std::vector<SongSource> fs = {fuente("clip.mp4", 30.0, T + 200), fuente("grabadora.wav", 700.0, T),
                                fuente("bajo.wav", 40.0), fuente("corto.wav", 20.0), fuente("roto.wav", 30.0)};
  std::map<std::string, Senal> senales;
  senales["/boda/clip.mp4"] = Senal{0.4f, 0.2f};
  senales["/boda/grabadora.wav"] = Senal{0.3f, 0.05f};
  senales["/boda/bajo.wav"] = Senal{0.001f, 0.0f};          // -63 dB: silence
  senales["/boda/corto.wav"] = Senal{0.001f, 0.0f, 11.5};  // its last piece holds 3.5 s
  senales["/boda/roto.wav"].rota = true;
  Guion g(fs, senales, [](std::size_t, double) { return std::nullopt; });
  Informes inf;
  const std::vector<ListeningPiece> orden = plan_normal(fs, inf.fn(), nullptr, g.servicios().escuchar);

  const std::vector<ListeningPiece> plan = planificar(fs);
  std::vector<std::vector<float>> enteras;
  for (const SongSource& f : fs)
    enteras.push_back(senales["/boda/" + f.nombre].tramo(0, static_cast<int64_t>((f.duracion + 1) * 22050), 22050));
  ASSERT_EQ(orden.size(), plan.size());
  for (const ListeningPiece& c : orden) {
    SCOPED_TRACE(fs[c.fuente].nombre + " " + std::to_string(c.ss));
    ASSERT_TRUE(c.musica.has_value());
    const Senal& s = senales["/boda/" + fs[c.fuente].nombre];
    const double e = s.rota ? 0.0 : esperado(enteras[c.fuente], c);
    EXPECT_DOUBLE_EQ(*c.musica, e);
  }
  // The quiet pieces: silenced when 4 s or longer, scored when shorter.
  for (const ListeningPiece& c : orden) {
    if (c.fuente == 2 || c.fuente == 4 || (c.fuente == 3 && c.ss == 0.0)) {
      EXPECT_EQ(*c.musica, 0.0);
    }
    if (c.fuente == 3 && c.ss == 8.0) {
      EXPECT_GT(*c.musica, 0.5);
    }
  }

  // Files up to 600 s first, each group from the most music-like down, equal
  // scores in plan order.
  bool largos = false;
  for (std::size_t i = 0; i < orden.size(); ++i) {
    const bool largo = fs[orden[i].fuente].duracion > LARGO_S;
    EXPECT_FALSE(largos && !largo) << i;
    largos = largos || largo;
    if (i > 0 && (fs[orden[i - 1].fuente].duracion > LARGO_S) == largo) {
      EXPECT_GE(*orden[i - 1].musica, *orden[i].musica) << i;
      if (*orden[i - 1].musica == *orden[i].musica && orden[i - 1].fuente == orden[i].fuente) {
        EXPECT_LT(orden[i - 1].ss, orden[i].ss) << i;
      }
    }
  }

  // One report per file, up to a quarter of the search.
  const auto r = inf.todos();
  ASSERT_EQ(r.size(), 5u);
  for (std::size_t n = 0; n < 5; ++n) {
    EXPECT_DOUBLE_EQ(r[n].first, 0.25 * static_cast<double>(n + 1) / 5.0);
    EXPECT_EQ(r[n].second, "Escuchando la boda en tu ordenador… " + std::to_string(n + 1) + " de 5 archivos");
  }
}

TEST(PlanNormal, CameraClipsComeBeforeLongRecordingsWhateverTheirScore) {
  std::vector<SongSource> fs = {fuente("largo.wav", 600.01), fuente("clip.mp4", 600.0), fuente("mudo.mp4", 24.0)};
  std::map<std::string, Senal> senales;
  senales["/boda/mudo.mp4"] = Senal{0.0f, 0.0f};
  Guion g(fs, senales, [](std::size_t, double) { return std::nullopt; });
  const auto orden = plan_normal(fs, {}, nullptr, g.servicios().escuchar);
  ASSERT_FALSE(orden.empty());
  std::size_t primero_largo = orden.size();
  for (std::size_t i = 0; i < orden.size(); ++i)
    if (orden[i].fuente == 0 && primero_largo == orden.size()) primero_largo = i;
  for (std::size_t i = 0; i < orden.size(); ++i) EXPECT_EQ(orden[i].fuente == 0, i >= primero_largo) << i;
  // The silent clip's pieces (score 0) are the last of the camera clips.
  EXPECT_EQ(orden[primero_largo - 1].fuente, 2u);
  EXPECT_EQ(*orden[primero_largo - 1].musica, 0.0);
  EXPECT_GT(*orden[primero_largo].musica, 0.9);
}

TEST(PlanNormal, CancellationAndEmptyPlans) {
  std::vector<SongSource> fs = {fuente("a.mp4", 30.0), fuente("b.mp4", 30.0)};
  Guion g(fs, {}, [](std::size_t, double) { return std::nullopt; });
  core::CancelToken c;
  c.cancel();
  EXPECT_THROW(plan_normal(fs, {}, &c, g.servicios().escuchar), media::Cancelado);
  EXPECT_EQ(g.escuchas, 0);

  // Cancelled while a file is heard: the search stops, it is not a file that
  // cannot be read.
  core::CancelToken c2;
  Informes inf;
  EXPECT_THROW(plan_normal(fs, inf.fn([&](double, const std::string&) { c2.cancel(); }), &c2,
                           g.servicios().escuchar),
               media::Cancelado);
  EXPECT_EQ(inf.todos().size(), 1u);

  Informes nada;
  EXPECT_TRUE(plan_normal({fuente("corto.mp4", 5.0)}, nada.fn(), nullptr, g.servicios().escuchar).empty());
  EXPECT_TRUE(nada.todos().empty());
}

TEST(PlanNormal, AFileOnDiskIsHeardThroughTheDecoder) {
  const std::string w = canciones_test::medios() + "/f32.wav";
  SongSource f;
  f.path = w;
  f.nombre = "f32.wav";
  f.duracion = 20.0;
  const auto orden = plan_normal({f});
  ASSERT_EQ(orden.size(), 2u);  // offsets 0 and 8
  const std::vector<float> x = canciones_test::muestras_wav(w);
  for (const ListeningPiece& c : orden) {
    const auto a = static_cast<std::size_t>(c.ss * 22050);
    const std::vector<float> seg(x.begin() + static_cast<std::ptrdiff_t>(a),
                                 x.begin() + static_cast<std::ptrdiff_t>(a + 12 * 22050));
    EXPECT_DOUBLE_EQ(*c.musica, _estabilidad(seg, 22050)) << c.ss;
  }
}

TEST(PlanNormal, MemoryStaysFlatOnALongRecording) {
  // An hour heard whole would hold 318 MB of samples; heard as a stream,
  // only a piece or two at a time.
  std::vector<SongSource> fs = {fuente("una_hora.wav", 3600.0)};
  Guion g(fs, {}, [](std::size_t, double) { return std::nullopt; });
  const long antes = pico_memoria_kb();
  const auto orden = plan_normal(fs, {}, nullptr, g.servicios().escuchar);
  const long despues = pico_memoria_kb();
  EXPECT_EQ(orden.size(), 121u);
  EXPECT_LT(despues - antes, 100 * 1024) << "peak grew by " << (despues - antes) / 1024 << " MB";
  for (const ListeningPiece& c : orden) EXPECT_GT(*c.musica, 0.9);
}
