#pragma once
// What every tool runner stands on: the wedding it works against, the user's
// chosen files turned into media files matched to that wedding's clips, the
// protected sources, the output folders and the per-file progress.
//
// A runner takes one snapshot of the last synchronised wedding when it starts
// (`boda_actual`) and uses it for the selection, the output folders and the
// variant timeline: a synchronisation that finishes while the runner works
// would otherwise give it clips of one wedding and folders of another.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/mejoras/progreso.h"
#include "core/pytext.h"
#include "sync/engine/clip_record.h"

namespace korrelhaven {

using json = core::json;

// The last synchronised wedding, copied out of LAST in one locked read.
struct Boda {
  bool hay = false;                                // false before the first synchronisation
  std::shared_ptr<const engine::SyncResult> job;  // the finished job's result (a copy)
  std::string fps;                                 // frame-rate choice of that synchronisation
  std::string name;                                // safe wedding name
  std::string xml;                                 // main xmeml timeline
  std::string dir;                                 // its folder
  std::shared_ptr<void> origen;                    // LAST.job itself: whether LAST still holds this wedding
};
// Takes LAST under LOCK (briefly) and the job's result outside it.
Boda boda_actual();

// One chosen file: its absolute normalised path and, when it is a clip of the
// wedding, a copy of that clip's record.
struct Elegido {
  std::string path;
  std::optional<engine::ClipRecord> clip;
};
using Seleccion = std::vector<Elegido>;

// The page's items ({"path", optional "id"}) as existing media files, each
// once, in the items' order. Throws http::ValueError "Añade al menos un
// archivo." when nothing usable is left.
Seleccion _preparar(const json& items, const Boda& boda);
Seleccion _preparar(const json& items);  // against a fresh snapshot

// The selected paths plus every clip path (and source recording of a
// corrected copy) of the wedding: no output may take one of these names.
std::set<std::string> _originales(const Seleccion& sel, const Boda& boda);
std::set<std::string> _originales(const Seleccion& sel);

// The folder "Velmorante - <sufijo>" inside the results folder for the file's
// own folder (the results folder is created, the subfolder is not).
std::string _carpeta_salida(const std::string& path, const std::string& sufijo);

// Whether `ruta`, in any written form of the same normalised path, is a file
// this process produced. The disk is not consulted.
bool _es_salida(const std::string& ruta);

// Called in a handler while a job over several files works on `path`: a
// cancellation goes on as it is; any other failure leaves as FalloEnArchivo
// with the file's name and `hecho`, the result of the files done before.
[[noreturn]] void fallo_en_archivo(const std::string& path, json hecho);

// The progress function handed to the tool for file k of n: the overall
// fraction (k + f) / n and "<file name> · <message>".
mejoras::Progreso progreso_de_archivo(std::size_t k, std::size_t n, const std::string& path);

}  // namespace korrelhaven
