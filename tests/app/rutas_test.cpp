#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "app/ajustes.h"
#include "app/arranque.h"
#include "app/medios.h"
#include "app/records.h"
#include "app/rutas.h"
#include "core/paths.h"
#include "core/subprocess.h"
#include "http_client.h"

using namespace korrelhaven;
namespace fs = std::filesystem;

namespace {

// A keychain kept in memory.
struct LlaveroMemoria {
  // Shared because the callbacks handed out by llavero() outlive the call: each holds the same
  // map, so what one stores another can read.
  std::shared_ptr<std::map<std::string, std::string>> m = std::make_shared<std::map<std::string, std::string>>();
  Llavero llavero() const {
    Llavero l;
    // The callbacks capture this copy of the pointer and not the object, so they stay valid
    // wherever the store keeps them.
    auto mm = m;
    l.disponible = [] { return true; };
    l.guardar = [mm](const std::string& k, const std::string& v) {
      (*mm)[k] = v;
      return true;
    };
    // A missing key gives nullopt, which stays distinct from a stored empty string.
    l.leer = [mm](const std::string& k) -> std::optional<std::string> {
      auto it = mm->find(k);
      if (it == mm->end()) return std::nullopt;
      return it->second;
    };
    l.borrar = [mm](const std::string& k) { mm->erase(k); };
    return l;
  }
};

// Gives each route test its own data folder, an empty in-memory keychain and a running server.
// Requests are handled on the server's side while the test thread waits for the answer, so a test
// must not hold LOCK while it posts.
class Rutas : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = core::make_temp_dir("kh_rutas_");
    fs::create_directories(tmp + "/datos");
    // The folder is given as a callback that reads tmp through this, so the store must not outlive
    // the fixture; TearDown removes it.
    usar_almacen(AlmacenAjustes([this] { return tmp + "/datos"; }, ll.llavero()));
    TOKEN = "tok_rutas_0123456789abcd";
    ENTRADA.c = "code_rutas_0123456789abc";
    HERE = tmp;
    {
      // These globals survive from one test to the next; a job left marked as running would turn a
      // later start into a 409.
      std::lock_guard<std::mutex> g(LOCK);
      STATE.running = false;
      STATE.result = nullptr;
      TOOL = ToolState{};
    }
    // Must exist before the server starts, since the server's callback uses it through this for
    // each request.
    handler = std::make_unique<http::Handler>(entorno_http());
    server = std::make_unique<http::Server>([this](const http::Request& r, http::Responder& o) { handler->handle(r, o); });
    // Port 0 lets the system pick a free one, and post() and get() then ask the server which it
    // was. A failure here is fatal, so the test body does not run without a server.
    ASSERT_TRUE(server->bind(0));
    server->start();
  }
  void TearDown() override {
    // The server goes first: its handler works with the store and the folder that the next lines
    // take away.
    server->stop();
    usar_almacen(std::nullopt);
    core::remove_tree(tmp);
  }
  // Builds the request by hand. Content-Length is body.size(), a count of bytes, so it also holds
  // for bodies with UTF-8 text.
  testhttp::Answer post(const std::string& path, const std::string& body) {
    return testhttp::exchange(server->port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KH-Token: " + TOKEN +
                                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  testhttp::Answer get(const std::string& path) {
    return testhttp::exchange(server->port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KH-Token: " + TOKEN +
                                                  "\r\n\r\n");
  }
  // The raw text on disk, where a secret kept in the keychain shows only as its "@llavero" marker,
  // unlike what ajuste() or the settings view give.
  std::string archivo() { return core::read_file(tmp + "/datos/ajustes.json"); }
  std::string tmp;
  LlaveroMemoria ll;
  // Declared before the server so that it is destroyed after it.
  std::unique_ptr<http::Handler> handler;
  std::unique_ptr<http::Server> server;
};

}  // namespace

TEST_F(Rutas, StatusBeforeAnyJobAndStartRefusals) {
  EXPECT_EQ(get("/api/tool_status").body,
            "{\"running\": false, \"kind\": \"\", \"progress\": 0.0, \"message\": \"\", \"error\": null, \"result\": null}");
  // One path is below the minimum of two, so this is refused with 400 before any job exists.
  auto one = post("/api/start", "{\"groups\": [{\"name\": \"Cam A\", \"paths\": [\"/a.mov\"]}]}");
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(one.body, "{\"error\": \"A\\u00f1ade al menos dos archivos para sincronizar.\"}");
  {
    // The block frees the lock before the next post, which is handled on another thread.
    std::lock_guard<std::mutex> g(LOCK);
    STATE.running = true;
    STATE.message = "trabajando";
  }
  auto busy = post("/api/start", "{\"groups\": [{\"paths\": [\"/a.mov\", \"/a.mov\"]}]}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\": \"Ya hay una sincronizaci\\u00f3n en marcha.\"}");
  // A refused start must leave the running job's state alone, its message included.
  EXPECT_EQ(estado_sync()["message"], "trabajando");
  // A body of the wrong shape is an unexpected failure
  EXPECT_EQ(post("/api/start", "[1]").status, 500);
  // Unlike start, cancel takes a body of the wrong shape without failing.
  EXPECT_EQ(post("/api/cancel", "[1]").status, 200);
  std::lock_guard<std::mutex> g(LOCK);
  STATE.running = false;
}

TEST_F(Rutas, SettingsViewMasksSecretsAndSaveRules) {
  // Goes through the store, which moves the secrets to the keychain; the check on the file below
  // depends on that.
  _ajustes(json{{"audd_clave", "abcdefgh1234"}, {"spotify_client_id", "cid-Ñ987"}, {"spotify_refresh", "r"},
                {"spotify_refresh_cid", "x"}});
  json v = json::parse(post("/api/ajustes", "{}").body);
  EXPECT_EQ(v["audd"], "…1234");
  // The mask keeps the last four characters, not bytes: "cid-Ñ987" gives "Ñ987", which is five
  // bytes in UTF-8. A key that was never set gives an empty string, without the ellipsis.
  EXPECT_EQ(v["spotify_client_id"], "…Ñ987");
  EXPECT_EQ(v["youtube_clave"], "");
  EXPECT_EQ(v["spotify_conectado"], true);
  EXPECT_FALSE(v.contains("audd_clave"));
  EXPECT_FALSE(v.contains("spotify_refresh"));
  EXPECT_FALSE(v.contains("spotify_refresh_cid"));
  EXPECT_EQ(v["audd_limite"], 250);
  EXPECT_TRUE(v["carpeta_reserva"].is_string());
  EXPECT_EQ(archivo().find("abcdefgh1234"), std::string::npos);

  struct C { std::string body; std::string key; json expect; };
  // The cases share one store and their order matters: "26" is refused, and the 25 it expects was
  // left by the rows before it. Numbers and texts are normalised (0 becomes false, the non-empty
  // "no" becomes true, 25 becomes "25"). A value that is not taken still answers ok and leaves the
  // setting as it was.
  for (const auto& c : std::vector<C>{{"{\"crear_fcpxml\": 0}", "crear_fcpxml", false},
                                      {"{\"evitar_tarjetas\": \"no\"}", "evitar_tarjetas", true},
                                      {"{\"fps_defecto\": \"25\"}", "fps_defecto", "25"},
                                      {"{\"fps_defecto\": 25}", "fps_defecto", "25"},
                                      {"{\"fps_defecto\": \"26\"}", "fps_defecto", "25"},
                                      {"{\"idioma\": \"fr\", \"otra\": 1}", "idioma", "fr"},
                                      {"{\"audd_limite\": 5}", "audd_limite", 250},
                                      {"{\"carpeta_fija\": \"/tmp\"}", "carpeta_fija", ""}}) {
    auto a = post("/api/ajustes/guardar", c.body);
    EXPECT_EQ(a.body, "{\"ok\": true}") << c.body;
    EXPECT_EQ(ajuste(c.key), c.expect) << c.body;
  }
  // A key the route does not know is dropped, even when it arrives beside a valid one.
  EXPECT_EQ(archivo().find("\"otra\""), std::string::npos);
}

TEST_F(Rutas, ResetKeepsSecretsInTheKeychain) {
  _ajustes(json{{"audd_clave", "clave-secreta-9876"}, {"idioma", "it"}, {"carpeta_musica", "/m"}});
  EXPECT_EQ(post("/api/ajustes/restablecer", "{}").body, "{\"ok\": true}");
  std::string f = archivo();
  // The marker has to survive the reset, as it is what ties the setting to its keychain entry. The
  // music folder is kept too, while the language goes.
  EXPECT_NE(f.find("\"audd_clave\": \"@llavero\""), std::string::npos) << f;
  EXPECT_NE(f.find("\"carpeta_musica\": \"/m\""), std::string::npos);
  EXPECT_EQ(f.find("idioma"), std::string::npos);
  EXPECT_EQ(f.find("clave-secreta"), std::string::npos);
  json v = json::parse(post("/api/ajustes", "{}").body);
  EXPECT_EQ(v["idioma"], "");
  // The masked ending shows that the secret can still be read after the reset, not just that its
  // marker is there.
  EXPECT_EQ(v["audd"], "…9876");
}

// A secret that an earlier version left in clear in the file survives a save
// and a reset when the keychain cannot take it, and the answers say so. The real
// keychain module runs a failing secret-tool stand-in: no Secret Service at all,
// or a service that answers look-ups but refuses every store.
TEST_F(Rutas, KeychainFailureNeverLosesAStoredSecret) {
  struct C { const char* caso; const char* herramienta; };
  // Shell bodies for the fake tool. The first exits without reading its input, which is why
  // SIGPIPE is ignored below; the second drains the input with cat before refusing the store, and
  // ends with 1 and no message for any other command.
  const C casos[] = {
      {"sin servicio", "echo 'secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY' >&2; exit 1"},
      {"guardado rechazado", "[ \"$1\" = store ] && { cat >/dev/null; echo 'secret-tool: locked' >&2; exit 1; }; exit 1"}};
  // One secret in clear and one already behind its marker: the first must stay readable, the
  // second must not be touched.
  const std::string antes =
      R"({"youtube_clave": "AIza-anterior-1234", "audd_clave": "@llavero", "idioma": "es", "spotify_client_id": "cid"})";
  struct R { const char* ruta; const char* cuerpo; const char* despues; };
  // The expected files are compared as text, so key order and spacing count too. Saving changes
  // only the language and the reset removes only it.
  const R rutas[] = {
      {"/api/ajustes/guardar", R"({"idioma": "fr"})",
       R"({"youtube_clave": "AIza-anterior-1234", "audd_clave": "@llavero", "idioma": "fr", "spotify_client_id": "cid"})"},
      {"/api/ajustes/restablecer", "{}",
       R"({"youtube_clave": "AIza-anterior-1234", "audd_clave": "@llavero", "spotify_client_id": "cid"})"}};
  // As in the program's main: a tool that ends without reading its input must
  // not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string bin = tmp + "/bin";
  fs::create_directories(bin);
  const char* old_path = std::getenv("PATH");
  const std::string keep_path = old_path ? old_path : "";
  setenv("PATH", (bin + ":" + keep_path).c_str(), 1);
  // Replaces the in-memory keychain from SetUp with the system one, which runs the tool found on
  // PATH.
  usar_almacen(AlmacenAjustes([this] { return tmp + "/datos"; }, Llavero::sistema()));
  for (const auto& c : casos) {
    // The temporary stream closes at the end of the statement, so the script is whole on disk
    // before it is made executable and run.
    std::ofstream(bin + "/secret-tool") << "#!/bin/sh\n" << c.herramienta << "\n";
    ::chmod((bin + "/secret-tool").c_str(), 0755);
    for (const auto& r : rutas) {
      SCOPED_TRACE(std::string(c.caso) + " " + r.ruta);
      // Each route rewrites the file, so every round starts again from the same text.
      std::ofstream(tmp + "/datos/ajustes.json", std::ios::binary | std::ios::trunc) << antes;
      auto a = post(r.ruta, r.cuerpo);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "{\"ok\": true, \"sin_llavero\": [\"youtube_clave\"]}");
      EXPECT_EQ(archivo(), r.despues);
      // The view must still find the secret in the file, and it repeats the warning after the save
      // itself is over.
      json v = json::parse(post("/api/ajustes", "{}").body);
      EXPECT_EQ(v["youtube_clave"], "…1234");
      EXPECT_EQ(v["sin_llavero"], json::array({"youtube_clave"}));
    }
  }
  setenv("PATH", keep_path.c_str(), 1);
}

// Every settings write goes through the store under its lock: a reset racing
// saves from many threads loses none of them, and the file is a whole write at
// every moment.
TEST_F(Rutas, ResetRacingSavesKeepsEveryWriteWhole) {
  const std::string ruta = tmp + "/datos/ajustes.json";
  std::ofstream(ruta, std::ios::binary) << R"({"idioma": "es", "carpeta_musica": "/m"})";
  std::atomic<bool> fin{false};
  std::atomic<int> leidas{0};
  // Only the reader thread adds to this, and the test looks at it after joining that thread, so it
  // needs no lock.
  std::vector<std::string> malas;
  // Reads the file without the store's lock, as another process would, so a half-written file
  // would show up here as bad JSON.
  std::thread lector([&] {
    while (!fin) {
      std::string t = core::read_file(ruta);
      json j = json::parse(t, nullptr, false);
      // The order matters: value() throws on anything but an object. The music folder survives
      // resets and no thread changes it, so a whole file has "/m" at any moment.
      if (j.is_discarded() || !j.is_object() || j.value("carpeta_musica", "") != "/m") malas.push_back(t);
      ++leidas;
    }
  });
  constexpr int kHilos = 8, kVeces = 12;
  std::atomic<int> errores{0};
  // A key of its own for each write: thread 3, round 7 gives "n307". With fewer than 100 rounds
  // per thread no two keys collide.
  auto clave = [](int h, int i) {
    std::string k = "n";
    k += std::to_string(h * 100 + i);
    return k;
  };
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h)
    hilos.emplace_back([&, h] {
      for (int i = 0; i < kVeces; ++i) {
        try {
          // Saves two preferences that the reset removes, then adds a key that the reset must
          // keep, so both kinds of write cross with it.
          guardar_ajustes(json{{"idioma", "fr"}, {"fps_defecto", "25"}});
          _ajustes(json{{clave(h, i), i}});
        } catch (...) {
          // Counted instead of thrown, because an exception leaving a thread's function would end
          // the whole process.
          ++errores;
        }
      }
    });
  hilos.emplace_back([&] {
    // 8 * 12 / 2 gives 48 resets against 96 rounds of saves.
    for (int i = 0; i < kHilos * kVeces / 2; ++i) {
      try {
        restablecer_ajustes();
      } catch (...) {
        ++errores;
      }
    }
  });
  // Once the writers are done, the reader is kept going until it has at least ten snapshots, so
  // the check cannot pass for lack of readings.
  for (auto& t : hilos) t.join();
  while (leidas < 10) std::this_thread::yield();
  fin = true;
  lector.join();
  EXPECT_EQ(errores.load(), 0);
  // front() is safe on an empty list here, since the message is only built when the check fails.
  EXPECT_TRUE(malas.empty()) << malas.size() << " broken snapshots, first: " << malas.front();
  json f = json::parse(archivo());
  // A writer that loaded the file, lost its turn and then wrote its old copy would drop some of
  // these 96 keys.
  for (int h = 0; h < kHilos; ++h)
    for (int i = 0; i < kVeces; ++i) EXPECT_EQ(f[clave(h, i)], i) << clave(h, i);
  // A preference is either reset or saved, never anything else.
  EXPECT_EQ(f.value("idioma", "fr"), "fr");
  EXPECT_EQ(f.value("fps_defecto", "25"), "25");
  // Nothing but the settings file may remain: a temporary file left by a write would appear in
  // this list.
  std::vector<std::string> restos;
  for (const auto& e : fs::directory_iterator(tmp + "/datos")) restos.push_back(e.path().filename());
  EXPECT_EQ(restos, std::vector<std::string>{"ajustes.json"});
  struct stat st{};
  ASSERT_EQ(::stat(ruta.c_str(), &st), 0);
  // The file was first created by a plain stream with default permissions, so the 0600 comes from
  // the store's own writes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Rutas, FolderRouteQuitar) {
  _ajustes(json{{"carpeta_fija", tmp}, {"carpeta_modo", "fija"}});
  // Removing the fixed folder also sets the mode back to "junto"; otherwise the mode would still
  // say "fija" with no folder behind it.
  EXPECT_EQ(post("/api/ajustes/carpeta", "{\"quitar\": true}").body, "{\"carpeta\": \"\"}");
  EXPECT_EQ(ajuste("carpeta_modo"), "junto");
  EXPECT_EQ(ajuste("carpeta_fija"), "");
}

TEST_F(Rutas, RevealOnlyProducedFiles) {
  // The file exists on an ordinary Linux system, so the 404 is about it not being one the program
  // produced.
  EXPECT_EQ(post("/api/reveal", "{\"ruta\": \"/etc/passwd\"}").status, 404);
}

TEST(Arranque, PortsSkipTheReservedOneAndTakenOnes) {
  http::Server taken([](const http::Request&, http::Responder&) {});
  ASSERT_TRUE(taken.bind(0));
  int p = taken.port();
  http::Server s([](const http::Request&, http::Responder&) {});
  // The search starts at p, which is taken, skips p + 1 because it is the reserved port, and
  // settles on p + 2.
  ASSERT_TRUE(bind_server(s, false, p, p + 1));
  EXPECT_EQ(s.port(), p + 2);
  http::Server w([](const http::Request&, http::Responder&) {});
  // With the flag set only one thing is required: a working port other than the taken one.
  ASSERT_TRUE(bind_server(w, true, p, p + 1));
  EXPECT_NE(w.port(), p);
}

TEST(Arranque, IdleWatchdog) {
  EXPECT_FALSE(ocioso(1300.0, 1000.0, false));  // exactly 300 s is not yet idle
  EXPECT_TRUE(ocioso(1300.5, 1000.0, false));
  EXPECT_FALSE(ocioso(5000.0, 1000.0, true));  // a running synchronisation keeps it alive
}

// The watchdog over time: each case is a run of looks (now, last ping, a job
// running, entry link used) and the look at which it ends the process.
TEST(Arranque, IdleWatchdogWaitsForJobsAndForTheEntryLink) {
  struct Mirada {
    double now, ping;
    bool ocupado, entrada;
  };
  struct Caso {
    const char* que;
    bool esperar_entrada;
    std::vector<Mirada> miradas;
    int cierra_en;  // index of the look that ends it, -1 none
  };
  // The limit is passed only above 300 s, so looks at exactly 300 keep the process alive. In the
  // second case the count starts at 1000, the first look without the job, and ends at 1300.5. In
  // the third, the look at 600 would close it counting from 200, but the ping at 400 moves the end
  // to 700.5. In the last, the link is first seen used at 2000, so it closes at 2300.5.
  const Caso casos[] = {
      {"browser mode: 300 s after the last ping", false,
       {{100, 0, false, true}, {300, 0, false, true}, {300.5, 0, false, true}}, 2},
      {"a tool job outlives a closed tab", false,
       {{100, 0, true, true}, {900, 0, true, true}, {1000, 0, false, true}, {1300, 0, false, true},
        {1300.5, 0, false, true}},
       4},
      {"a later ping counts from the ping", false,
       {{100, 0, true, true}, {200, 0, false, true}, {450, 400, false, true}, {600, 400, false, true},
        {700.5, 400, false, true}},
       4},
      {"server-only: nobody used the link yet", true,
       {{1000, 0, false, false}, {5000, 0, false, false}, {9000, 0, false, false}}, -1},
      {"server-only: counts from the first look after the link was used", true,
       {{1000, 0, false, false}, {2000, 0, false, true}, {2300, 0, false, true}, {2300.5, 0, false, true}}, 3},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    // It remembers earlier looks, so each case needs a new one.
    Vigilante v(300.0, c.esperar_entrada);
    int cierra = -1;
    // Stops at the first look that closes, as the process would not be there for the rest.
    for (std::size_t i = 0; i < c.miradas.size() && cierra < 0; ++i) {
      const auto& m = c.miradas[i];
      if (v.revisar(m.now, m.ping, m.ocupado, m.entrada)) cierra = static_cast<int>(i);
    }
    EXPECT_EQ(cierra, c.cierra_en);
  }
  // The test seam: a positive number of seconds, anything else the usual 300.
  EXPECT_EQ(segundos_inactividad(nullptr), 300.0);
  EXPECT_EQ(segundos_inactividad("2.5"), 2.5);
  // The whole text must be a finite number: "5s" is refused for what follows the digit.
  for (const char* malo : {"", "0", "-3", "abc", "5s", "inf", "nan"}) EXPECT_EQ(segundos_inactividad(malo), 300.0) << malo;
}

TEST(Medios, DescribeFilesAndFolders) {
  std::string d = core::make_temp_dir("kh_medios_");
  // The rate 24000/1001 is about 23.976, which the description must show with a decimal comma.
  // There is no audio input, hence the "sin sonido".
  auto r = core::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=1920x1080:r=24000/1001:d=1",
                              "-c:v", "libx264", "-y", d + "/mudo.mp4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = core::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=1", "-y", d + "/tono.wav"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ofstream(d + "/notas.txt") << "x";
  // Its extension is one that would be accepted, so only the leading dot can explain why it is
  // skipped.
  std::ofstream(d + "/.oculto.wav") << "x";
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // Paths arrive as a user pastes them, so surrounding spaces and either kind of quotes must come
  // off before the file is looked up.
  json l = describe_files({" \"" + d + "/mudo.mp4\" ", "'" + d + "/tono.wav'", d + "/notas.txt", d + "/.oculto.wav", d});
  ASSERT_EQ(l["files"].size(), 2u);
  EXPECT_EQ(l["files"][0]["kind"], "Vídeo 1080p 23,976 fps · sin sonido");
  EXPECT_EQ(l["files"][0]["video"], true);
  EXPECT_EQ(l["files"][0]["audio"], false);
  EXPECT_EQ(l["files"][1]["kind"], "Audio");
  // Skipped entries keep the input order and show only the last part of the path. The outer
  // parentheses keep the macro from splitting at the commas.
  EXPECT_EQ(l["skipped"], (json{"notas.txt", ".oculto.wav", core::basename(d)}));
  EXPECT_TRUE(l["label"].is_null());
  // The same folder given as a folder: its two media files are listed, and its name becomes the
  // label that loose files lack.
  json f = add_from_folder(d);
  EXPECT_EQ(f["files"].size(), 2u);
  EXPECT_EQ(f["label"], core::basename(d));
  std::string vacia = core::make_temp_dir("kh_vacia_");
  EXPECT_THROW(add_from_folder(vacia), std::invalid_argument);
  core::remove_tree(d);
  core::remove_tree(vacia);
}

// A folder pasted among the paths is no unreadable file: the listing names it
// as a folder, so the page can say how to add one, while a damaged file stays
// one that could not be read.
TEST(Medios, PastedFolderIsToldFromAnUnreadableFile) {
  const std::string d = core::make_temp_dir("kh_pegadas_");
  fs::create_directories(d + "/CamaraA");
  std::ofstream(d + "/CamaraA/C0001.MP4") << "x";
  std::ofstream(d + "/roto.mp4") << "no es un vídeo";
  // The same folder goes in twice, once quoted, and is reported twice: entries are not merged. The
  // video inside it is not picked up either.
  json l = describe_files({d + "/CamaraA", " '" + d + "/CamaraA/' ", d + "/roto.mp4", d + "/no-existe.mp4"});
  EXPECT_TRUE(l["files"].empty());
  EXPECT_EQ(l["skipped"], (json{"CamaraA", "CamaraA", "roto.mp4", "no-existe.mp4"}));
  EXPECT_EQ(l["carpetas"], (json{"CamaraA", "CamaraA"}));
  // The one that does not exist is named whole, to show the slip in its path.
  EXPECT_EQ(l["no_existen"], (json{d + "/no-existe.mp4"}));
  core::remove_tree(d);
}

TEST(Medios, ZenityStandIn) {
  // Without a window the choosers run zenity; a stand-in on PATH answers.
  std::string d = core::make_temp_dir("kh_zenity_");
  // Answers by its arguments: a folder with a trailing slash for --directory, otherwise two paths
  // separated by the byte 037 (octal).
  std::ofstream(d + "/zenity") << "#!/bin/sh\n"
                                  "case \"$*\" in *--directory*) echo '/media/boda/Cam A/';; "
                                  "*) printf '/a b.mp4\\037/c.MOV\\n';; esac\n";
  ::chmod((d + "/zenity").c_str(), 0755);
  // Copied to a string at once, since the pointer from getenv may stop being valid after setenv.
  std::string old = std::getenv("PATH");
  // Tells an unset variable from an empty one, so that the end of the test can restore either
  // exactly.
  auto entorno = [](const char* k) -> std::optional<std::string> {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto display = entorno("DISPLAY"), wayland = entorno("WAYLAND_DISPLAY");
  setenv("DISPLAY", ":97", 1);
  setenv("PATH", (d + ":" + old).c_str(), 1);
  // The space in "/a b.mp4" must not split the name, and the final newline must not stay on the
  // last path.
  EXPECT_EQ(choose_files(), (std::vector<std::string>{"/a b.mp4", "/c.MOV"}));
  EXPECT_EQ(choose_folder(), "/media/boda/Cam A");
  // Rewriting the file keeps its executable bit. Ending with 1 and no output is what a cancelled
  // dialog looks like, which gives an empty answer and not an error.
  std::ofstream(d + "/zenity") << "#!/bin/sh\nexit 1\n";
  EXPECT_TRUE(choose_files().empty());
  EXPECT_FALSE(choose_folder().has_value());
  // No display, or no zenity: nothing can open, and the user is told that
  // paths can be pasted instead of a button that does nothing.
  const std::string aviso = "No se puede abrir aquí el selector de archivos (no hay pantalla o falta zenity). "
                            "Escribe o pega las rutas en su lugar.";
  for (bool con_pantalla : {false, true}) {
    SCOPED_TRACE(con_pantalla ? "no zenity" : "no display");
    if (con_pantalla) {
      setenv("PATH", (d + "/nada").c_str(), 1);
    } else {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
    }
    for (int i = 0; i < 2; ++i) {
      try {
        if (i == 0) choose_files();
        else choose_folder();
        ADD_FAILURE() << "a chooser that cannot open answered as if cancelled";
      } catch (const http::ValueError& e) {
        EXPECT_EQ(e.what(), aviso);
      }
    }
    setenv("DISPLAY", ":97", 1);
  }
  setenv("PATH", old.c_str(), 1);
  // The environment belongs to the whole process, so a variable that was not set before has to be
  // unset again, not left empty.
  if (display) setenv("DISPLAY", display->c_str(), 1);
  else unsetenv("DISPLAY");
  if (wayland) setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
  core::remove_tree(d);
}
