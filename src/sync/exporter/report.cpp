#include "sync/exporter/report.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/paths.h"
#include "core/pytext.h"

namespace exporter {

namespace {

// A field is quoted only when it holds the separator, a quote or a line break.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(";\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// The report is ";"-separated, the convention of spreadsheets set to Spanish,
// which also read "," as the decimal mark: "5.238" would come in as 5238 and
// "125.50" as text there. Same digits, decimal comma.
std::string decimal(double x, int decimals) { return core::fixed_es(x, decimals); }

void add_row(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ';';
    out += csv_field(fields[i]);
  }
  out += "\r\n";
}

}  // namespace

std::string report_text(const SyncResultView& job) {
  if (!job.conf) throw std::invalid_argument("the job carries no confidence scores");
  const auto& conf = *job.conf;

  struct Row {
    const ExportClip* clip;
    double pos;
  };
  std::vector<Row> rows;
  rows.reserve(job.clips.size());
  for (const auto& c : job.clips) {
    auto p = job.positions.find(c.id);
    if (p == job.positions.end()) {
      throw std::invalid_argument("clip " + std::to_string(c.id) + " has no position");
    }
    if (!std::isfinite(p->second)) {
      throw std::invalid_argument("clip " + std::to_string(c.id) + " has no usable position");
    }
    rows.push_back({&c, p->second});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.pos < b.pos; });

  std::string out = "\xEF\xBB\xBF";
  add_row(out, {"Archivo", "Dispositivo", "Inicio (s)", "Duración (s)", "Sincronizado",
                "Confianza"});
  for (const auto& r : rows) {
    const ExportClip& c = *r.clip;
    std::string status;
    if (!job.synced.count(c.id)) {
      status = "NO";
    } else if (job.approx.count(c.id)) {
      status = "por hora de cámara";
    } else {
      status = "sí";
    }
    auto k = conf.find(c.id);
    double score = k == conf.end() ? 0.0 : k->second;
    add_row(out, {c.rel, c.group, decimal(r.pos, 3), decimal(c.duration, 2), status,
                  core::fixed(score, 0)});
  }
  return out;
}

void write_report(const SyncResultView& job, const std::string& out_path) {
  core::write_file_atomic(out_path, report_text(job));
}

}  // namespace exporter
