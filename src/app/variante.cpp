#include "app/variante.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "app/log.h"
#include "app/records.h"
#include "core/paths.h"
#include "sync/engine/export_view.h"
#include "sync/exporter/fcpxml.h"
#include "sync/exporter/xmeml.h"

namespace korrelhaven {

VariantJob _copia_job(const engine::SyncResult& job, const Cambios& cambios, const Dividir& dividir) {
  if (job.clips.empty()) throw std::invalid_argument("la sincronización no tiene clips");
  VariantJob v;
  v.positions = job.positions;
  v.synced = job.synced;
  v.approx = job.approx;
  v.conf = job.conf;
  v.folder = job.folder;
  v.unsynced_start = job.unsynced_start;
  int siguiente = std::max_element(job.clips.begin(), job.clips.end(), [](const auto& a, const auto& b) {
                    return a.id < b.id;
                  })->id + 1;
  for (const auto& c : job.clips) {
    if (auto d = dividir.find(c.id); d != dividir.end()) {
      for (const auto& e : d->second) {
        engine::ClipRecord n = c;
        n.id = siguiente++;
        n.path = e.path;
        n.name = core::basename(e.path);
        n.group = e.pista;
        // A silent clip starts from an empty record: zero means "not given".
        media::AudioInfo a = c.audio.value_or(media::AudioInfo{0, 0, ""});
        if (e.audio.rate) a.rate = *e.audio.rate;
        if (e.audio.channels) a.channels = *e.audio.channels;
        if (e.audio.codec) a.codec = *e.audio.codec;
        n.audio = a;
        if (auto p = job.positions.find(c.id); p != job.positions.end()) v.positions[n.id] = p->second;
        if (job.synced.count(c.id)) v.synced.insert(n.id);
        if (job.approx.count(c.id)) v.approx.insert(n.id);
        auto cf = job.conf.find(c.id);
        v.conf[n.id] = cf != job.conf.end() ? cf->second : 0.0;
        v.clips.push_back(std::move(n));
      }
      continue;
    }
    engine::ClipRecord n = c;
    if (auto ch = cambios.find(c.id); ch != cambios.end()) {
      n.path = ch->second;
      n.name = core::basename(ch->second);
    }
    v.clips.push_back(std::move(n));
  }
  return v;
}

exporter::SyncResultView vista(const VariantJob& v) {
  engine::SyncResult r;
  r.clips = v.clips;
  r.positions = v.positions;
  r.synced = v.synced;
  r.approx = v.approx;
  r.conf = v.conf;
  r.folder = v.folder;
  r.unsynced_start = v.unsynced_start;
  return engine::view_of(r);
}

std::string base_variante(const std::string& xml, const std::string& sufijo) {
  // Only a dot after the first character of the file name starts an extension.
  std::string nombre = core::basename(xml);
  std::string sin = xml;
  std::size_t inicio = nombre.find_first_not_of('.');
  if (inicio != std::string::npos) {
    std::size_t punto = nombre.rfind('.');
    if (punto != std::string::npos && punto > inicio) sin = xml.substr(0, xml.size() - (nombre.size() - punto));
  }
  return sin + " (" + sufijo + ")";
}

json _exportar_variante(const Boda& boda, const exporter::SyncResultView& job, const std::string& sufijo,
                        const exporter::Markers& marcadores) {
  if (!boda.hay || boda.xml.empty()) throw std::out_of_range("xml");
  std::string base = base_variante(boda.xml, sufijo);
  std::string xml = base + ".xml";
  std::string fcp = base + ".fcpxml";
  std::string seq = boda.name + " (Velmorante, " + sufijo + ")";
  exporter::write_premiere_xml(job, xml, boda.fps, seq, marcadores);
  bool con_fcp = true;
  try {
    exporter::write_fcpxml(job, fcp, boda.fps, seq, marcadores);
  } catch (const std::exception&) {
    std::cerr << "FCPXML (" << sufijo << "): " << describir_excepcion(std::current_exception()) << std::endl;
    con_fcp = false;
  }
  {
    std::lock_guard<std::mutex> g(LOCK);
    STATE.outputs.insert(xml);
    if (con_fcp) STATE.outputs.insert(fcp);
  }
  json r = json::object();
  r["xml"] = xml;
  r["xml_name"] = core::basename(xml);
  r["fcpxml_name"] = con_fcp ? core::basename(fcp) : "";
  r["seq_name"] = seq;
  return r;
}

json _exportar_variante(const exporter::SyncResultView& job, const std::string& sufijo,
                        const exporter::Markers& marcadores) {
  return _exportar_variante(boda_actual(), job, sufijo, marcadores);
}

}  // namespace korrelhaven
