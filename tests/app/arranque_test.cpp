// Start-up as a user meets it: options and usage, the entry link on a
// terminal, and the page handed to the browser in browser mode.
#include <gtest/gtest.h>

#include <regex>

#include "app/http_client.h"
#include "app/programa.h"
#include "core/subprocess.h"

namespace fs = std::filesystem;
using namespace testprog;

namespace {

struct Entry {
  std::string link;
  int port = 0;
  std::string code;
};

// The entry link printed on the terminal, after `after` when given.
Entry entry_in(const std::string& out, std::size_t from = 0) {
  static const std::regex re(R"(http://127\.0\.0\.1:(\d+)/entrar\?c=([A-Za-z0-9_-]+))");
  std::smatch m;
  std::string rest = out.substr(std::min(from, out.size()));
  if (!std::regex_search(rest, m, re)) return {};
  return {m[0].str(), std::stoi(m[1].str()), m[2].str()};
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

testhttp::Answer get(int port, const std::string& target, const std::string& extra = "") {
  return testhttp::exchange(static_cast<uint16_t>(port), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                              std::to_string(port) + "\r\n" + extra +
                                                              "Connection: close\r\n\r\n");
}

// Every process's command line that holds `text`.
std::vector<std::string> command_lines_with(const std::string& text) {
  std::vector<std::string> hits;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cl = slurp("/proc/" + name + "/cmdline");
    if (cl.find(text) != std::string::npos) {
      std::replace(cl.begin(), cl.end(), '\0', ' ');
      hits.push_back(name + ": " + cl);
    }
  }
  return hits;
}

std::vector<std::string> entry_pages(const Home& h) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(h.data(), ec))
    if (e.path().filename().string().rfind("entrar-", 0) == 0) v.push_back(e.path());
  return v;
}

const char* kLongLivedBrowser = "sleep 300 &\nwait\n";

}  // namespace

TEST(Arranque, HelpAndMistakenOptions) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool usage_on_stdout;
  };
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"--navegador", "--help"}, 0, true},
      {{"--bogus"}, 2, false},
      {{"--version"}, 2, false},
      {{"-"}, 2, false},
      {{"--navegador", "--no-brwser"}, 2, false},
  };
  Home h;
  for (const auto& c : cases) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    // A mistaken option used to start a server that never ends.
    auto r = core::run_process(argv, {.timeout_s = 30, .extra_env = h.env()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    const std::string& usage = c.usage_on_stdout ? r.out : r.err;
    const std::string& other = c.usage_on_stdout ? r.err : r.out;
    EXPECT_NE(usage.find("Uso: korrelhaven"), std::string::npos) << usage;
    for (const char* mode : {"--navegador", "--no-browser", "--autoprueba-ventana", "--autoprueba ", "--pruebas",
                             "--actualizar-prueba", "--help"}) {
      EXPECT_NE(usage.find(mode), std::string::npos) << mode;
    }
    // When the program ends by itself is no surprise.
    EXPECT_NE(usage.find("5 minutos cerrada"), std::string::npos) << usage;
    EXPECT_EQ(other, "");
    if (!c.usage_on_stdout) {
      EXPECT_NE(r.err.find(c.args.back()), std::string::npos) << "names the mistake";
    }
  }
  // Nothing was started: no log, no data.
  EXPECT_FALSE(fs::exists(h.log()));
}

TEST(Arranque, TerminalShowsTheOneTimeEntryLinkAndTheLogNeverHoldsIt) {
  Home h;
  {
    Running p({kProgram, "--no-browser"}, h.env(), true);
    ASSERT_TRUE(p.wait_output("/entrar?c=", 60)) << p.output();
    ASSERT_TRUE(p.wait_output("Velmorante en", 5)) << p.output();
    std::string out = p.output();
    Entry e = entry_in(out);
    ASSERT_GT(e.port, 0) << out;
    EXPECT_NE(out.find("Velmorante en http://127.0.0.1:" + std::to_string(e.port) + "/"), std::string::npos) << out;
    EXPECT_NE(out.find("abre este enlace en el navegador"), std::string::npos) << out;
    EXPECT_EQ(count(out, "/entrar?c="), 1) << out;

    auto first = get(e.port, "/entrar?c=" + e.code);
    EXPECT_EQ(first.status, 303);
    EXPECT_NE(first.header("Set-Cookie").find("khk="), std::string::npos);
    // One-time: the same link without the cookie is refused afterwards.
    EXPECT_EQ(get(e.port, "/entrar?c=" + e.code).status, 403);
  }
  // From a desktop icon (output not a terminal): the log has the address only.
  {
    Running p({kProgram, "--no-browser"}, h.env(), false);
    ASSERT_TRUE(wait_for([&] { return slurp(h.log()).find("Velmorante en") != std::string::npos; }, 60));
    ::kill(p.pid(), SIGTERM);
    ASSERT_NE(p.wait_exit(30), -1);
    std::string log = slurp(h.log());
    EXPECT_EQ(log.find("entrar?c="), std::string::npos) << log;
  }
}

// Server-only mode on a terminal: the line to open is the entry link, the bare
// address only follows it. The idle watchdog (a short time through its test
// seam) counts from the use of the link, and its end is said on the terminal
// and in the log.
TEST(Arranque, ServerOnlyOffersTheLinkFirstAndSaysWhyItEnds) {
  Home h;
  auto env = h.env();
  env.push_back("KORRELHAVEN_INACTIVIDAD=1");
  Running p({kProgram, "--no-browser"}, env, true);
  ASSERT_TRUE(p.wait_output("/entrar?c=", 60)) << p.output();
  ASSERT_TRUE(p.wait_output("Velmorante en", 10)) << p.output();
  std::string out = p.output();
  Entry e = entry_in(out);
  ASSERT_GT(e.port, 0) << out;
  EXPECT_EQ(out.find("http://"), out.find(e.link)) << "the first address shown is the entry link:\n" << out;
  EXPECT_EQ(p.wait_exit(0), -1) << "ended before anyone used the link:\n" << p.output();
  const auto usado = std::chrono::steady_clock::now();
  ASSERT_EQ(get(e.port, "/entrar?c=" + e.code).status, 303);
  const int st = p.wait_exit(60);
  const double tardo = std::chrono::duration<double>(std::chrono::steady_clock::now() - usado).count();
  ASSERT_NE(st, -1) << "the watchdog never ended it";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_GE(tardo, 1.0) << "counted before the link was used";
  const char* aviso = "Velmorante se ha cerrado porque la página lleva 5 minutos cerrada.";
  EXPECT_TRUE(p.wait_output(aviso, 5)) << p.output();
  EXPECT_NE(slurp(h.log()).find(aviso), std::string::npos) << slurp(h.log());
}

// Server-only mode with its output redirected (a desktop icon, "> file"): the
// entry link is shown nowhere, so nobody can come in. The idle time counts
// from the start, and the log says so when it starts and why it ended.
TEST(Arranque, ServerOnlyWithoutATerminalEndsWhenNobodyComesIn) {
  Home h;
  auto env = h.env();
  env.push_back("KORRELHAVEN_INACTIVIDAD=1");
  Running p({kProgram, "--no-browser"}, env, false);
  const int st = p.wait_exit(60);
  ASSERT_NE(st, -1) << "still running with nobody able to come in:\n" << slurp(h.log());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const std::string log = slurp(h.log());
  const std::string aviso =
      "Sin terminal no se muestra el enlace de entrada: si nadie entra en 5 minutos, Velmorante se cerrará.";
  const std::string fin =
      "Velmorante se ha cerrado porque nadie ha entrado en 5 minutos (el enlace de entrada solo se muestra en una "
      "terminal).";
  EXPECT_EQ(count(log, aviso), 1) << log;
  EXPECT_EQ(count(log, fin), 1) << log;
  EXPECT_LT(log.find(aviso), log.find(fin)) << log;
  EXPECT_EQ(log.find("entrar?c="), std::string::npos) << log;
}

TEST(Arranque, BrowserThatCannotOpenShowsTheLinkAgain) {
  Home h;
  FakeOpener opener("exit 3\n");  // what xdg-open does when it finds no browser
  auto env = h.env();
  env.push_back(opener.path_env());
  Running p({kProgram, "--navegador"}, env, true);
  ASSERT_TRUE(p.wait_output("No se ha podido abrir el navegador", 60)) << p.output();
  std::string out = p.output();
  auto fail_at = out.find("No se ha podido abrir el navegador");
  Entry again = entry_in(out, fail_at);
  ASSERT_GT(again.port, 0) << out;
  EXPECT_EQ(again.link, entry_in(out).link);
  EXPECT_EQ(count(out, "/entrar?c="), 2) << out;
  // The link shown again still lets the user in.
  EXPECT_EQ(get(again.port, "/entrar?c=" + again.code).status, 303);
}

// No screen: neither the window nor a browser opens. On a terminal the link
// printed there is the way in, so the program waits for it as in server-only
// mode; without one nobody can come in, and its end never claims that a page
// was open.
TEST(Arranque, WithoutAnyBrowserTheTerminalLinkIsAwaitedAndNoClosedPageIsClaimed) {
  {
    Home h;
    FakeOpener opener("exit 3\n");
    auto env = h.env();
    env.push_back(opener.path_env());
    env.push_back("KORRELHAVEN_INACTIVIDAD=1");
    Running p({kProgram, "--navegador"}, env, true);
    ASSERT_TRUE(p.wait_output("No se ha podido abrir el navegador", 60)) << p.output();
    EXPECT_EQ(p.wait_exit(3), -1) << "ended before anyone used the link:\n" << p.output();
    Entry e = entry_in(p.output());
    ASSERT_EQ(get(e.port, "/entrar?c=" + e.code).status, 303);
    const int st = p.wait_exit(60);
    ASSERT_NE(st, -1) << "the watchdog never ended it";
    EXPECT_TRUE(p.wait_output("Velmorante se ha cerrado porque la página lleva 5 minutos cerrada.", 5)) << p.output();
  }
  {
    Home h;
    FakeOpener opener("exit 3\n");
    auto env = h.env();
    env.push_back(opener.path_env());
    env.push_back("KORRELHAVEN_INACTIVIDAD=1");
    Running p({kProgram, "--navegador"}, env, false);
    const int st = p.wait_exit(60);
    ASSERT_NE(st, -1) << "still running with nobody able to come in:\n" << slurp(h.log());
    const std::string log = slurp(h.log());
    EXPECT_EQ(count(log, "Velmorante se ha cerrado porque nadie ha entrado en 5 minutos (el enlace de entrada solo se "
                        "muestra en una terminal)."),
              1)
        << log;
    EXPECT_EQ(log.find("página lleva"), std::string::npos) << log;
  }
}

TEST(Arranque, BrowserGetsAPrivatePageNeverTheCodeOnACommandLine) {
  Home h;
  {
    FakeOpener opener(kLongLivedBrowser);
    auto env = h.env();
    env.push_back(opener.path_env());
    Running p({kProgram, "--navegador"}, env, true);
    ASSERT_TRUE(p.wait_output("/entrar?c=", 60)) << p.output();
    ASSERT_TRUE(wait_for([&] { return opener.started(); }, 60)) << p.output();
    Entry e = entry_in(p.output());
    ASSERT_GT(e.port, 0);

    std::string page = opener.args();
    ASSERT_FALSE(page.empty());
    page.pop_back();  // the line feed
    EXPECT_EQ(fs::path(page).parent_path(), fs::path(h.data()));
    EXPECT_EQ(page.find(e.code), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string html = slurp(page);
    EXPECT_NE(html.find(e.link), std::string::npos) << html;
    EXPECT_NE(html.find("http-equiv=\"refresh\""), std::string::npos) << html;

    // Nobody can read the code in the process table, the browser included.
    EXPECT_EQ(command_lines_with(e.code), std::vector<std::string>{});

    // Once the browser came in, the page goes.
    EXPECT_EQ(get(e.port, "/entrar?c=" + e.code).status, 303);
    EXPECT_TRUE(wait_for([&] { return !fs::exists(page); }, 10)) << page;
    EXPECT_EQ(p.output().find("No se ha podido abrir el navegador"), std::string::npos) << p.output();
  }
  // Never used: it goes when the program ends.
  {
    FakeOpener opener(kLongLivedBrowser);
    auto env = h.env();
    env.push_back(opener.path_env());
    Running p({kProgram, "--navegador"}, env, true);
    ASSERT_TRUE(wait_for([&] { return opener.started(); }, 60)) << p.output();
    ASSERT_EQ(entry_pages(h).size(), 1u);
    ::kill(p.pid(), SIGTERM);
    int st = p.wait_exit(30);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(entry_pages(h), std::vector<std::string>{});
  }
}
