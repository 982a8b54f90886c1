#include "music/listas/youtube.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/https.h"
#include "core/paths.h"
#include "music/listas/ayuda.h"
#include "music/listas/errores.h"
#include "music/listas/formulario.h"
#include "music/listas/peticion.h"
#include "music/listas/unicas.h"

namespace listas {

namespace {

constexpr const char* MSG_SIN_CLAVE = "Falta la clave de YouTube (ponla en «Ajustes de listas»).";
constexpr const char* MSG_CUOTA =
    "Se ha acabado la cuota diaria gratis de YouTube (unas 100 búsquedas). Mañana se renueva.";
constexpr const char* MSG_CLAVE_RECHAZADA =
    "YouTube no acepta la clave. Revisa que tenga activada la «YouTube Data API v3».";
constexpr const char* MSG_NINGUNA = "No he encontrado ninguna de las canciones en YouTube.";

json leer_cache(const std::string& ruta) {
  try {
    json c = json::parse(core::read_file(ruta));
    if (c.is_object()) return c;
  } catch (const std::exception&) {
  }
  return json::object();
}

// The whole cache onto its file; the run's result does not depend on it.
void escribir_cache(const std::string& ruta, const json& cache) noexcept {
  try {
    core::DumpOptions o;
    o.ensure_ascii = false;
    core::write_file_atomic(ruta, core::py_json_dumps(cache, o));
  } catch (...) {
  }
}

std::string enlace_lista(std::vector<std::string>::const_iterator ini, std::vector<std::string>::const_iterator fin) {
  std::string ids;
  for (auto it = ini; it != fin; ++it) {
    if (!ids.empty()) ids += ',';
    ids += *it;
  }
  return std::string(YT_WEB) + "/watch_videos?video_ids=" + ids;
}

}  // namespace

std::string _clave_cache(const canciones::SongRecord& c) { return core::lower_unicode(c.titulo + "|" + c.artista); }

std::optional<std::string> _yt_buscar(const canciones::SongRecord& c, const std::string& clave, const Servicios& s) {
  Peticion req;
  req.url = s.yt_api + "/search?" +
            _form({{"part", "id"},
                   {"type", "video"},
                   {"videoCategoryId", "10"},
                   {"maxResults", "1"},
                   {"q", core::py_strip(c.artista + " " + c.titulo)},
                   {"key", clave}});
  req.cabeceras = UA();
  json r;
  try {
    r = _json(req, s.espera);
  } catch (const ErrorHttp& e) {
    const json& err = _miembro(e.datos, "error");
    std::set<std::string> motivos;
    const json& lista = _miembro(err, "errors");
    if (lista.is_array())
      for (const auto& x : lista) motivos.insert(_texto(x, "reason"));
    const std::string mensaje = _texto(err, "message");
    if (motivos.count("quotaExceeded") || motivos.count("dailyLimitExceeded")) throw FaltaAjuste(MSG_CUOTA);
    if ((e.estado == 400 || e.estado == 403) &&
        (motivos.count("forbidden") || motivos.count("keyInvalid") || motivos.count("accessNotConfigured") ||
         mensaje.find("API key") != std::string::npos))
      throw FaltaAjuste(MSG_CLAVE_RECHAZADA);
    // Should the service ever echo the key, it does not reach the page.
    throw std::runtime_error("YouTube: " + (mensaje.empty() ? std::to_string(e.estado) : _ocultar(mensaje, clave)));
  }
  const json& items = _miembro(r, "items");
  if (!items.is_array() || items.empty()) return std::nullopt;
  const std::string id = _texto(_miembro(items.front(), "id"), "videoId");
  if (id.empty()) return std::nullopt;
  return id;
}

json lista_youtube(const std::vector<canciones::SongRecord>& canciones, AccesoAjustes& ajustes,
                   const std::string& cache_path, const core::CancelToken* cancel, const Progreso& progreso,
                   const Servicios& s) {
  const Progreso prog = progreso ? progreso : [](double, const std::string&) {};
  // Every search below gives way to the cancel while it waits on the network.
  const core::https::AltoScope alto([cancel] { return cancel != nullptr && cancel->cancelled(); });
  const std::string clave = core::py_strip(_texto(ajustes.leer(), "youtube_clave"));
  if (!clave_youtube_valida(clave)) throw FaltaAjuste(MSG_SIN_CLAVE);

  json cache = cache_path.empty() ? json::object() : leer_cache(cache_path);
  const auto temas = unicas(canciones);
  const std::size_t n = temas.size();
  std::vector<std::string> ids;
  json faltan = json::array();
  try {
    for (std::size_t i = 0; i < n; ++i) {
      if (cancel != nullptr && cancel->cancelled()) throw Cancelado();
      prog(0.05 + 0.9 * static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(1, n)),
           "Buscando en YouTube… " + std::to_string(i + 1) + " de " + std::to_string(n));
      const canciones::SongRecord& c = *temas[i];
      const std::string k = _clave_cache(c);
      std::string id = _texto(cache, k.c_str());
      if (id.empty()) {
        id = _yt_buscar(c, clave, s).value_or("");
        if (!id.empty()) cache[k] = id;
      }
      if (id.empty()) faltan.push_back(c.titulo + " \xE2\x80\x93 " + c.artista);
      else if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  } catch (...) {
    // Every video found so far is kept, so a run that ends early costs no
    // quota for those songs next time.
    if (!cache_path.empty()) escribir_cache(cache_path, cache);
    throw;
  }
  if (!cache_path.empty()) escribir_cache(cache_path, cache);
  if (ids.empty()) throw std::runtime_error(MSG_NINGUNA);

  json urls = json::array();
  for (std::size_t i = 0; i < ids.size(); i += YT_POR_ENLACE)
    urls.push_back(enlace_lista(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + YT_POR_ENLACE))));
  json videos = json::array();
  for (const auto& id : ids) videos.push_back(std::string(YT_WEB) + "/watch?v=" + id);

  prog(1.0, "Hecho");
  json r = json::object();
  r["servicio"] = "youtube";
  r["url"] = urls.front();
  r["urls"] = std::move(urls);
  r["puestas"] = ids.size();
  r["total"] = n;
  r["faltan"] = std::move(faltan);
  r["videos"] = std::move(videos);
  return r;
}

}  // namespace listas
