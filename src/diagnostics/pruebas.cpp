/*
 * Runs the cases of a manifest in order, prints each graded result as it arrives and gathers
 * everything into one JSON report. main goes through fixed stages: arguments, manifest, library
 * check, cases, extra tests, totals, report, exit code. The report object is what the stages
 * share: cases and extras fill it, and the totals are counted back from it. It is written only
 * after the extras, so an exception that leaves main before then means this run writes no report.
 */
#include "diagnostics/pruebas.h"

#include <sys/resource.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "core/numeric.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "diagnostics/caso.h"
#include "diagnostics/extras.h"
#include "diagnostics/texto.h"
#include "media/tools.h"

namespace pruebas {

namespace {

using core::json;

// Flushing after each line shows progress at once even when stdout is a pipe or a file, where it
// would otherwise be held in a buffer.
void line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The format must take exactly one double. snprintf cuts the result at 127 characters instead of
// running past the buffer.
std::string fmt(const char* f, double v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

const char* kLib = "FFmpeg";

// The process's open-file limits, lowered for one run and restored however
// that run ends.
class LimiteArchivos {
 public:
  explicit LimiteArchivos(rlim_t soft) {
    if (getrlimit(RLIMIT_NOFILE, &old_) != 0)
      throw std::system_error(errno, std::generic_category(), "getrlimit");
    struct rlimit nl = old_;
    // A soft limit above the hard one makes setrlimit fail, so the request is capped: 64 stays 64
    // under a hard limit of 4096 and becomes 32 under one of 32. The hard limit is left alone,
    // which lets the destructor raise the soft one again without privileges.
    nl.rlim_cur = old_.rlim_max < soft ? old_.rlim_max : soft;
    if (setrlimit(RLIMIT_NOFILE, &nl) != 0)
      throw std::system_error(errno, std::generic_category(), "setrlimit");
  }
  ~LimiteArchivos() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_ {};
};

}  // namespace

std::string _plataforma() {
  struct utsname u;
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine;
}

int main(const std::vector<std::string>& args) {
  std::size_t at = 0;
  while (at < args.size() && args[at] != "--pruebas") ++at;
  // Two values must follow the flag. For {"--pruebas", "a", "b"}, at is 0 and 2 < 3 passes;
  // without "b", 2 >= 2 throws. When the flag is absent, at equals the size and this throws too.
  if (at + 2 >= args.size())
    throw std::invalid_argument("uso: --pruebas <carpeta de casos> <carpeta de resultados> [--larga]");
  const std::string base = args[at + 1];
  const std::string out = args[at + 2];
  bool larga = false;
  for (const auto& a : args)
    if (a == "--larga") larga = true;

  std::filesystem::create_directories(out);
  const json man = json::parse(core::read_file(core::join(base, "manifiesto.json")));
  // A reference into man, as are the cases caso_n hands out, so man has to live until the extra
  // tests are over.
  const json& casos = man.at("casos");
  if (!casos.is_array()) throw std::invalid_argument("manifiesto.json: \"casos\" no es una lista");

  json informe = json::object();
  informe["plataforma"] = _plataforma();
  informe["compilador"] = std::string("C++ ") + __VERSION__;
  informe["ffmpeg"] = media::HAVE_AV();
  informe["compilado"] = media::COMPILADO();
  informe["casos"] = json::array();
  informe["extra"] = json::object();

  line("Velmorante · batería de pruebas · " + _plataforma() + " · " + kLib + " " +
       (media::HAVE_AV() ? "True" : "False"));
  // Tested before the first case: no job has been started yet, so this return needs no wait for
  // threads.
  if (media::COMPILADO() && !media::HAVE_AV()) {
    line(std::string("GRAVE: la app compilada no carga su ") + kLib + ":\n" + media::AV_ERROR());
    return 1;
  }
  // A cancelled job that outlived its test is waited for on every way out,
  // also when an error ends the run.
  struct Espera {
    ~Espera() { _esperar_hilos(); }
  } espera;
  const auto t_all = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t_all).count();
  };

  for (const auto& caso : casos) {
    line("");
    line("== " + caso.at("nombre").get<std::string>() + " (" +
         std::to_string(caso.at("archivos").size()) + " archivos): " +
         caso.at("descripcion").get<std::string>());
    json r = run_case(base, caso, out);
    // Dropped before r is copied into the report, so the positions do not end up in it.
    r.erase("positions");
    informe["casos"].push_back(r);
    for (const auto& x : r["detalle"]) {
      std::string err_col, nota_col;
      // x is const, so [] does not create absent keys: each detail must carry all the fields read
      // here, with null for an error or note it lacks. A null error leaves its column empty; 12.34
      // prints as "+12.3 ms" with two blanks in front.
      if (x["error_ms"].is_number()) err_col = fmt("%+7.1f ms", x["error_ms"].get<double>());
      const std::string nota = x["nota"].is_string() ? x["nota"].get<std::string>() : "";
      if (!nota.empty()) nota_col = "(" + nota + ")";
      line("   " + _ancho(x["archivo"].get<std::string>(), 46) + " esperado " +
           _ancho(x["esperado"].get<std::string>(), 18) + " -> " +
           _ancho(x["resultado"].get<std::string>(), 8) + " " + err_col + " " + nota_col);
    }
    for (const auto& g : r["graves"]) line("   GRAVE: " + _valor(g));
    for (const auto& f : r["fallos"]) line("   FALLO: " + _valor(f));
    const bool bien = r["graves"].empty() && r["fallos"].empty();
    // value() supplies null for an absent key, which _texto prints as None, so a case without a
    // measured error still gets its closing line.
    line(std::string("   -> ") + (bien ? "BIEN" : "CON PROBLEMAS") + " · peor " +
         _texto(r.value("peor_error_ms", json(nullptr))) + " ms · " +
         _texto(r.value("segundos", json(nullptr))) + " s");
  }

  // The extra tests need the first, second and fifth case. A shorter manifest
  // ends the run at the first test whose case is missing, with no report: a
  // battery that could not run whole must not leave one that looks complete.
  auto caso_n = [&](std::size_t n) -> const json& {
    // n counts from 1: caso_n(5) is casos[4] and throws when there are only four cases. Do not
    // pass 0, which would get past this test and wrap around in n - 1.
    if (casos.size() < n) throw std::out_of_range("el manifiesto no tiene el caso " + std::to_string(n));
    return casos[n - 1];
  };

  line("");
  line("== Repetibilidad");
  {
    std::vector<std::string> rep = prueba_repetible(base, caso_n(1), out);
    // A good result is stored as a text and problems as an array; the totals further down
    // recognise a failed extra by that array. The console shows the first problem only, the report
    // holds them all.
    informe["extra"]["repetible"] = rep.empty() ? json("bien") : json(rep);
    line(rep.empty() ? "   BIEN" : "   FALLO: " + rep[0]);
  }

  line("");
  line("== Cancelar a mitad");
  {
    auto [ce, cr] = prueba_cancelar(base, caso_n(2));
    // A job that ended before the cancel arrived counts as a problem, and has to be added before
    // ce is tested for being empty.
    if (cr && *cr == "terminó")
      ce.push_back("la sincronización terminó antes de poder cancelarla (la prueba no ha comprobado nada)");
    const std::string crt = cr ? *cr : "None";
    informe["extra"]["cancelar"] = ce.empty() ? json("bien (" + crt + ")") : json(ce);
    if (ce.empty()) {
      line("   BIEN (" + crt + ")");
    } else {
      std::string j;
      for (std::size_t i = 0; i < ce.size(); ++i) j += (i ? "; " : "") + ce[i];
      line("   FALLO: " + j);
    }
  }

  line("");
  line("== Límite de archivos abiertos");
  {
    json lr;
    {
      // The limit holds for the whole process, and descriptors already open take up part of the
      // 64. The inner block ends right after the run, so the old limit is back before the later
      // tests and the report open files.
      LimiteArchivos lim(64);
      lr = run_case(base, caso_n(5), out);
    }
    json todos = json::array();
    for (const auto& g : lr["graves"]) todos.push_back(g);
    for (const auto& f : lr["fallos"]) todos.push_back(f);
    const bool ok = todos.empty();
    informe["extra"]["limite_archivos"] = ok ? json("bien") : todos;
    if (ok) {
      line("   BIEN con sólo 64 archivos abiertos");
    } else {
      json dos = json::array();
      // Graves were put in before fallos, so they come first in the two entries printed.
      for (std::size_t i = 0; i < todos.size() && i < 2; ++i) dos.push_back(todos[i]);
      line("   FALLO: " + _texto(dos));
    }
  }

  if (larga) {
    line("");
    line("== Grabación larga (90 min)");
    // An exception in the long test becomes text in the report, and the run still goes on to its
    // totals and writes that report.
    try {
      json lg = prueba_larga(out, 90);
      informe["extra"]["larga"] = lg;
      line("   " + _texto(lg));
    } catch (...) {
      const std::string tr = _traza();
      informe["extra"]["larga"] = "ERROR: " + tr;
      line("   ERROR " + tr);
    }
  }

  int64_t graves = 0, fallos = 0;
  // The rerun under the open-file limit is not among these cases; its graves and fallos show up
  // only through the extras.
  for (const auto& r : informe["casos"]) {
    graves += static_cast<int64_t>(r["graves"].size());
    fallos += static_cast<int64_t>(r["fallos"].size());
  }
  json extra_mal = json::array();
  for (auto it = informe["extra"].begin(); it != informe["extra"].end(); ++it)
    if (it.value().is_array() && !it.value().empty()) extra_mal.push_back(it.key());

  const double pico = _peak_mb();
  json resumen = json::object();
  resumen["graves"] = graves;
  resumen["fallos"] = fallos;
  resumen["extra_con_problemas"] = extra_mal;
  resumen["segundos"] = core::round_to(elapsed(), 1);
  resumen["memoria_pico_mb"] = pico < 0 ? -1.0 : core::round_half_even(pico);
  informe["resumen"] = resumen;

  core::DumpOptions opt;
  opt.ensure_ascii = false;
  opt.indent = 1;
  opt.allow_nan = true;
  core::write_file_atomic(core::join(out, "informe_pruebas.json"), core::py_json_dumps(informe, opt));

  // Waiting here, ahead of the same call in Espera, lets leftover jobs finish before the summary.
  // Time and peak memory are measured afresh below, so they can differ from the values already in
  // the report.
  _esperar_hilos();
  line("");
  line("RESUMEN: " + std::to_string(graves) + " graves, " + std::to_string(fallos) +
       " fallos, extras con problemas: " + (extra_mal.empty() ? std::string("ninguno") : _texto(extra_mal)) +
       " · " + fmt("%.0f", elapsed()) + " s · memoria pico " + fmt("%.0f", _peak_mb()) + " MB");
  return graves == 0 && fallos == 0 && extra_mal.empty() ? 0 : 1;
}

}  // namespace pruebas
