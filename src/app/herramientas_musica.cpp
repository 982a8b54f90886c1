#include "app/herramientas_musica.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "app/ajustes.h"
#include "app/herramientas.h"
#include "app/records.h"
#include "app/resultados.h"
#include "app/runner.h"
#include "audio/audio_tools/sugerir.h"
#include "audio/mejoras/biblioteca.h"
#include "audio/mejoras/musica_boda.h"
#include "audio/tempo/leer_mono.h"
#include "audio/tempo/marcar_cancion.h"
#include "core/paths.h"
#include "core/work_dirs.h"

namespace korrelhaven {

json run_tempo(const core::CancelToken& cancel, const std::vector<std::string>& paths, const std::string& cada,
               const std::string& fps) {
  json canciones = json::array();
  const std::size_t n = paths.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& p = paths[k];
    // Each song's own results folder, with no tool subfolder: the timelines
    // and the click track belong beside the song.
    const std::string carpeta = dir_resultados(core::dirname(core::abspath(p)));
    tempo::TempoReport rep;
    try {
      rep = tempo::marcar_cancion(p, carpeta, cada, fps, true, progreso_de_archivo(k, n, p), &cancel);
    } catch (const std::invalid_argument& e) {
      // A song without a clear beat (a silent one too) is a finding about
      // that song, not a failure: it is listed without markers, and the
      // songs after it are still marked.
      if (std::string_view(e.what()) != tempo::SIN_RITMO)
        fallo_en_archivo(p, canciones.empty() ? json() : json{{"canciones", canciones}});
      rep = tempo::TempoReport{};
      rep.origen = p;
      rep.nombre = core::basename(p);
      rep.avisos.push_back("No he encontrado un ritmo claro en esta canción: no tiene marcadores.");
    } catch (...) {
      fallo_en_archivo(p, canciones.empty() ? json() : json{{"canciones", canciones}});
    }
    canciones.push_back(rep.to_json());
    std::vector<std::string> hechos;
    if (!rep.xml.empty()) hechos.push_back(rep.xml);
    if (!rep.fcpxml.empty()) hechos.push_back(rep.fcpxml);
    if (rep.claqueta && !rep.claqueta->empty()) hechos.push_back(*rep.claqueta);
    registrar_salidas(hechos);
  }
  json r = json::object();
  r["canciones"] = std::move(canciones);
  return r;
}

namespace {

constexpr std::size_t MAX_SUGERENCIAS = 6;
constexpr std::size_t MAX_MALOS = 20;

// The job's work folder, removed on every way out.
class Temporal {
 public:
  Temporal() : dir_(core::make_work_dir("korrelhaven_mus_")) {}
  ~Temporal() { core::remove_tree(dir_); }
  Temporal(const Temporal&) = delete;
  Temporal& operator=(const Temporal&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// One loose file as a wedding of one clip that starts at second 0.
mejoras::TrabajoMusica trabajo_suelto(const std::string& path) {
  mejoras::TrabajoMusica t;
  t.clips.push_back({0, path, core::basename(path), true});
  t.positions = {{0, 0.0}};
  return t;
}

json fila_biblioteca(const audio_tools::LibrarySong& s) {
  const json& a = s.analisis;
  return json{{"nombre", s.nombre},
              {"bpm", a.at("bpm")},
              {"tonalidad", a.at("tonalidad").at("nombre")},
              {"camelot", a.at("tonalidad").at("camelot")},
              {"caracter", a.at("caracter")}};
}

// The first MAX_MALOS names of files that could not be read.
json malos(const std::vector<std::string>& ilegibles) {
  json m = json::array();
  for (std::size_t i = 0; i < ilegibles.size() && i < MAX_MALOS; ++i) m.push_back(ilegibles[i]);
  return m;
}

// The same names in a sentence: "a.mp3, b.m4a" (and "…" past MAX_MALOS).
std::string nombres(const std::vector<std::string>& ilegibles) {
  std::string t;
  for (std::size_t i = 0; i < ilegibles.size() && i < MAX_MALOS; ++i) t += (i ? ", " : "") + ilegibles[i];
  return ilegibles.size() > MAX_MALOS ? t + "…" : t;
}

}  // namespace

double RepartoMusica::fuente(std::size_t k, double f) const {
  return peso() * (static_cast<double>(k) + f) / static_cast<double>(std::max<std::size_t>(1, fuentes));
}

json run_musica(const core::CancelToken& cancel, const std::string& carpeta, const json& items, bool usar_boda) {
  Temporal tmp;

  // The wedding as LAST holds it now; its sections are stored back only
  // while LAST still holds that same wedding.
  Boda boda;
  if (usar_boda) boda = boda_actual();

  std::vector<std::string> sueltos;
  if (items.is_array() && !items.empty())
    for (const auto& e : _preparar(items)) sueltos.push_back(e.path);

  const RepartoMusica reparto{(boda.hay ? 1u : 0u) + sueltos.size(), !carpeta.empty()};

  std::vector<json> secciones;
  std::size_t k = 0;
  if (boda.hay) {
    std::vector<json> s = mejoras::musica_de_la_boda(
        mejoras::trabajo_musica(*boda.job), tmp.dir(),
        [reparto](double f, const std::string& m) { _tool_progress(reparto.fuente(0, f), m); }, &cancel);
    for (auto& x : s) x["en"] = "boda";
    {
      std::lock_guard<std::mutex> g(LOCK);
      if (!LAST.empty() && LAST.job == boda.origen) LAST.musica = json(s);
    }
    secciones.insert(secciones.end(), s.begin(), s.end());
    k = 1;
  }
  std::vector<std::string> ilegibles;
  for (const auto& p : sueltos) {
    std::vector<json> s = mejoras::musica_de_la_boda(
        trabajo_suelto(p), tmp.dir(),
        [reparto, k](double f, const std::string& m) { _tool_progress(reparto.fuente(k, f), m); }, &cancel,
        mejoras::MIN_MUSICA_S, &ilegibles);
    for (auto& x : s) x["en"] = "archivo";
    secciones.insert(secciones.end(), s.begin(), s.end());
    ++k;
  }

  mejoras::Biblioteca lib;
  if (!carpeta.empty())
    lib = mejoras::analizar_biblioteca(
        carpeta, tmp.dir(), [reparto](double f, const std::string& m) { _tool_progress(reparto.de_biblioteca(f), m); },
        &cancel, "", [] { return _dir_datos(); });

  // Nothing read at all is no answer: the user would take it for files
  // without music.
  if (!boda.hay && !sueltos.empty() && ilegibles.size() == sueltos.size() && lib.canciones.empty())
    throw std::runtime_error((ilegibles.size() == 1 ? "No se ha podido leer el archivo: "
                                                    : "No se ha podido leer ninguno de los archivos: ") +
                             nombres(ilegibles) + ".");

  json tramos = json::array();
  for (auto& s : secciones) {
    s["sugerencias"] = lib.canciones.empty() ? json::array() : audio_tools::sugerir(s, lib.canciones, MAX_SUGERENCIAS);
    json t = s;
    t.erase("golpes_tl");
    tramos.push_back(std::move(t));
  }

  json lista = json::array();
  if (secciones.empty() && !lib.canciones.empty()) {
    std::vector<json> filas;
    for (const auto& c : lib.canciones) filas.push_back(fila_biblioteca(c));
    std::stable_sort(filas.begin(), filas.end(),
                     [](const json& a, const json& b) { return a["bpm"].get<double>() < b["bpm"].get<double>(); });
    for (auto& f : filas) lista.push_back(std::move(f));
  }

  json r = json::object();
  r["tramos"] = std::move(tramos);
  r["boda"] = boda.hay;
  r["lista"] = std::move(lista);
  r["malos"] = malos(ilegibles);
  r["biblioteca"] = json{{"carpeta", carpeta}, {"canciones", lib.canciones.size()}, {"malos", malos(lib.ilegibles)}};
  return r;
}

exporter::Markers marcadores_musica() {
  json secciones;
  {
    std::lock_guard<std::mutex> g(LOCK);
    if (!LAST.empty() && LAST.musica) secciones = *LAST.musica;
  }
  exporter::Markers m;
  if (!secciones.is_array()) return m;
  for (const auto& s : secciones) {
    const json& ton = s.at("tonalidad");
    m.push_back(
        {s.at("ini").get<double>(),
         "Música · " + core::fixed(s.at("bpm").get<double>(), 0) + " BPM · " + ton.at("nombre").get<std::string>(),
         "Camelot " + ton.at("camelot").get<std::string>() + " · " + s.at("caracter").get<std::string>()});
    auto g = s.find("golpes_tl");
    if (g == s.end() || !g->is_array()) continue;
    int compas = 1;
    for (std::size_t i = 0; i < g->size(); i += 4)
      m.push_back({(*g)[i].get<double>(), "Compás " + std::to_string(compas++), ""});
  }
  return m;
}

}  // namespace korrelhaven
