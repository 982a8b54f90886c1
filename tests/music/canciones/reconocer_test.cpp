#include "music/canciones/reconocer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "audd_falso.h"
#include "ayuda.h"
#include "medios.h"
#include "music/canciones/consultar.h"
#include "music/canciones/errores.h"
#include "oido_falso.h"

using namespace canciones;
using canciones_test::cancion;
using canciones_test::fuente;
using canciones_test::Guion;
using canciones_test::Informes;
using canciones_test::Senal;
using canciones_test::texto_de;

namespace {

const std::string kClave = "clave";
const auto kNada = [](std::size_t, double) -> std::optional<AuddMatch> { return std::nullopt; };

// Five 96-s camera clips without a clock: 8 pieces each, all free.
std::vector<SongSource> cinco_clips() {
  std::vector<SongSource> fs;
  for (int i = 0; i < 5; ++i) fs.push_back(fuente("C000" + std::to_string(i) + ".MP4", 96.0));
  return fs;
}

const std::string kParado =
    "He parado la búsqueda: AudD ha fallado 6 veces seguidas (AudD: caído). Así no se gastan más consultas.";
const std::string kRechazo =
    "AudD no acepta la clave: o no es válida o se han acabado las consultas de tu plan (X). Puedes revisarlo en "
    "dashboard.audd.io.";

}  // namespace

// ------------------------------------------------------------ normal search

TEST(Normal, AsksInBatchesAndReportsProgressAgainstTheBudget) {
  Guion g(cinco_clips(), {}, kNada);
  Informes inf;
  const auto [seguras, info] = _reconocer_normal(g.fuentes(), kClave, inf.fn(), nullptr, 4, 250, g.servicios());
  EXPECT_TRUE(seguras.empty());
  EXPECT_EQ(info.consultas, 40);
  EXPECT_EQ(info.fallidas, 0);
  EXPECT_EQ(info.limite, 250);
  EXPECT_EQ(info.modo, "normal");
  EXPECT_EQ(info.reconocidos, 0);
  EXPECT_TRUE(info.errores.empty());
  EXPECT_EQ(info.aviso_clave, "");
  EXPECT_EQ(g.escuchas, 5);
  EXPECT_EQ(g.lecturas, 40);

  const auto r = inf.todos();
  ASSERT_EQ(r.size(), 5u + 5u + 1u);  // a report per file heard, per batch, and the end
  EXPECT_EQ(r[4].second, "Escuchando la boda en tu ordenador… 5 de 5 archivos");
  for (int b = 1; b <= 5; ++b) {
    const auto& [f, m] = r[4 + b];
    EXPECT_DOUBLE_EQ(f, 0.25 + 0.7 * (8.0 * b) / 250);
    EXPECT_EQ(m, "Preguntando a AudD… " + std::to_string(8 * b) + " de 250 como mucho");
  }
  EXPECT_NEAR(r[9].first, 0.362, 1e-12);
  EXPECT_EQ(r[9].second, "Preguntando a AudD… 40 de 250 como mucho");
  EXPECT_EQ(r.back(), (std::pair<double, std::string>{1.0, "Hecho"}));
}

TEST(Normal, BatchesShrinkToTheQueriesLeft) {
  Guion g(cinco_clips(), {}, kNada);
  Informes inf;
  const auto [seguras, info] = _reconocer_normal(g.fuentes(), kClave, inf.fn(), nullptr, 4, 11, g.servicios());
  EXPECT_EQ(info.consultas, 11);
  EXPECT_EQ(g.llamadas().size(), 11u);
  // Two batches (8, then the 3 left) and no piece read beyond them.
  EXPECT_EQ(g.lecturas, 11);
  EXPECT_TRUE(inf.hay("Preguntando a AudD… 8 de 11 como mucho"));
  EXPECT_TRUE(inf.hay("Preguntando a AudD… 11 de 11 como mucho"));
}

TEST(Normal, AnEmptyTokenFailsBeforeAnySoundIsRead) {
  for (const char* modo : {"normal", "fondo"}) {
    SCOPED_TRACE(modo);
    Guion g(cinco_clips(), {}, kNada);
    Informes inf;
    try {
      reconocer(g.fuentes(), "", inf.fn(), nullptr, 4, modo, 250, g.servicios());
      ADD_FAILURE() << "no SinClave";
    } catch (const SinClave& e) {
      EXPECT_STREQ(e.what(), "Falta la clave de AudD (ponla en «Ajustes de reconocimiento»).");
    }
    EXPECT_EQ(g.escuchas, 0);
    EXPECT_EQ(g.lecturas, 0);
    EXPECT_TRUE(inf.todos().empty());
  }
}

TEST(Normal, CancellationStopsBeforeTheNextBatch) {
  {
    Guion g(cinco_clips(), {}, kNada);
    core::CancelToken c;
    c.cancel();
    EXPECT_THROW(_reconocer_normal(g.fuentes(), kClave, {}, &c, 4, 250, g.servicios()), media::Cancelado);
    EXPECT_EQ(g.escuchas, 0);
    EXPECT_TRUE(g.llamadas().empty());
  }
  // Set while the first batch is asked: that batch is finished, no other starts.
  Guion g(cinco_clips(), {}, [&](std::size_t, double) -> std::optional<AuddMatch> { return std::nullopt; });
  core::CancelToken c;
  Informes inf;
  auto p = inf.fn([&](double, const std::string& m) {
    if (m.rfind("Preguntando", 0) == 0) c.cancel();
  });
  EXPECT_THROW(_reconocer_normal(g.fuentes(), kClave, p, &c, 4, 250, g.servicios()), media::Cancelado);
  EXPECT_EQ(g.llamadas().size(), 8u);
}

TEST(Normal, SixFailuresInARowStopTheQueries) {
  // After one answer: the search returns what it found, with the stop as notice.
  std::atomic<int> n{0};
  Guion g(cinco_clips(), {}, [&](std::size_t, double) -> std::optional<AuddMatch> {
    if (n++ == 0) return cancion("Tema uno");
    throw std::runtime_error("AudD: caído");
  });
  const auto [seguras, info] = _reconocer_normal(g.fuentes(), kClave, {}, nullptr, 1, 250, g.servicios());
  EXPECT_EQ(info.consultas, 7);
  EXPECT_EQ(info.fallidas, 6);
  EXPECT_EQ(info.reconocidos, 1);
  EXPECT_EQ(info.aviso_clave, kParado);
  EXPECT_EQ(info.errores, std::vector<std::string>(5, "AudD: caído"));
}

// Every query failed, whatever the reason: nothing was found because nothing
// could be asked, and the search ends with the reason rather than an empty list.
TEST(Normal, EveryQueryFailedEndsWithTheReason) {
  const std::pair<int64_t, const char*> casos[] = {{250, "stopped after six"}, {3, "budget of three"}};
  for (const auto& [presupuesto, nombre] : casos) {
    SCOPED_TRACE(nombre);
    Guion g(cinco_clips(), {}, [](std::size_t, double) -> std::optional<AuddMatch> {
      throw std::runtime_error("AudD respondió con el estado HTTP 500");
    });
    EXPECT_EQ(texto_de([&] { _reconocer_normal(g.fuentes(), kClave, {}, nullptr, 4, presupuesto, g.servicios()); }),
              "Ninguna consulta a AudD ha salido bien: AudD respondió con el estado HTTP 500.");
    EXPECT_LE(g.llamadas().size(), 8u);
  }
}

TEST(Normal, ReadFailuresCostNoQueryAndAreCut) {
  std::vector<SongSource> fs = {fuente("roto.mp4", 30.0), fuente("bien.mp4", 12.0)};
  std::map<std::string, Senal> senales;
  senales["/boda/roto.mp4"].rota = true;
  senales["/boda/roto.mp4"].error = std::string(150, 'x');
  Guion g(fs, senales, kNada);
  const auto [seguras, info] = _reconocer_normal(g.fuentes(), kClave, {}, nullptr, 4, 250, g.servicios());
  EXPECT_EQ(info.consultas, 1);
  ASSERT_EQ(info.errores.size(), 3u);
  EXPECT_EQ(info.errores[0], "roto.mp4: " + std::string(100, 'x'));
  EXPECT_EQ(info.aviso_clave, "");
}

TEST(Normal, ARefusedTokenEndsTheSearch) {
  // Nothing answered: the refusal is the search's error.
  {
    Guion g(cinco_clips(), {}, [](std::size_t, double) -> std::optional<AuddMatch> { throw SinClave(kRechazo); });
    EXPECT_EQ(texto_de([&] { _reconocer_normal(g.fuentes(), kClave, {}, nullptr, 4, 250, g.servicios()); }),
              kRechazo);
    EXPECT_LE(g.llamadas().size(), 8u);
  }
  // One piece answered first: the search returns, with the refusal as notice,
  // and asks nothing more.
  std::atomic<int> n{0};
  Guion g(cinco_clips(), {}, [&](std::size_t, double) -> std::optional<AuddMatch> {
    if (n++ == 0) return cancion("Tema uno");
    throw SinClave(kRechazo);
  });
  const auto [seguras, info] = _reconocer_normal(g.fuentes(), kClave, {}, nullptr, 1, 250, g.servicios());
  EXPECT_EQ(g.llamadas().size(), 2u);
  EXPECT_EQ(info.aviso_clave, kRechazo);
  EXPECT_EQ(info.consultas, 2);
  EXPECT_EQ(info.fallidas, 1);
  EXPECT_EQ(info.reconocidos, 1);
  ASSERT_EQ(seguras.size(), 1u);  // a lone song in a camera clip stands
  EXPECT_EQ(seguras[0].titulo, "Tema uno");
}

TEST(Normal, MomentsAlreadyHeardOrInsideAFoundSongAreNotAsked) {
  // One 12-s clip per moment, clearer sound first: A at T, B 5 s later (the
  // same moment), C 12 s after A, D inside the song A names, E just after
  // it, F without a clock.
  const double T = 1.75e9;
  std::vector<SongSource> fs = {fuente("A.MP4", 12.0, T),         fuente("B.MP4", 12.0, T + 5),
                                fuente("C.MP4", 12.0, T + 12),    fuente("D.MP4", 12.0, T + 100),
                                fuente("E.MP4", 12.0, T + 130.5), fuente("F.MP4", 12.0)};
  std::map<std::string, Senal> senales;
  const float ruido[] = {0.0f, 0.05f, 0.15f, 0.3f, 0.6f, 1.2f};
  for (std::size_t i = 0; i < fs.size(); ++i) senales[fs[i].path] = Senal{0.5f, ruido[i]};
  // A: the song began 30 s before it and lasts 200 s, so pieces from T - 30
  // to T + 130 lie inside it.
  Guion g(fs, senales, [](std::size_t f, double) -> std::optional<AuddMatch> {
    if (f == 0) return cancion("Tema", 30.0, 200.0);
    return std::nullopt;
  });
  const auto orden = plan_normal(fs, {}, nullptr, g.servicios().escuchar);
  ASSERT_EQ(orden.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) ASSERT_EQ(orden[i].fuente, i) << "clearer sound first";

  // One thread: batches of two. [A, C] (B is the moment A heard), then
  // [E, F] (D lies inside A's song).
  const auto [seguras, info] = _reconocer_normal(fs, kClave, {}, nullptr, 1, 250, g.servicios());
  std::vector<std::size_t> preguntadas;
  for (const auto& l : g.llamadas()) preguntadas.push_back(l.first);
  EXPECT_EQ(preguntadas, (std::vector<std::size_t>{0, 2, 4, 5}));
  ASSERT_EQ(seguras.size(), 1u);
  EXPECT_EQ(seguras[0].titulo, "Tema");
  EXPECT_EQ(info.consultas, 4);
}

TEST(Normal, CheckPiecesGoOutOnlyWithBudgetLeftAndWithinATenth) {
  // A 36-s clip heard as two different songs 12 s apart: neither stands
  // alone, each gets a check piece (at 6 and at 18 s).
  const auto correr = [](int64_t presupuesto) {
    std::vector<SongSource> fs = {fuente("C.MP4", 36.0)};
    auto g = std::make_unique<Guion>(fs, std::map<std::string, Senal>{}, [](std::size_t, double ss) {
      if (ss == 0.0) return std::optional<AuddMatch>(cancion("Uno"));
      if (ss == 12.0) return std::optional<AuddMatch>(cancion("Dos"));
      if (ss == 6.0) return std::optional<AuddMatch>(cancion("Uno"));
      return std::optional<AuddMatch>();
    });
    auto r = _reconocer_normal(g->fuentes(), kClave, {}, nullptr, 4, presupuesto, g->servicios());
    return std::make_pair(std::move(g), std::move(r));
  };
  {
    auto [g, r] = correr(9);  // 9 // 10 = 0 check pieces
    EXPECT_EQ(g->llamadas().size(), 3u);
    EXPECT_TRUE(r.first.empty());
    EXPECT_EQ(r.second.dudosas.size(), 2u);
  }
  {
    auto [g, r] = correr(10);  // one: the first in order
    const auto ss = g->inicios();
    EXPECT_EQ(ss.size(), 4u);
    EXPECT_EQ(ss.back(), 6.0);
    // "Uno" heard twice 6 s apart stands, and "Dos" no longer clashes with
    // an unconfirmed neighbour.
    ASSERT_EQ(r.first.size(), 2u);
    EXPECT_EQ(r.first[0].titulo, "Uno");
    EXPECT_EQ(r.first[0].veces, 2);
    EXPECT_EQ(r.first[1].titulo, "Dos");
    EXPECT_EQ(r.second.reconocidos, 3);
  }
  {
    auto [g, r] = correr(20);  // both
    auto ss = g->inicios();
    std::sort(ss.begin(), ss.end());
    EXPECT_EQ(ss, (std::vector<double>{0.0, 6.0, 12.0, 18.0, 24.0}));
    EXPECT_EQ(r.second.consultas, 5);
  }
}

TEST(Normal, NoPiecesNoQueries) {
  Guion g({fuente("corto.mp4", 4.0)}, {}, kNada);
  Informes inf;
  const auto [seguras, info] = _reconocer_normal(g.fuentes(), kClave, inf.fn(), nullptr, 4, 250, g.servicios());
  EXPECT_TRUE(seguras.empty());
  EXPECT_EQ(info.consultas, 0);
  EXPECT_EQ(info.reconocidos, 0);
  EXPECT_EQ(info.aviso_clave, "");
  EXPECT_EQ(inf.todos(), (std::vector<std::pair<double, std::string>>{{1.0, "Hecho"}}));
}

// ---------------------------------------------------------- thorough search

TEST(AFondo, AsksEveryPieceThenRescuesAndChecksWithinTheBudget) {
  // A 700-s recording without a clock: 24 pieces; a song at 300 s only.
  std::vector<SongSource> fs = {fuente("grabadora.wav", 700.0)};
  Guion g(fs, {}, [](std::size_t, double ss) -> std::optional<AuddMatch> {
    if (ss == 300.0 || ss == 306.0) return cancion("Tema");
    return std::nullopt;
  });
  Informes inf;
  const auto [seguras, info] = _reconocer_a_fondo(fs, kClave, inf.fn(), nullptr, 4, 1000, g.servicios());

  const std::vector<double> ss = g.inicios();
  ASSERT_EQ(ss.size(), 24u + 8u + 1u);
  std::vector<double> principal(ss.begin(), ss.begin() + 24), rescate(ss.begin() + 24, ss.begin() + 32);
  std::sort(principal.begin(), principal.end());
  std::sort(rescate.begin(), rescate.end());
  std::vector<double> plan;
  for (int k = 0; k < 23; ++k) plan.push_back(30.0 * k);
  plan.push_back(688.0);
  EXPECT_EQ(principal, plan);
  EXPECT_EQ(rescate, (std::vector<double>{12.0, 18.0, 42.0, 48.0, 72.0, 78.0, 102.0, 108.0}));
  EXPECT_EQ(ss.back(), 306.0);

  ASSERT_EQ(seguras.size(), 1u);
  EXPECT_EQ(seguras[0].titulo, "Tema");
  EXPECT_EQ(seguras[0].veces, 2);
  EXPECT_EQ(info.modo, "fondo");
  EXPECT_EQ(info.consultas, 33);
  EXPECT_EQ(info.reconocidos, 2);
  EXPECT_EQ(info.limite, 1000);

  const auto r = inf.todos();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front(), (std::pair<double, std::string>{0.0, "Preparando 24 consultas…"}));
  EXPECT_TRUE(inf.hay("Repasando los clips donde no se oyó nada… (8 consultas más)"));
  EXPECT_TRUE(inf.hay("Comprobando 1 canciones oídas una sola vez…"));
  EXPECT_TRUE(inf.hay("Escuchando la boda… 24 de 24 como mucho"));
  EXPECT_EQ(r.back(), (std::pair<double, std::string>{1.0, "Hecho"}));
  for (const auto& [f, m] : r) {
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 1.0);
  }
  // The bar never falls: not from pass to pass, nor between the workers.
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i].first, r[i - 1].first) << r[i].second;
}

TEST(AFondo, TheBudgetCapsEveryPass) {
  std::vector<SongSource> fs = {fuente("A.MP4", 600.0), fuente("B.MP4", 600.0)};  // 100 pieces
  Guion g(fs, {}, [](std::size_t, double ss) -> std::optional<AuddMatch> { return cancion("T" + std::to_string(ss)); });
  Informes inf;
  const auto [seguras, info] = _reconocer_a_fondo(fs, kClave, inf.fn(), nullptr, 4, 10, g.servicios());
  EXPECT_EQ(info.consultas, 10);
  EXPECT_EQ(g.llamadas().size(), 10u);
  EXPECT_EQ(info.reconocidos, 10);
  for (const auto& [f, m] : inf.todos()) {
    EXPECT_EQ(m.find("Repasando"), std::string::npos);
    EXPECT_EQ(m.find("Comprobando"), std::string::npos);
  }
  EXPECT_TRUE(inf.hay("Escuchando la boda… 10 de 10 como mucho"));
}

TEST(AFondo, SilentShortAndUnreadablePiecesCostNoQuery) {
  std::vector<SongSource> fs = {fuente("mudo.MP4", 12.0), fuente("corto.MP4", 12.0), fuente("roto.MP4", 12.0),
                                fuente("bien.MP4", 12.0)};
  std::map<std::string, Senal> senales;
  senales["/boda/mudo.MP4"] = Senal{0.0f, 0.0f};
  senales["/boda/corto.MP4"] = Senal{0.5f, 0.0f, 3.0};
  senales["/boda/roto.MP4"].rota = true;
  senales["/boda/roto.MP4"].error = std::string(150, 'y');
  Guion g(fs, senales, kNada);
  const auto [seguras, info] = _reconocer_a_fondo(fs, kClave, {}, nullptr, 4, 1000, g.servicios());
  ASSERT_EQ(g.llamadas().size(), 1u);
  EXPECT_EQ(g.llamadas()[0].first, 3u);
  EXPECT_EQ(info.consultas, 1);
  // The thorough search keeps a read error's whole text.
  EXPECT_EQ(info.errores, (std::vector<std::string>{"roto.MP4: " + std::string(150, 'y')}));
}

TEST(AFondo, RefusalsFailuresAndCancellation) {
  {
    Guion g(cinco_clips(), {}, [](std::size_t, double) -> std::optional<AuddMatch> { throw SinClave(kRechazo); });
    EXPECT_EQ(texto_de([&] { _reconocer_a_fondo(g.fuentes(), kClave, {}, nullptr, 4, 1000, g.servicios()); }),
              kRechazo);
    EXPECT_LE(g.llamadas().size(), 4u);
  }
  {
    Guion g(cinco_clips(), {}, [](std::size_t, double) -> std::optional<AuddMatch> {
      throw std::runtime_error("AudD: caído");
    });
    EXPECT_EQ(texto_de([&] { _reconocer_a_fondo(g.fuentes(), kClave, {}, nullptr, 4, 1000, g.servicios()); }),
              "Ninguna consulta a AudD ha salido bien: AudD: caído.");
    EXPECT_GE(g.llamadas().size(), 6u);
    EXPECT_LE(g.llamadas().size(), 9u);
  }
  {
    core::CancelToken c;
    Guion g(cinco_clips(), {}, [&](std::size_t, double) -> std::optional<AuddMatch> {
      c.cancel();
      return std::nullopt;
    });
    EXPECT_THROW(_reconocer_a_fondo(g.fuentes(), kClave, {}, &c, 2, 1000, g.servicios()), media::Cancelado);
    EXPECT_LE(g.llamadas().size(), 2u);
  }
}

TEST(AFondo, AnEmptyPlanSendsNothing) {
  Guion g({fuente("corto.mp4", 4.0)}, {}, kNada);
  Informes inf;
  const auto [seguras, info] = _reconocer_a_fondo(g.fuentes(), kClave, inf.fn(), nullptr, 4, 1000, g.servicios());
  EXPECT_TRUE(seguras.empty());
  EXPECT_EQ(info.consultas, 0);
  EXPECT_EQ(info.aviso_clave, "");
  EXPECT_EQ(inf.todos(), (std::vector<std::pair<double, std::string>>{{0.0, "Preparando 0 consultas…"}, {1.0, "Hecho"}}));
}

// ------------------------------------------------------------------- entry

TEST(Reconocer, TheModeChoosesTheSearch) {
  for (const auto& [modo, esperado] : std::vector<std::pair<std::string, std::string>>{
           {"normal", "normal"}, {"fondo", "fondo"}, {"Normal", "fondo"}, {"", "fondo"}}) {
    Guion g({fuente("a.mp4", 24.0)}, {}, kNada);
    const auto [s, info] = reconocer(g.fuentes(), kClave, {}, nullptr, 4, modo, 250, g.servicios());
    EXPECT_EQ(info.modo, esperado) << modo;
    EXPECT_EQ(info.limite, 250);
  }
  // With only the sources and the token: normal, 250 queries at most.
  const auto [s, info] = reconocer({}, kClave);
  EXPECT_EQ(info.modo, "normal");
  EXPECT_EQ(info.limite, 250);
}

TEST(Reconocer, ARealFileAskedOfAFakeService) {
  // The whole road on a real file: fragments decoded, encoded and posted.
  canciones_test::AuddFalso srv([](const canciones_test::Peticion&) {
    return canciones_test::Respuesta{
        200, R"({"status":"success","result":{"title":"Tema","artist":"Grupo","timecode":"00:30",)"
             R"("song_link":"https://lis.tn/t"}})"};
  });
  SongSource f;
  f.path = canciones_test::medios() + "/estereo.wav";
  f.nombre = "estereo.wav";
  f.duracion = 20.0;
  Servicios sv;
  sv.consultar = [&](std::span<const float> x, int sr, const std::string& clave, const core::CancelToken* c) {
    return consultar(x, sr, clave, 10.0, srv.url(), c);
  };
  const auto [seguras, info] = reconocer({f}, "k", {}, nullptr, 4, "fondo", 250, sv);
  EXPECT_EQ(srv.peticiones().size(), 2u);  // pieces at 0 and 8 s
  for (const auto& p : srv.peticiones()) {
    EXPECT_NE(p.cuerpo.find("name=\"api_token\"\r\n\r\nk\r\n"), std::string::npos);
  }
  ASSERT_EQ(seguras.size(), 1u);
  EXPECT_EQ(seguras[0].titulo, "Tema");
  EXPECT_TRUE(seguras[0].ya_sonaba);
  EXPECT_EQ(info.reconocidos, 2);
}
