#include "app/medios.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/a_tiempo.h"
#include "app/http/handler.h"
#include "core/paths.h"
#include "media/av_input.h"
#include "media/media_files.h"
#include "media/media_info.h"
#include "media/rates.h"
#include "media/tools.h"
#include "platform/programs.h"
#include "platform/window.h"

namespace korrelhaven {

namespace {

const char* kClipsPrompt =
    "Elige los clips de una cámara o grabadora (puedes seleccionar varios con Ctrl o Mayús)";

std::string strip_chars(std::string s, const std::string& chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// How long one read of a file being listed may make no progress before the
// file is listed as unreadable. A local file or a working share answers in
// milliseconds and a sleeping disk wakes within a few seconds; the page waits
// for the listing, so a share that stopped answering must not hold it for the
// minutes a synchronisation would wait.
constexpr double LISTADO_SIN_AVANCE_S = 10.0;

// The type of a file being listed, none when its disk does not answer. A
// folder where one file did not answer is not asked again in the same
// listing: a share that stopped answering would cost the wait once per file.
std::optional<mode_t> tipo_listado(const std::string& p, std::set<std::string>& sin_respuesta) {
  const std::string carpeta = core::dirname(p);
  if (sin_respuesta.count(carpeta)) return std::nullopt;
  auto t = tipo_a_tiempo(p, LISTADO_SIN_AVANCE_S);
  if (!t) sin_respuesta.insert(carpeta);
  return t;
}

}  // namespace

std::vector<std::string> filtros_dialogo(const std::string& kind) {
  if (kind == "ref")
    return {"Vídeo, imágenes y audio (*.mp4;*.mov;*.m4v;*.mxf;*.mkv;*.avi;*.mts;*.webm;*.jpg;*.jpeg;*.png;*.tif;*.tiff;*.webp;*.heic)",
            "Todos los archivos (*.*)"};
  return {"Vídeo y audio (*.mp4;*.mov;*.mts;*.m2ts;*.mxf;*.avi;*.mkv;*.m4v;*.3gp;*.mpg;*.mpeg;*.ts;*.vob;*.webm;*.wmv;*.flv;*.dv;*.lrv;*.wav;*.mp3;*.m4a;*.aif;*.aiff;*.aac;*.flac;*.bwf;*.caf;*.ogg;*.opus;*.wma;*.ac3;*.mp2;*.mka;*.rf64;*.w64)",
          "Todos los archivos (*.*)"};
}

std::optional<std::vector<std::string>> _wv_dialog(const std::string& kind, bool multiple) {
  if (!platform::WebWindow::open()) return std::nullopt;
  platform::DialogRequest r;
  r.folder = kind == "folder";
  r.multiple = multiple;
  if (!r.folder) r.filters = filtros_dialogo(kind);
  return platform::WebWindow::dialog(r);
}

// Without a window and without a chooser program or a display nothing can
// open: the user is told so, and that paths can be pasted, instead of a
// button that seems to do nothing.
namespace {
void hay_selector() {
  if (!platform::zenity_can_open())
    throw http::ValueError(
        "No se puede abrir aquí el selector de archivos (no hay pantalla o falta zenity). "
        "Escribe o pega las rutas en su lugar.");
}
}  // namespace

std::vector<std::string> choose_files(const std::string& kind) {
  if (auto r = _wv_dialog(kind, true)) return *r;
  hay_selector();
  return platform::zenity_choose_files(kClipsPrompt);
}

std::optional<std::string> choose_folder(const std::string& titulo) {
  if (auto r = _wv_dialog("folder")) {
    if (r->empty()) return std::nullopt;
    std::string p = (*r)[0];
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
  }
  hay_selector();
  std::string t;
  for (char c : titulo)
    if (c != '"') t += c;
  return platform::zenity_choose_folder(t);
}

bool reveal(const std::string& path) { return platform::reveal_in_file_manager(path); }

std::string no_se_abre_carpeta(const std::string& path) {
  return "No se ha podido abrir la carpeta. Ábrela tú en el gestor de archivos: " + core::dirname(path);
}

std::string no_se_abre_pagina(const std::string& url) {
  return "No se ha podido abrir el navegador. Abre tú esta dirección en él: " + url;
}

json describe_files(const std::vector<std::string>& paths, const json& label) {
  auto ffprobe = media::find_tool("ffprobe");
  auto ffmpeg = media::find_tool("ffmpeg");
  if (!media::tools_ok(ffmpeg, ffprobe))
    throw http::ValueError("Falta ffmpeg. Abre «Instalar requisitos» y vuelve a intentarlo.");
  json files = json::array();
  json skipped = json::array();
  json folders = json::array();
  json missing = json::array();
  const media::AvStallScope corto(LISTADO_SIN_AVANCE_S);
  std::set<std::string> sin_respuesta;
  for (const auto& raw : paths) {
    std::string p = strip_chars(raw, " \t\r\n\f\v");
    p = strip_chars(p, "\"");
    p = strip_chars(p, "'");
    p = core::abspath(core::expanduser(p));
    std::string name = core::basename(p);
    const std::optional<mode_t> tipo = tipo_listado(p, sin_respuesta);
    if (tipo != S_IFREG || !media::_is_media(name)) {
      // A folder is no damaged file: the page tells it apart and names the
      // way to add a folder.
      if (tipo == S_IFDIR) folders.push_back(name);
      // A mistyped path is named whole: its file name alone hides the slip.
      else if (tipo == mode_t{0}) missing.push_back(p);
      skipped.push_back(name);
      continue;
    }
    auto info = media::probe(ffprobe, p);
    if (!info || info->duration <= 0) {
      skipped.push_back(name);
      continue;
    }
    // The rate as the sync result writes it too: "23,976 fps".
    std::string fps = info->video ? media::fps_label(info->video->fps) : "";
    std::replace(fps.begin(), fps.end(), '.', ',');
    std::string kind = info->video ? "Vídeo " + std::to_string(info->video->height) + "p " + fps + " fps" : "Audio";
    if (!info->audio) kind += " · sin sonido";
    json e = json::object();
    e["path"] = p;
    e["name"] = name;
    e["seconds"] = info->duration;
    e["kind"] = kind;
    e["video"] = info->video.has_value();
    e["audio"] = info->audio.has_value();
    files.push_back(std::move(e));
  }
  json out = json::object();
  out["files"] = std::move(files);
  out["skipped"] = std::move(skipped);
  out["carpetas"] = std::move(folders);
  out["no_existen"] = std::move(missing);
  out["label"] = label;
  return out;
}

json add_from_folder(const std::string& folder) {
  // The wedding folder chosen whole divides as a synchronisation of the
  // folder would: one device per subfolder holding media, then the loose
  // files. A folder that divides into one group is one device, named after
  // the folder chosen.
  media::SourcesList fuentes;
  try {
    fuentes = media::list_sources(folder);
  } catch (const std::filesystem::filesystem_error&) {
  }
  if (fuentes.empty()) throw http::ValueError("En esa carpeta no hay vídeos ni audios que pueda leer.");
  const json nombre = core::basename(folder);
  if (fuentes.size() == 1) fuentes[0].device = std::nullopt;
  json files = json::array(), skipped = json::array(), grupos = json::array();
  for (const auto& g : fuentes) {
    // Loose files get no name of their own: the synchronisation tells their
    // cameras and recorders apart by kind.
    const json etiqueta = fuentes.size() == 1 ? nombre : g.device ? json(*g.device) : json(nullptr);
    json d = describe_files(g.paths, etiqueta);
    for (const auto& f : d["files"]) files.push_back(f);
    for (const auto& f : d["skipped"]) skipped.push_back(f);
    d["sueltos"] = fuentes.size() > 1 && !g.device;
    d.erase("carpetas");
    grupos.push_back(std::move(d));
  }
  json out = json::object();
  out["files"] = std::move(files);
  out["skipped"] = std::move(skipped);
  out["carpetas"] = json::array();
  out["label"] = nombre;
  out["grupos"] = std::move(grupos);
  return out;
}

}  // namespace korrelhaven
