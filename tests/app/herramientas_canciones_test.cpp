/*
 * Runs the song search on generated tones and a fake recognition service, and tests its parts on
 * their own: the query limit, the song order, the choice of sources and the name of the list. A
 * full search gets its service through canciones_hooks(), is started with _start_tool and ends
 * when esperar_herramienta returns the state to check against the disk, LAST and STATE. The job
 * shares those two with the test, so they are touched under LOCK. The hooks refer to objects local
 * to a test, so the search has to end before they go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/herramientas_canciones.h"
#include "app/http/handler.h"
#include "casos_en_hilo.h"
#include "herramientas.h"
#include "herramientas_fixture.h"
#include "llavero_memoria.h"
#include "music/canciones/consultar.h"
#include "servidor_http_falso.h"

using namespace korrelhaven;
using namespace kh_herr;

namespace {

// Binary mode hands over the bytes as stored, so the byte order mark of a list can be compared. A
// file that cannot be opened reads as an empty text.
std::string leer(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The frequency of a pure tone, from its zero crossings.
double frecuencia(std::span<const float> x, int sr) {
  std::size_t cruces = 0;
  // Zero counts as positive, so a sample of 0.0 between a negative and a positive one gives one
  // crossing, not two.
  for (std::size_t i = 1; i < x.size(); ++i)
    if ((x[i - 1] < 0) != (x[i] < 0)) ++cruces;
  // A sine crosses zero twice in each cycle, hence the 2: one second of 330 Hz at 22050 samples
  // has about 660 crossings, and 660 * 22050 / (2 * 22050) = 330. An empty piece would divide zero
  // by zero, so it gives 0.
  return x.empty() ? 0.0 : static_cast<double>(cruces) * sr / (2.0 * static_cast<double>(x.size()));
}

// Adds what a search needs to the base fixture: a keyring in memory, a stored AudD key and a copy
// of the global hooks, put back after each test.
class Canciones : public Herramientas {
 protected:
  void SetUp() override {
    Herramientas::SetUp();
    ASSERT_TRUE(kh_test::instalado("ffmpeg"));
    // The base fixture's store has a keyring that refuses to keep anything, so this one has to
    // take its place before the key is saved.
    usar_almacen(AlmacenAjustes([this] { return tmp + "/datos"; }, llavero_memoria()));
    _ajustes(json{{"audd_clave", "k"}});
    guardada = canciones_hooks();
  }
  void TearDown() override {
    canciones_hooks() = guardada;
    Herramientas::TearDown();
  }

  // A wedding made of the given clips, placed at the given positions.
  void boda_con(std::vector<engine::ClipRecord> clips, std::map<int, double> pos) {
    // Both arguments are copied into the hook, which stays installed until TearDown, after this
    // function has returned. Clips without a position are left out of j.synced.
    runner_hooks().run = [clips, pos](engine::SyncJob& j, const std::optional<std::string>&) {
      j.clips = clips;
      j.positions = pos;
      for (const auto& [id, p] : pos) j.synced.insert(id);
      j.unsynced_start = std::nullopt;
      j.drift_info = std::vector<core::json>{};
    };
    {
      // run_job is called directly, so the running flag is raised by hand. The inner scope gives
      // LOCK back before the job begins.
      std::lock_guard<std::mutex> g(LOCK);
      STATE.running = true;
    }
    media::SourcesList src{{std::string("Cam A"), {cam}}};
    run_job(src, "auto", "Boda", false, tmp + "/salida");
    // A folder left in _DEST.d would decide where a later list without the wedding goes, so it is
    // emptied.
    _DEST.d.clear();
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(estado_sync()["message"], "Hecho. XML guardado en " + tmp + "/salida");
  }

  CancionesHooks guardada;
};

}  // namespace

TEST(LimiteAudd, PresupuestoDeConsultas) {
  // Numbers lose their fraction towards zero and are then held within 1 to 5000: 12.7 gives 12,
  // -0.5 becomes 0 and then 1, 1e300 stops at 5000. A text has to be a whole number, with blanks
  // around it and single underscores allowed, so "1_000" is 1000 but "12.7" falls back to 250, as
  // arrays and objects do. true counts as 1.
  const std::vector<std::pair<json, int64_t>> casos = {
      {"300", 300},
      {" 42\n", 42},
      {"1_000", 1000},
      {12.7, 12},
      {-0.5, 1},
      {"12.7", 250},
      {"abc", 250},
      {"", 250},
      {json::array({300}), 250},
      {json::object(), 250},
      {0, 1},
      {-5, 1},
      {"-5", 1},
      {9999, 5000},
      {"99999999999999999999999", 5000},
      {"-99999999999999999999999", 1},
      {1e300, 5000},
      {true, 1},
  };
  for (const auto& [v, n] : casos) EXPECT_EQ(_limite_audd(v), n) << v.dump();
}

// Whole numbers of any length in a text: only the sign counts once they pass
// the bound. Texts of a megabyte, on a thread with an ordinary stack.
TEST(LimiteAudd, NumerosDeCualquierLargo) {
  // 1 << 20 makes 1048576 digits: a reader that called itself once per digit would need a million
  // frames on the stack.
  const std::string mega(1 << 20, '7');
  // Vertical tab and the control characters 0x1c and 0x1f count as blanks at the ends. An
  // underscore has to stand alone between two digits, and a blank after the sign or inside the
  // number spoils it; such texts give 250 although their digits pass the bound. The literal after
  // \x1f is split in two because the hex escape would otherwise swallow the digits that follow.
  const std::vector<std::pair<std::string, int64_t>> casos = {
      {"+99_999_999_999_999_999_999", 5000},
      {"\v-99999999999999999999 \r", 1},
      {"\x1f" "99999999999999999999\x1c", 5000},
      {"99999999999999999999.5", 250},
      {"99999999999999999999_", 250},
      {"_99999999999999999999", 250},
      {"99999999999999999999__9", 250},
      {"- 99999999999999999999", 250},
      {"9999999999 9999999999", 250},
      {mega, 5000},
      {"+" + mega, 5000},
      {"-" + mega, 1},
      {" \t" + mega + "_1\n", 5000},
      {mega + "x", 250},
      {mega + " " + mega, 250},
  };
  kh_test::casos_en_un_hilo(casos, [](const std::string& t) { return _limite_audd(t); });
}

TEST_F(Herramientas, LimiteAuddSinValorLeeElAjuste) {
  EXPECT_EQ(_limite_audd(), 250);  // the setting's default
  _ajustes(json{{"audd_limite", 40}});
  // A null argument means the same as none, so the stored 40 is used.
  EXPECT_EQ(_limite_audd(nullptr), 40);
  _ajustes(json{{"audd_limite", "no"}});
  // A stored value is read by the same rules as an argument: a text that is no number gives the
  // default.
  EXPECT_EQ(_limite_audd(), 250);
}

TEST(OrdenarCanciones, PorHoraArchivoYSegundoSinMoverLosIguales) {
  auto c = [](std::string titulo, std::string hora, std::string archivo, int64_t s) {
    canciones::SongRecord r;
    r.titulo = std::move(titulo);
    r.hora = std::move(hora);
    r.archivo = std::move(archivo);
    r.en_archivo_s = s;
    return r;
  };
  std::vector<canciones::SongRecord> v = {
      c("sin hora", "", "a.wav", 0),    c("tarde", "23:10", "a.wav", 5), c("b", "20:00", "b.wav", 3),
      c("a 9", "20:00", "a.wav", 9),    c("a 2", "20:00", "a.wav", 2),   c("igual 1", "20:00", "a.wav", 2),
      c("sin hora b", "", "B.wav", 50), c("pronto", "09:05", "z.wav", 0),
  };
  ordenar_canciones(v);
  std::vector<std::string> t;
  for (const auto& r : v) t.push_back(r.titulo);
  // The time weighs most, and songs without one go last. At 20:00 "a 9" comes before "b" although
  // its second is larger, so the file weighs more than the second. "a 2" and "igual 1" tie on all
  // three keys and keep their input order. "sin hora b" precedes "sin hora" because file names
  // compare by byte, where an upper case B sorts before a lower case a.
  EXPECT_EQ(t, (std::vector<std::string>{"pronto", "a 2", "igual 1", "a 9", "b", "tarde", "sin hora b", "sin hora"}));
}

TEST_F(Canciones, FuentesEnOrdenYSinRepetir) {
  const std::string suelto = tmp + "/suelto";
  tono(suelto + "/s.wav", 1);
  // -an leaves the film without an audio track: it can be probed, but holds nothing to listen to.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-an", "-c:v", "mpeg4", suelto + "/mudo.mp4"});
  std::ofstream(suelto + "/roto.wav") << "no es sonido";

  // Before any synchronisation the wedding gives nothing, whatever the page asked.
  auto [antes, con_boda] = _fuentes_canciones(json::array({{{"path", suelto + "/s.wav"}}}), true);
  // SetUp cleared LAST, so there is no wedding to add, and the second value tells the caller so.
  EXPECT_FALSE(con_boda);
  ASSERT_EQ(antes.size(), 1u);
  EXPECT_EQ(antes[0].path, suelto + "/s.wav");
  EXPECT_EQ(antes[0].nombre, "s.wav");
  EXPECT_NEAR(antes[0].duracion, 1.0, 0.05);
  EXPECT_FALSE(antes[0].pos_tl);

  auto mudo = clip(2, boda + "/r2.wav", "Zoom", 30, false);
  // The clip does have a position below, so it is the missing audio that keeps it out of the
  // sources.
  mudo.audio.reset();
  auto cam_con_fecha = clip(0, cam, "Cam A", 20, true);
  cam_con_fecha.created = "2025-06-14T18:30:00.000000Z";
  // Built by hand: a finished synchronisation places every clip.
  Boda con;
  con.hay = true;
  auto r = std::make_shared<engine::SyncResult>();
  r->clips = {cam_con_fecha, clip(1, rec, "Zoom", 30, false), mudo, clip(3, cam, "Cam A", 20, true)};
  // Clips 0 and 3 are the same file, at 5.0 and 9.0; the first entry is the one kept. Clip 1 has
  // no position and is a source all the same.
  r->positions = {{0, 5.0}, {2, 1.0}, {3, 9.0}};
  con.job = r;

  // The last item reaches s.wav through "..", and still counts as a repeat. The silent and the
  // broken file are dropped without an error because other sources remain.
  json items = json::array({
      {{"path", suelto + "/mudo.mp4"}},
      {{"path", suelto + "/s.wav"}},
      {{"path", cam}},  // a clip chosen again keeps its wedding entry
      {{"path", suelto + "/roto.wav"}},
      {{"path", suelto + "/../suelto/s.wav"}},
  });
  auto [f, b] = _fuentes_canciones(items, true, con);
  EXPECT_TRUE(b);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].path, cam);
  EXPECT_EQ(f[0].nombre, "cam.mp4");
  // The duration comes from the clip's record: on disk cam.mp4 holds a single letter, so probing
  // it could not give 20 seconds.
  EXPECT_EQ(f[0].duracion, 20.0);
  EXPECT_EQ(f[0].pos_tl, 5.0);
  ASSERT_TRUE(f[0].inicio);
  // The clip's creation time in epoch seconds: 1749859200 for midnight UTC of that day plus 66600
  // for 18:30.
  EXPECT_EQ(*f[0].inicio, 1749925800.0);
  EXPECT_EQ(f[1].path, rec);
  EXPECT_FALSE(f[1].pos_tl);  // no position for clip 1
  EXPECT_FALSE(f[1].inicio);
  EXPECT_EQ(f[2].path, suelto + "/s.wav");
  EXPECT_FALSE(f[2].pos_tl);

  // Without the wedding only the chosen files count.
  auto [solo, sin] = _fuentes_canciones(items, false, con);
  EXPECT_FALSE(sin);
  ASSERT_EQ(solo.size(), 1u);  // cam.mp4 is probed as a loose file, and holds no sound
  EXPECT_EQ(solo[0].path, suelto + "/s.wav");

  // Gives the text of a ValueError, or "sin error" when the call returns normally. Exceptions of
  // other types pass through and fail the test.
  auto error = [&con](const json& it, bool usar) {
    try {
      _fuentes_canciones(it, usar, con);
    } catch (const http::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("sin error");
  };
  // The silent file exists, so it passes as a chosen file and fails later for lack of sound, with
  // the sentence that an empty request gets.
  EXPECT_EQ(error(json::array({{{"path", suelto + "/mudo.mp4"}}}), false),
            "Añade archivos con sonido o usa la boda sincronizada.");
  EXPECT_EQ(error(json::array(), false), "Añade archivos con sonido o usa la boda sincronizada.");
  // Items that keep no file are the page's mistake, even when the wedding would do.
  EXPECT_EQ(error(json::array({{{"path", suelto + "/nada.wav"}}}), true), "Añade al menos un archivo.");
}

TEST_F(Canciones, NombreDelCsvContraLosArchivosProducidos) {
  boda_con({clip(0, cam, "Cam A", 20, true)}, {{0, 0.0}});
  const Boda b = boda_actual();
  canciones::SongSource s;
  // The file is never created in this test, so the folder and the name have to come from its path.
  s.path = tmp + "/suelto/s.wav";
  const std::string primero = tmp + "/salida/Boda - canciones Velmorante.csv";
  EXPECT_EQ(nombre_csv_canciones(b, true, {s}), primero);

  // Somebody else's files (a dangling link too) are never touched.
  std::ofstream(primero) << "ajeno";
  // A check that follows the link would find nothing there, and writing through it would create
  // its target, so the link itself makes the name taken. With the plain name and 2 in use, 3 is
  // next.
  fs::create_symlink(tmp + "/no-existe", tmp + "/salida/Boda - canciones Velmorante 2.csv");
  EXPECT_EQ(nombre_csv_canciones(b, true, {s}), tmp + "/salida/Boda - canciones Velmorante 3.csv");
  // A list this process wrote is replaced by the next search.
  registrar_salidas({primero});
  // The plain name is tried first, so it wins again although the link at 2 is still there.
  EXPECT_EQ(nombre_csv_canciones(b, true, {s}), primero);

  // Without the wedding: the results folder of the first source's folder.
  EXPECT_EQ(nombre_csv_canciones(b, false, {s}), tmp + "/suelto/Velmorante - canciones.csv");
  // A folder set in _DEST.d goes before the folder of the first source.
  _DEST.d = tmp + "/datos";
  EXPECT_EQ(nombre_csv_canciones(b, false, {s}), tmp + "/datos/Velmorante - canciones.csv");
}

namespace {

// A fake AudD: the tone of the file tells which file a piece comes from (330 Hz
// a.wav, 550 Hz b.wav); a.wav always names one song, b.wav a new one each time.
struct AuddDeDosArchivos {
  // Declared before srv, whose handler uses it, so that it still exists while srv is being
  // destroyed.
  std::atomic<int> dudas{0};
  kh_test::ServidorHttpFalso srv{[this](const kh_test::PeticionHttp& p) {
    if (p.ruta == "/a")
      return kh_test::RespuestaHttp{200, R"({"status":"success","result":{"title":"Tema A","artist":"Grupo"}})"};
    // The titles run "Duda 1", "Duda 2" and so on, so no two pieces of b.wav agree and the song is
    // never confirmed. The raw string closes after "Duda " to let the number in.
    return kh_test::RespuestaHttp{200, R"({"status":"success","result":{"title":"Duda )" +
                                           std::to_string(++dudas) + R"(","artist":"Otro"}})"};
  }};
  // Runs before each query. The default does nothing, so it can be called without a check, and it
  // is looked up at each call, so a test may replace it after handing over servicios().
  std::function<void()> antes_de_preguntar = [] {};

  canciones::Servicios servicios() {
    canciones::Servicios s;
    // The function keeps a pointer to this struct, which therefore has to outlive the search and
    // stay in place.
    s.consultar = [this](std::span<const float> x, int sr, const std::string& clave, const core::CancelToken* c) {
      antes_de_preguntar();
      // 440 lies midway between the two tones, so a slightly inexact crossing count still picks
      // the right path. The request goes through the program's own canciones::consultar, with just
      // the address replaced.
      return canciones::consultar(x, sr, clave, 10.0, srv.base() + (frecuencia(x, sr) < 440 ? "/a" : "/b"), c);
    };
    return s;
  }
};

}  // namespace

TEST_F(Canciones, BusquedaConLaBodaEscribeLaListaYLaGuardaEnLast) {
  const std::string a = boda + "/a.wav", b = tmp + "/suelto/b.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=f=330:d=20", "-ar", "22050", a});
  ffmpeg({"-f", "lavfi", "-i", "sine=f=550:d=20", "-ar", "22050", b});
  boda_con({clip(0, a, "Zoom", 20, false)}, {{0, 12.0}});
  _ajustes(json{{"audd_clave", "  clave-audd  "}});
  AuddDeDosArchivos audd;
  canciones_hooks().servicios = audd.servicios();

  json items = json::array({{{"path", b}}});
  // The job takes its own copy of items. The limit arrives as text and is reported below as the
  // number 300.
  _start_tool("canciones", [items](const core::CancelToken& c) { return run_canciones(c, items, true, "fondo", "300"); });
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  // The key was stored with blanks around it; the form field has to carry it without them.
  for (const auto& p : audd.srv.peticiones())
    EXPECT_NE(p.cuerpo.find("name=\"api_token\"\r\n\r\nclave-audd\r\n"), std::string::npos);

  const json& r = t["result"];
  std::vector<std::string> claves;
  for (auto it = r.begin(); it != r.end(); ++it) claves.push_back(it.key());
  // The order is checked too. It is not alphabetical, so the object has to keep its keys as they
  // were added.
  EXPECT_EQ(claves, (std::vector<std::string>{"canciones", "csv", "csv_name", "boda", "dudosas", "modo", "consultas",
                                              "fallidas", "limite", "reconocidos", "errores", "aviso_clave"}));
  const std::string csv = tmp + "/salida/Boda - canciones Velmorante.csv";
  EXPECT_EQ(r["csv"], csv);
  EXPECT_EQ(r["csv_name"], "Boda - canciones Velmorante.csv");
  EXPECT_EQ(r["boda"], true);
  EXPECT_EQ(r["limite"], 300);
  // The service names Tema A for any piece of a.wav, and those answers come out as one song; the
  // titles of b.wav go to dudosas.
  ASSERT_EQ(r["canciones"].size(), 1u);
  EXPECT_EQ(r["canciones"][0]["titulo"], "Tema A");
  EXPECT_GE(r["canciones"][0]["pos_tl"].get<double>(), 12.0);  // heard on the wedding's timeline
  ASSERT_FALSE(r["dudosas"].empty());

  // The file holds the confirmed and the doubtful songs; LAST the confirmed ones.
  std::string texto = leer(csv);
  // rfind from position 0 looks at the start alone: the list has to open with the UTF-8 byte order
  // mark.
  EXPECT_EQ(texto.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_LT(texto.find("Tema A"), texto.find("Duda "));
  EXPECT_TRUE(salidas().count(csv));
  {
    // Taken after the call to salidas(), which locks LOCK itself: one thread cannot lock a
    // std::mutex twice.
    std::lock_guard<std::mutex> g(LOCK);
    EXPECT_EQ(*LAST.canciones, r["canciones"]);
    EXPECT_EQ(*LAST.lista_canciones, r["canciones"]);
    EXPECT_EQ(*LAST.lista_csv, csv);
    // "Boda " followed by the wedding's name, which is "Boda" as well.
    EXPECT_EQ(*LAST.lista_nombre, "Boda Boda");
  }

  // A second search of the same wedding replaces its own list.
  _start_tool("canciones", [items](const core::CancelToken& c) { return run_canciones(c, items, true, "fondo", nullptr); });
  // r refers into t, so it is not used after this assignment.
  t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["result"]["csv"], csv);
  // A null limit falls back to the setting, which still has its default.
  EXPECT_EQ(t["result"]["limite"], 250);
}

TEST_F(Canciones, BusquedaSinBodaYCambiosDeBodaDuranteLaBusqueda) {
  const std::string a = boda + "/a.wav", b = tmp + "/suelto/b.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=f=330:d=20", "-ar", "22050", a});
  // The same tone as a.wav, so the fake service gives this file a confirmed song too.
  ffmpeg({"-f", "lavfi", "-i", "sine=f=330:d=20", "-ar", "22050", b});
  boda_con({clip(0, a, "Zoom", 20, false)}, {{0, 0.0}});
  AuddDeDosArchivos audd;
  canciones_hooks().servicios = audd.servicios();

  // Loose files only: the list beside them, a dated list name, no wedding songs.
  json items = json::array({{{"path", b}}});
  _start_tool("canciones", [items](const core::CancelToken& c) { return run_canciones(c, items, false, "fondo", 5); });
  json t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["result"]["csv"], tmp + "/suelto/Velmorante - canciones.csv");
  EXPECT_EQ(t["result"]["boda"], false);
  std::time_t ahora = std::time(nullptr);
  std::tm tm{};
  localtime_r(&ahora, &tm);
  char hoy[16];
  // Day, month and year take 10 characters and the final zero, within the 16 of the buffer.
  std::strftime(hoy, sizeof hoy, "%d-%m-%Y", &tm);
  {
    std::lock_guard<std::mutex> g(LOCK);
    // Set but empty, unlike after a cancelled search: this one finished, but listened to nothing
    // of the wedding.
    EXPECT_EQ(*LAST.canciones, json::array());
    EXPECT_EQ(LAST.lista_canciones->size(), 1u);
    EXPECT_EQ(*LAST.lista_nombre, std::string("Canciones de la boda (") + hoy + ")");
  }

  // A synchronisation finishing during the search: the songs heard are not the
  // new wedding's songs.
  std::atomic<bool> una{false};
  // exchange returns the earlier value, so the job is replaced at the first query and not again.
  // LOCK is taken inside a query, so the search must not hold it while it asks.
  audd.antes_de_preguntar = [&una, this] {
    if (una.exchange(true)) return;
    std::lock_guard<std::mutex> g(LOCK);
    // A new object, so LAST.job no longer points to the job that the search began with.
    LAST.job = std::make_shared<engine::SyncJob>(tmp + "/boda");
  };
  _start_tool("canciones", [](const core::CancelToken& c) { return run_canciones(c, json::array(), true, "fondo", 5); });
  t = esperar_herramienta();
  ASSERT_EQ(t["message"], "Hecho.") << t.dump();
  EXPECT_EQ(t["result"]["boda"], true);
  EXPECT_EQ(t["result"]["fallidas"], 0);
  EXPECT_EQ(t["result"]["canciones"].size(), 1u);
  std::lock_guard<std::mutex> g(LOCK);
  EXPECT_EQ(*LAST.canciones, json::array());
  // The list and its name are still those of the wedding the search began with; what stays empty
  // is the song record of the new one.
  EXPECT_EQ(*LAST.lista_canciones, t["result"]["canciones"]);
  EXPECT_EQ(*LAST.lista_nombre, "Boda Boda");
}

TEST_F(Canciones, CancelarNoEscribeNada) {
  const std::string a = boda + "/a.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=f=330:d=20", "-ar", "22050", a});
  boda_con({clip(0, a, "Zoom", 20, false)}, {{0, 0.0}});
  AuddDeDosArchivos audd;
  // Cancelling from inside a query proves that the search was already past its choice of sources.
  audd.antes_de_preguntar = [] {
    std::lock_guard<std::mutex> g(LOCK);
    TOOL.cancel->cancel();
  };
  canciones_hooks().servicios = audd.servicios();
  // Already holds what the scripted synchronisation produced, so the comparison is with this set
  // and not with an empty one.
  const auto antes = salidas();
  _start_tool("canciones", [](const core::CancelToken& c) { return run_canciones(c, json::array(), true, "fondo", 5); });
  json t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Cancelado.") << t.dump();
  EXPECT_TRUE(t["error"].is_null());
  EXPECT_FALSE(fs::exists(tmp + "/salida/Boda - canciones Velmorante.csv"));
  EXPECT_EQ(salidas(), antes);
  std::lock_guard<std::mutex> g(LOCK);
  // Not even an empty list is stored: both values stay unset, as SetUp left them.
  EXPECT_FALSE(LAST.lista_canciones);
  EXPECT_FALSE(LAST.canciones);
}

TEST_F(Canciones, SinSonidoFallaAntesDePreguntar) {
  AuddDeDosArchivos audd;
  canciones_hooks().servicios = audd.servicios();
  _start_tool("canciones", [](const core::CancelToken& c) { return run_canciones(c, json::array(), true, "normal", 5); });
  json t = esperar_herramienta();
  EXPECT_EQ(t["message"], "Algo ha fallado.");
  EXPECT_EQ(t["error"], "Añade archivos con sonido o usa la boda sincronizada.");
  // The sources are checked first, so a search with nothing to hear spends no query.
  EXPECT_TRUE(audd.srv.peticiones().empty());
}

// A service that answers every query with an error status: the search ends
// with that reason, as when it cannot be reached, never "Hecho." with an
// empty list.
TEST_F(Canciones, UnServicioQueFallaEnCadaConsultaTerminaConElMotivo) {
  const std::string a = boda + "/a.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=f=330:d=20", "-ar", "22050", a});
  boda_con({clip(0, a, "Zoom", 20, false)}, {{0, 0.0}});
  kh_test::ServidorHttpFalso srv{
      [](const kh_test::PeticionHttp&) { return kh_test::RespuestaHttp{500, R"({"status":"error"})"}; }};
  canciones::Servicios s;
  s.consultar = [&srv](std::span<const float> x, int sr, const std::string& clave, const core::CancelToken* c) {
    return canciones::consultar(x, sr, clave, 10.0, srv.base() + "/", c);
  };
  canciones_hooks().servicios = s;
  const auto antes = salidas();
  for (const char* modo : {"normal", "fondo"}) {
    SCOPED_TRACE(modo);
    // Both modes share one server, so its count is taken before each run to prove that this run
    // asked too.
    const std::size_t pedidas = srv.peticiones().size();
    _start_tool("canciones",
                [modo](const core::CancelToken& c) { return run_canciones(c, json::array(), true, modo, 5); });
    json t = esperar_herramienta();
    EXPECT_GT(srv.peticiones().size(), pedidas);
    EXPECT_EQ(t["message"], "Algo ha fallado.") << t.dump();
    EXPECT_EQ(t["error"], "Ninguna consulta a AudD ha salido bien: AudD respondió con el estado HTTP 500.")
        << t.dump();
    EXPECT_FALSE(fs::exists(tmp + "/salida/Boda - canciones Velmorante.csv"));
    EXPECT_EQ(salidas(), antes);
  }
}
