// At start-up the program removes the work folders that jobs of a crashed
// process left in the temporary folder, and never one a live job holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/arranque.h"
#include "app/http_client.h"
#include "app/programa.h"
#include "core/atomic_file.h"
#include "core/work_dirs.h"
#include "proceso_matado.h"
#include "share_colgada.h"

namespace fs = std::filesystem;
using namespace testprog;

TEST(CarpetasTrabajo, LeftoversOfACrashGoAtStartUpAndALiveJobsFolderStays) {
  Home h;
  const std::string root = core::make_temp_dir("kh_tmp_arranque_");
  // As kill -9 leaves a job's folder: marked, full, held by no one.
  const std::string dead = root + "/korrelhaven_AbC123";
  fs::create_directories(dead);
  ASSERT_TRUE(kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
    core::hold_work_dir(dead);
    std::ofstream(dead + "/0.f32", std::ios::binary) << std::string(1 << 20, '\0');
    aqui();
  }));
  ASSERT_TRUE(fs::exists(dead + "/0.f32"));
  // A job running now in another process (this one).
  const std::string live = root + "/korrelhaven_XyZ789";
  fs::create_directories(live);
  core::hold_work_dir(live);
  std::ofstream(live + "/1.f32", std::ios::binary) << "datos";
  // Not a work folder of ours: left alone.
  const std::string other = root + "/korrelhaven_de_otro";
  fs::create_directories(other);

  auto env = h.env();
  env.push_back("TMPDIR=" + root);
  {
    Running p({kProgram, "--no-browser"}, env, true);
    // The clean-up comes before the server is announced.
    ASSERT_TRUE(p.wait_output("Velmorante en http://127.0.0.1:", 60)) << p.output();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live + "/1.f32"));
    EXPECT_TRUE(fs::exists(other));
  }
  core::remove_tree(live);
  core::remove_tree(root);
}

// The browser's entry page and the partial files of a killed process stay in
// the data folder; the next start removes them, never a user's file of such a
// name nor what a live process holds.
TEST(CarpetasTrabajo, PagesAndPartialFilesOfAKilledProcessGoAtStartUp) {
  Home h;
  fs::create_directories(h.data());
  const std::string link = "http://127.0.0.1:1/entrar?c=x";
  // A user's files of those names, and a running process's page.
  const std::string ajenos[] = {h.data() + "/entrar-4242.html", h.data() + "/ajustes.json.AbCd1234.tmp"};
  for (const auto& a : ajenos) std::ofstream(a) << "del usuario";
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  kh_test::ProcesoVivo vivo([&] {
    const std::string r = korrelhaven::escribir_pagina_entrada(h.data(), link) + "\n";
    (void)::write(q[1], r.data(), r.size());
  });
  ASSERT_TRUE(vivo.listo);
  std::string viva;
  {
    char buf[8192];
    const ssize_t n = ::read(q[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    viva.assign(buf, static_cast<std::size_t>(n) - 1);
  }
  ::close(q[0]);
  ::close(q[1]);
  std::string muerta, parcial_muerto;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_TRUE(kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
    auto* a = new core::AtomicFile(h.data() + "/ajustes.json");
    const std::string dicho = korrelhaven::escribir_pagina_entrada(h.data(), link) + "\n" + a->path() + "\n";
    (void)::write(p[1], dicho.data(), dicho.size());
    aqui();
  }));
  {
    char buf[8192];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::istringstream dicho(std::string(buf, static_cast<std::size_t>(n)));
    std::getline(dicho, muerta);
    std::getline(dicho, parcial_muerto);
  }
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(fs::exists(muerta));
  ASSERT_TRUE(fs::exists(parcial_muerto));

  Running prog({kProgram, "--no-browser"}, h.env(), true);
  ASSERT_TRUE(prog.wait_output("Velmorante en http://127.0.0.1:", 60)) << prog.output();
  EXPECT_FALSE(fs::exists(muerta));
  EXPECT_FALSE(fs::exists(parcial_muerto));
  for (const auto& a : ajenos) EXPECT_TRUE(fs::exists(a)) << a;
  EXPECT_TRUE(fs::exists(viva));
}

// Of the marked files that no process holds, only the entry page's own names
// go: "entrar-<digits>.html" and the temporary "entrar-<digits>.html.XXXXXX".
TEST(CarpetasTrabajo, OnlyTheEntryPagesOwnNamesGo) {
  const std::string dir = core::make_temp_dir("kh_restos_pagina_");
  const std::vector<std::string> nuestros = {"entrar-1.html", "entrar-0042.html", "entrar-99.html.AbC12z",
                                             "entrar-7.html.000000"};
  const std::vector<std::string> ajenos = {
      "entrar-.html",           "entrar-12.htm",          "entrar-12.html.",       "entrar-12.html.abc12",
      "entrar-12.html.abc1234", "entrar-12.html.ab-c12",  "entrar-12.html.ab.c12", "entrar-12.html.ábc12",
      "Entrar-1.html",          "xentrar-1.html",         "entrar-1a.html",        "entrar- 1.html",
      "entrar-١.html",          "entrar-12.htmlx",        "entrar-12.html.AbC12z.x"};
  for (const auto* lista : {&nuestros, &ajenos})
    for (const auto& n : *lista) {
      const int fd = ::open((dir + "/" + n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << n;
      ASSERT_TRUE(core::hold_work_file(fd)) << n;  // marked; let go when closed
      ::close(fd);
    }
  korrelhaven::quitar_restos(dir);
  std::vector<std::string> quedan;
  for (const auto& e : fs::directory_iterator(dir)) quedan.push_back(e.path().filename().string());
  std::sort(quedan.begin(), quedan.end());
  std::vector<std::string> esperado = ajenos;
  std::sort(esperado.begin(), esperado.end());
  EXPECT_EQ(quedan, esperado);
  core::remove_tree(dir);
}

namespace {
// This process writes as on a disk that takes no marks (exFAT, FAT), so
// that only the record in `datos` can tell what it leaves; as it was after.
struct SinMarcas {
  explicit SinMarcas(const std::string& datos) {
    core::set_marks_unsupported_for_tests(true);
    core::set_work_record_dir(datos);
  }
  ~SinMarcas() {
    core::set_marks_unsupported_for_tests(false);
    core::set_work_record_dir("");
  }
  SinMarcas(const SinMarcas&) = delete;
  SinMarcas& operator=(const SinMarcas&) = delete;
};
}  // namespace

// Where no mark can go (exFAT and FAT cards and disks), the record in the
// data folder tells what a killed process was writing: its work folders,
// wherever they are, and its partial files go at the next start; a live
// process's stay, and so does a user's folder named like a work folder with
// the marker file inside, there or in the temporary folder.
TEST(CarpetasTrabajo, RecordedLeftoversOfAKilledProcessGoAtStartUpAndAUsersFolderStays) {
  Home h;
  fs::create_directories(h.data());
  const std::string root = core::make_temp_dir("kh_tmp_arranque_");
  const std::string media = core::make_temp_dir("kh_tarjeta_");
  const SinMarcas sin_marcas(h.data());
  std::vector<std::string> mios;
  for (const std::string& dir : {root, media}) {
    const std::string mio = dir + "/korrelhaven_mio";
    fs::create_directories(mio);
    std::ofstream(mio + "/" + core::WORK_DIR_MARKER) << "";
    std::ofstream(mio + "/boda.wav") << "del usuario";
    mios.push_back(mio);
  }
  // What a live process and a killed one were writing on the card.
  auto escribir = [&](int w) {
    const std::string carpeta = core::make_work_dir("korrelhaven_", media);
    std::ofstream(carpeta + "/0.f32", std::ios::binary) << "datos";
    auto* a = new core::AtomicFile(media + "/boda.wav", core::PARTIAL_SUFFIX);
    a->write("RIFF", 4);
    const std::string linea = carpeta + "\n" + a->path() + "\n";
    (void)::write(w, linea.data(), linea.size());
    ::close(w);
  };
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  kh_test::ProcesoVivo vivo([&] { escribir(p[1]); });
  ::close(p[1]);
  ASSERT_TRUE(vivo.listo);
  const std::vector<std::string> vivos = kh_test::lineas_del_tubo(p[0]);
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_TRUE(kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
    escribir(p[1]);
    aqui();
  }));
  ::close(p[1]);
  const std::vector<std::string> muertos = kh_test::lineas_del_tubo(p[0]);
  ASSERT_EQ(vivos.size(), 2u);
  ASSERT_EQ(muertos.size(), 2u);
  for (const auto& m : muertos) ASSERT_TRUE(fs::exists(m)) << m;

  auto env = h.env();
  env.push_back("TMPDIR=" + root);
  {
    Running prog({kProgram, "--no-browser"}, env, true);
    ASSERT_TRUE(prog.wait_output("Velmorante en http://127.0.0.1:", 60)) << prog.output();
    // The record is looked at after start-up, on a thread of its own.
    for (const auto& m : muertos) EXPECT_TRUE(wait_for([&] { return !fs::exists(m); }, 60)) << m;
    for (const auto& v : vivos) EXPECT_TRUE(fs::exists(v)) << v;
    for (const auto& mio : mios) {
      EXPECT_TRUE(fs::exists(mio + "/" + core::WORK_DIR_MARKER)) << mio;
      EXPECT_TRUE(fs::exists(mio + "/boda.wav")) << mio;
    }
  }
  vivo.matar();
  core::remove_tree(root);
  core::remove_tree(media);
}

// What a killed process recorded on a share that then stopped answering
// (every open there hangs), and what is no entry though named like one in
// the record (a fifo, a link), hold nothing up: the program answers at once,
// a settings write on a request's thread ends, a killed process's leftovers
// on a local card still go, and quitting is prompt.
TEST(CarpetasTrabajo, ALeftoverOnAShareThatHangsHoldsNothingUp) {
  Home h;
  fs::create_directories(h.data());
  const std::string share = core::make_temp_dir("kh_compartida_");
  const std::string card = core::make_temp_dir("kh_tarjeta_");
  const SinMarcas sin_marcas(h.data());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_TRUE(kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
    std::string dicho;
    for (const std::string& dir : {share, card}) {
      auto* a = new core::AtomicFile(dir + "/boda.wav", core::PARTIAL_SUFFIX);
      dicho += a->path() + "\n";
    }
    dicho += core::make_work_dir("korrelhaven_", card) + "\n";
    (void)::write(p[1], dicho.data(), dicho.size());
    aqui();
  }));
  ::close(p[1]);
  const std::vector<std::string> dejados = kh_test::lineas_del_tubo(p[0]);
  ASSERT_EQ(dejados.size(), 3u);
  const std::string registro = h.data() + "/" + core::WORK_RECORD_FOLDER;
  const std::string fifo = registro + "/2147483646-1-1", enlace = registro + "/2147483646-1-2";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), enlace.c_str()), 0);

  auto env = h.env();
  env.push_back(std::string("LD_PRELOAD=") + KH_COLGAR_APERTURA);
  env.push_back("KH_PRUEBA_COLGADA=" + share);
  Running prog({kProgram, "--no-browser"}, env, true);
  ASSERT_TRUE(prog.wait_output("/entrar?c=", 30)) << prog.output();
  const Sesion sesion = entrar(prog.output());
  ASSERT_NE(sesion.galleta.find("khk="), std::string::npos) << prog.output() << sesion.entrada.raw;
  const testhttp::Answer guardado = sesion.post("/api/ajustes/guardar", R"({"abrir_al_terminar": true})");
  EXPECT_EQ(guardado.status, 200) << guardado.raw;
  EXPECT_NE(slurp(h.data() + "/ajustes.json").find("abrir_al_terminar"), std::string::npos);
  // Left on the card: they go; on the share: never reached, never touched.
  for (std::size_t i = 1; i < dejados.size(); ++i)
    EXPECT_TRUE(wait_for([&] { return !fs::exists(dejados[i]); }, 60)) << dejados[i];
  EXPECT_TRUE(wait_for([&] { return !fs::exists(fifo) && !fs::is_symlink(enlace); }, 60));
  EXPECT_TRUE(fs::exists(dejados[0]));

  EXPECT_EQ(sesion.post("/api/quit", "{}").status, 200);
  EXPECT_NE(prog.wait_exit(30), -1) << prog.output();
  core::remove_tree(share);
  core::remove_tree(card);
}

namespace {

// The threads of process `pid` that wait on a FUSE file system's answer
// (asleep in request_wait_answer, or in state D once a signal came).
int hilos_esperando_al_recurso(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = slurp(t.path() / "stat");
    const std::size_t cierre = stat.rfind(')');
    const bool d = cierre != std::string::npos && cierre + 2 < stat.size() && stat[cierre + 2] == 'D';
    if (d || slurp(t.path() / "wchan") == "request_wait_answer") ++n;
  }
  return n;
}

// The processes whose parent is this one.
std::vector<pid_t> hijos() {
  std::vector<pid_t> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const std::size_t cierre = stat.rfind(')');
    if (cierre == std::string::npos) continue;
    std::istringstream in(stat.substr(cierre + 2));
    char estado = 0;
    long padre = 0;
    if (in >> estado >> padre && padre == ::getpid()) v.push_back(static_cast<pid_t>(std::stol(n)));
  }
  return v;
}

}  // namespace

// A killed process left a work folder on a real share that then takes every
// request and never answers, and a colour preview's partial file on the
// local disk (marked there). After start-up the partial file goes without
// any write into its folder; whoever looks at the share waits there in a
// process of its own, never on a thread of the program, which quits at once.
TEST(CarpetasTrabajo, NoThreadOfTheProgramWaitsOnAShareThatNeverAnswers) {
  Home h;
  fs::create_directories(h.data());
  const std::string base = core::make_temp_dir("kh_recurso_");
  const std::string local = core::make_temp_dir("kh_local_");
  core::set_work_record_dir(h.data());
  struct SinRegistro {
    ~SinRegistro() { core::set_work_record_dir(""); }
  } sin_registro;
  kh_test::ShareColgada recurso(base);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_TRUE(kh_test::matar_a_mitad([&](const std::function<void()>& aqui) {
    std::string dicho = core::make_work_dir("korrelhaven_", recurso.punto()) + "\n";
    dicho += (new core::AtomicFile(local + "/boda vista previa.jpg", core::PARTIAL_SUFFIX))->path() + "\n";
    (void)::write(p[1], dicho.data(), dicho.size());
    aqui();
  }));
  ::close(p[1]);
  const std::vector<std::string> dejados = kh_test::lineas_del_tubo(p[0]);
  ASSERT_EQ(dejados.size(), 2u);
  for (const auto& d : dejados) ASSERT_TRUE(kh_test::esperar_cerrojo_libre(d)) << d;
  recurso.colgar();
  // What the program leaves orphaned comes to this process, to be seen here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct SinAdoptar {
    ~SinAdoptar() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } sin_adoptar;

  Running prog({kProgram, "--no-browser"}, h.env(), true);
  ASSERT_TRUE(prog.wait_output("/entrar?c=", 30)) << prog.output();
  EXPECT_TRUE(wait_for([&] { return !fs::exists(dejados[1]); }, 60)) << dejados[1];
  pid_t barrendero = -1;
  EXPECT_TRUE(wait_for(
      [&] {
        for (pid_t c : hijos())
          if (c != prog.pid() && hilos_esperando_al_recurso(c) > 0) barrendero = c;
        return barrendero > 0 || hilos_esperando_al_recurso(prog.pid()) > 0;
      },
      60));
  EXPECT_EQ(hilos_esperando_al_recurso(prog.pid()), 0);
  EXPECT_GT(barrendero, 0);
  std::smatch m;
  const std::string salida = prog.output();
  ASSERT_TRUE(std::regex_search(salida, m, std::regex(R"(127\.0\.0\.1:(\d+)/)")));
  const auto puerto = static_cast<uint16_t>(std::stoi(m[1].str()));
  ::kill(prog.pid(), SIGTERM);
  EXPECT_NE(prog.wait_exit(30), -1) << prog.output();
  // The port is free again.
  EXPECT_EQ(testhttp::exchange(puerto, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 5).status, 0);

  recurso.desmontar();  // frees whoever waits there
  if (barrendero > 0) {
    int estado = 0;
    EXPECT_EQ(::waitpid(barrendero, &estado, 0), barrendero);
  }
  core::remove_tree(base);
  core::remove_tree(local);
}
