/*
 * Turns one battery case into a JSON record by running the engine on it and measuring the outcome.
 * run_case resolves the sources, hashes them, runs the job, passes its result to _calificar, then
 * exports, has the exports checked and hashes the sources again. The record r is shared by both
 * functions: "fallos" gathers missed expectations, "graves" the serious problems and "detalle" one
 * entry for each file of the case. The first hashes must be taken before the job starts, since
 * they are what the last ones are compared with.
 */
#include "diagnostics/caso.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "core/numeric.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "diagnostics/comprobar_linea.h"
#include "diagnostics/medios_prueba.h"
#include "diagnostics/texto.h"
#include "sync/engine/export_view.h"
#include "sync/engine/syncjob.h"
#include "sync/exporter/fcpxml.h"
#include "sync/exporter/report.h"
#include "sync/exporter/xmeml.h"

namespace pruebas {

namespace {

using core::json;

// `f` must hold exactly one conversion, for a double. Text beyond 127 characters is cut, not
// overrun.
std::string fmt(const char* f, double v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// A null start counts as not zero; a record with no "start" key at all throws.
bool start_is_zero(const json& e) {
  const json& s = e.at("start");
  return s.is_number() && s.get<double>() == 0.0;
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

media::SourcesList _grupos(const std::string& base, const core::json& caso) {
  const std::string d = core::join(base, caso.at("nombre").get<std::string>());
  media::SourcesList groups;
  for (auto it = caso.at("grupos").begin(); it != caso.at("grupos").end(); ++it) {
    media::SourceGroup g;
    g.device = it.key();
    for (const auto& f : it.value()) g.paths.push_back(core::join(d, f.get<std::string>()));
    groups.push_back(std::move(g));
  }
  return groups;
}

void _calificar(const json& caso, const engine::SyncResult& job, json& r) {
  // Clip by file name; a corrected recorder stays findable under its own name.
  std::map<std::string, const engine::ClipRecord*> by_rel;
  // The map points into job.clips, so the job must outlive it. When two clips share a file name,
  // the later one takes the entry.
  for (const auto& c : job.clips) {
    std::string key = core::basename(c.orig_path && !c.orig_path->empty() ? *c.orig_path : c.path);
    by_rel[key] = &c;
    if (c.corrected) by_rel[c.orig_name ? *c.orig_name : c.name] = &c;
  }
  auto clip_of = [&](const json& e) -> const engine::ClipRecord* {
    auto it = by_rel.find(e.at("file").get<std::string>());
    return it == by_rel.end() ? nullptr : it->second;
  };
  // `at` throws for a clip without a position, so this is called only on clips counted as placed
  // and on the reference.
  auto pos = [&](const engine::ClipRecord* c) { return job.positions.at(c->id); };

  // Positions are relative to the job's own origin, so errors are measured from a reference clip.
  // The first choice is a file due to sync whose true start is 0, which lets ref_start stay 0.
  const engine::ClipRecord* ref = nullptr;
  double ref_start = 0.0;
  const json& archivos = caso.at("archivos");
  for (const auto& e : archivos) {
    if (start_is_zero(e) && e.at("expect") == "sync" && clip_of(e)) {
      ref = clip_of(e);
      break;
    }
  }
  // Without such a file, the first synced clip with a known start serves, and ref_start carries
  // its true place.
  if (!ref) {
    for (const auto& e : archivos) {
      const engine::ClipRecord* c = clip_of(e);
      // An entry without a true start cannot anchor the others' errors.
      if (e.at("expect") == "sync" && c && job.synced.count(c->id) && e.at("start").is_number()) {
        ref = c;
        ref_start = e.at("start").get<double>();
        break;
      }
    }
  }

  std::vector<double> errs;
  for (const auto& e : archivos) {
    const std::string file = e.at("file").get<std::string>();
    const std::string exp = e.at("expect").get<std::string>();
    const json& start = e.at("start");
    const engine::ClipRecord* c = clip_of(e);
    // The order of the tests decides: a clip listed in both approx and synced is reported as
    // "hora", placed by approximation.
    std::string estado;
    if (!c)
      estado = "ilegible";
    else if (job.approx.count(c->id))
      estado = "hora";
    else if (job.synced.count(c->id))
      estado = "sync";
    else
      estado = "nosync";
    const bool placed = estado == "sync" || estado == "hora";
    std::optional<double> err;
    // The placed distance from the reference minus the true distance. With a reference at true
    // second 12 placed at 0, a clip truly at 40 and placed at 28.03 gives 28.03 - 28 = 0.03 s,
    // that is 30 ms late; a negative value means early.
    if (c && placed && start.is_number() && ref)
      err = (pos(c) - pos(ref)) - (start.get<double>() - ref_start);
    // A null start marks a file that does not belong to the event, so any placement of it is
    // grave, whatever was expected.
    if (placed && start.is_null())
      r["graves"].push_back(file + " se ha colocado, pero no tiene nada en común con la boda");
    json det = json::object();
    det["archivo"] = file;
    det["esperado"] = exp;
    det["resultado"] = estado;
    det["error_ms"] = err ? json(core::round_to(*err * 1000.0, 1)) : json(nullptr);
    det["nota"] = e.contains("nota") && e["nota"].is_string() ? e["nota"] : json("");
    r["detalle"].push_back(det);

    // Tested before the expectation, so a clip more than half a second off is grave even where
    // "nosync" would have been accepted. Its error stays out of the worst and mean figures.
    if (err && std::fabs(*err) > TOL_WRONG) {
      r["graves"].push_back(file + " COLOCADO MAL: se va " + core::fixed_es(*err, 2) + " s");
    } else if (exp == "sync_o_nosync") {
      // This expectation adds no failure here; a sync within 40 ms merely joins the figures.
      if (estado == "sync" && err && std::fabs(*err) <= TOL_SYNC) errs.push_back(std::fabs(*err));
    } else if (exp == "sync") {
      // A case may set its own tolerance in milliseconds. A missing, non-numeric or zero "tol_ms"
      // keeps the default 40.
      double tol_ms = TOL_SYNC * 1000.0;
      if (e.contains("tol_ms") && e["tol_ms"].is_number() && e["tol_ms"].get<double>() != 0.0)
        tol_ms = e["tol_ms"].get<double>();
      const double tol = tol_ms / 1000.0;
      if (estado != "sync") {
        r["fallos"].push_back(file + " debería sincronizar y ha quedado " + estado);
      } else if (!err) {
        // Placed by sound but nothing to measure it against (no true start
        // in the case, or no reference): the placement grave above or the
        // missing reference already tells; no error can join the figures.
      } else if (std::fabs(*err) > tol) {
        r["fallos"].push_back(file + " sincroniza pero con " + fmt("%.0f", *err * 1000.0) + " ms de error");
      } else {
        errs.push_back(std::fabs(*err));
      }
    } else if (exp == "ilegible" && estado != "ilegible" && estado != "nosync") {
      r["fallos"].push_back(file + " es ilegible pero aparece como " + estado);
    }
  }

  // Null rather than 0 tells "nothing measured" from "perfect", and avoids dividing by zero below.
  if (errs.empty()) {
    r["peor_error_ms"] = nullptr;
    r["media_error_ms"] = nullptr;
  } else {
    double worst = 0.0, sum = 0.0;
    // Errors of 10, 20 and 30 ms give a worst of 30 and a mean of 20.
    for (double x : errs) {
      worst = std::max(worst, x * 1000.0);
      sum += x * 1000.0;
    }
    r["peor_error_ms"] = core::round_to(worst, 1);
    r["media_error_ms"] = core::round_to(sum / static_cast<double>(errs.size()), 1);
  }

  // `contains` must come first, because reading a missing key of a const json is undefined. A
  // drift of 0 means there is nothing to correct, so the check is skipped.
  if (caso.contains("deriva_ppm") && caso["deriva_ppm"].is_number() &&
      caso["deriva_ppm"].get<double>() != 0.0) {
    const double real = caso["deriva_ppm"].get<double>();
    json di = json::array();
    for (const auto& d : job.drift_info) di.push_back(d);
    std::vector<json> hecho;
    for (const auto& d : di)
      if (d.is_object() && d.value("corrected", false) == true) hecho.push_back(d);
    if (hecho.empty()) {
      r["fallos"].push_back("no ha corregido la deriva de " + fmt("%.0f", real) +
                            " ppm (medida: " + _texto(di) + ")");
    } else {
      // Only the first corrected report is judged. Against a real 400 ppm, a measured 372 passes
      // (28 off) and 365 fails (35 off).
      const double m = hecho[0].at("ppm").get<double>();
      r["deriva_medida_ppm"] = core::round_to(m, 1);
      if (std::fabs(m - real) > 30.0)
        r["fallos"].push_back("deriva medida " + fmt("%.0f", m) + " ppm (real " + fmt("%.0f", real) + ")");
      std::error_code ec;
      // The corrected copy must still be on disk at this point; a lookup that errors counts as
      // missing.
      const json& f = hecho[0].contains("file") ? hecho[0]["file"] : json(nullptr);
      if (!f.is_string() || !std::filesystem::exists(f.get<std::string>(), ec))
        r["fallos"].push_back("falta la copia corregida");
    }
  }
}

json run_case(const std::string& base, const json& caso, const std::string& out_dir) {
  const std::string nombre = caso.at("nombre").get<std::string>();
  media::SourcesList groups = _grupos(base, caso);
  std::vector<std::string> paths;
  for (const auto& g : groups)
    for (const auto& p : g.paths) paths.push_back(p);

  // Each existing source is hashed once, even if listed in several groups. A path that does not
  // exist now gets no hash, so it cannot be reported as modified later.
  std::vector<std::pair<std::string, std::string>> antes;
  {
    std::map<std::string, bool> seen;
    for (const auto& p : paths) {
      std::error_code ec;
      if (seen.count(p) || !std::filesystem::exists(p, ec)) continue;
      seen[p] = true;
      antes.emplace_back(p, _sha(p));
    }
  }

  json r = json::object();
  r["caso"] = nombre;
  r["descripcion"] = caso.at("descripcion");
  r["fallos"] = json::array();
  r["graves"] = json::array();
  r["detalle"] = json::array();

  // The steady clock keeps the duration right if the system time changes during the run.
  const auto t0 = std::chrono::steady_clock::now();
  engine::SyncJob job(std::nullopt, "auto", std::nullopt, nullptr, groups);
  const std::string drift_dir = core::join(out_dir, nombre + " - audio corregido");
  try {
    job.run(drift_dir);
  } catch (...) {
    // Nothing can be graded or exported without a result, so the record returns early, lacking
    // "segundos", "avisos_app" and "positions".
    r["graves"].push_back("ERROR al sincronizar:\n" + _traza());
    return r;
  }
  r["segundos"] = core::round_to(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1);

  const engine::SyncResult res = job.result();
  _calificar(caso, res, r);

  // A separate try keeps the grading already done. Exceptions thrown by the two checkers, for
  // example on an XML that does not parse, also end up here as a grave problem, and the steps
  // below still run.
  try {
    const exporter::SyncResultView view = engine::view_of(res);
    const std::string xml = core::join(out_dir, nombre + ".xml");
    exporter::write_premiere_xml(view, xml);
    exporter::write_report(view, core::join(out_dir, nombre + ".csv"));
    for (const auto& p : check_xml(xml, res)) r["fallos"].push_back("XML: " + p);
    const std::string fcp = core::join(out_dir, nombre + ".fcpxml");
    exporter::write_fcpxml(view, fcp);
    for (const auto& p : check_fcpxml(fcp, res)) r["fallos"].push_back("FCPXML: " + p);
  } catch (...) {
    r["graves"].push_back("ERROR al crear el XML:\n" + _traza());
  }

  // A source that has vanished since the first hash counts as modified too.
  for (const auto& [p, h] : antes) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec) || _sha(p) != h)
      r["graves"].push_back("¡ORIGINAL MODIFICADO! " + core::basename(p));
  }
  if (job.tmp && !job.tmp->empty() && is_dir(*job.tmp))
    r["fallos"].push_back("no se han borrado los archivos temporales");

  r["avisos_app"] = json::array();
  for (const auto& w : res.warnings) r["avisos_app"].push_back(w);
  // Keyed by bare file name, so clips with equal names leave one entry, the last. Clips without a
  // position are left out.
  json positions = json::object();
  for (const auto& c : res.clips) {
    auto it = res.positions.find(c.id);
    if (it == res.positions.end()) continue;
    positions[core::basename(c.path)] = core::round_to(it->second, 6);
  }
  r["positions"] = positions;
  return r;
}

}  // namespace pruebas
