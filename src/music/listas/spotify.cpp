#include "music/listas/spotify.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/https.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "music/listas/autorizar.h"
#include "music/listas/ayuda.h"
#include "music/listas/errores.h"
#include "music/listas/formulario.h"
#include "music/listas/peticion.h"
#include "music/listas/unicas.h"

namespace listas {

namespace {

constexpr int INTENTOS = 4;
constexpr double ESPERA_MAX_S = 10.0;
constexpr double ESPERA_SIN_CABECERA_S = 2.0;
constexpr std::size_t POR_LLAMADA = 100;

constexpr const char* MSG_SIN_CID = "Falta el «Client ID» de Spotify (ponlo en «Ajustes de listas»).";
constexpr const char* MSG_NINGUNA = "No he encontrado ninguna de las canciones en Spotify.";
constexpr const char* MSG_403 =
    "Spotify no deja crear la lista (403). Para las apps propias Spotify exige que la cuenta dueña tenga Premium "
    "y que tu usuario esté añadido en «User Management» de la app.";

// "%s – %s": title, blank, en dash, blank, artist.
std::string falta(const canciones::SongRecord& c) { return c.titulo + " \xE2\x80\x93 " + c.artista; }

// The items of a search answer: tracks → items, an empty list when missing.
json encontrados(const json& r) {
  const json& items = _miembro(_miembro(r, "tracks"), "items");
  return items.is_array() ? items : json::array();
}

std::optional<std::string> primer_id(const json& items) {
  if (items.empty()) return std::nullopt;
  const std::string id = _texto(items.front(), "id");
  if (id.empty()) return std::nullopt;
  return id;
}

void dormir(const Servicios& s, double segundos) {
  if (s.dormir) s.dormir(segundos);
  else std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
}

}  // namespace

std::optional<std::string> _sp_id(const std::string& url) {
  // A scan of our own, linear in the text: a link may carry a region of any
  // length ("intl-<letters>/") before "track/".
  constexpr std::string_view sitio = "open.spotify.com/";
  auto pista = [&url](std::size_t i) -> std::optional<std::string> {
    constexpr std::string_view track = "track/";
    if (url.compare(i, track.size(), track) != 0) return std::nullopt;
    i += track.size();
    if (url.size() - i < 22) return std::nullopt;
    for (std::size_t k = i; k < i + 22; ++k) {
      const char c = url[k];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    }
    return url.substr(i, 22);
  };
  for (std::size_t p = url.find(sitio); p != std::string::npos; p = url.find(sitio, p + 1)) {
    const std::size_t q = p + sitio.size();
    if (url.compare(q, 5, "intl-") == 0) {
      std::size_t r = q + 5;
      while (r < url.size() && url[r] >= 'a' && url[r] <= 'z') ++r;
      if (r > q + 5 && r < url.size() && url[r] == '/') {
        if (auto id = pista(r + 1)) return id;
      }
    }
    if (auto id = pista(q)) return id;
  }
  return std::nullopt;
}

json _sp(const std::string& metodo, const std::string& ruta, const std::string& token, const std::optional<json>& cuerpo,
         const Pares& query, const Servicios& s) {
  Peticion req;
  req.url = s.sp_api + ruta;
  if (!query.empty()) req.url += "?" + _form(query);
  req.metodo = metodo;
  req.cabeceras = UA();
  req.cabeceras.emplace_back("Authorization", "Bearer " + token);
  req.cabeceras.emplace_back("Content-Type", "application/json");
  if (cuerpo) req.cuerpo = core::py_json_dumps(*cuerpo);  // non-ASCII as \u escapes
  for (int intento = 1;; ++intento) {
    try {
      return _json(req, s.espera);
    } catch (const ErrorHttp& e) {
      if (e.estado == 429 && intento < INTENTOS) {
        const std::string ra = e.cabecera("Retry-After");
        double espera = ESPERA_SIN_CABECERA_S;
        if (!ra.empty()) {
          const auto v = core::parse_py_int(ra);
          if (!v || *v < 0) throw std::runtime_error("Spotify: espera no válida en la respuesta 429 (Retry-After)");
          espera = static_cast<double>(*v);
        }
        dormir(s, std::min(ESPERA_MAX_S, espera));
        continue;
      }
      const json& err = _miembro(e.datos, "error");
      const json det = err.is_object() ? _miembro(err, "message") : err;
      if (e.estado == 403) throw std::runtime_error(MSG_403);
      std::string texto = core::truthy(det) ? _str(det) : std::to_string(e.estado);
      throw std::runtime_error("Spotify: " + _ocultar(texto, token));
    }
  }
}

json lista_spotify(const std::vector<canciones::SongRecord>& canciones, const std::string& nombre,
                   AccesoAjustes& ajustes, const core::CancelToken* cancel, const Progreso& progreso,
                   const Servicios& s) {
  const Progreso prog = progreso ? progreso : [](double, const std::string&) {};
  // Every request below gives way to the cancel while it waits on the network.
  const core::https::AltoScope alto([cancel] { return cancel != nullptr && cancel->cancelled(); });

  const json a = ajustes.leer();
  const std::string cid = core::py_strip(_texto(a, "spotify_client_id"));
  if (!clave_spotify_valida(cid)) throw FaltaAjuste(MSG_SIN_CID);

  json tok;
  const std::string guardado = _texto(a, "spotify_refresh");
  if (!guardado.empty() && _texto(a, "spotify_refresh_cid") == cid) {
    try {
      tok = _sp_token({{"grant_type", "refresh_token"}, {"refresh_token", guardado}, {"client_id", cid}}, s);
    } catch (const FaltaAjuste&) {
      tok = nullptr;  // refused: a new permission through the browser
    }
  }
  if (!core::truthy(tok)) tok = _sp_autorizar(cid, cancel, prog, 240.0, s);

  // The permission is kept before anything else can fail.
  const std::string nuevo = _texto(tok, "refresh_token");
  if (!nuevo.empty()) ajustes.guardar(json{{"spotify_refresh", nuevo}, {"spotify_refresh_cid", cid}});

  const std::string acceso = _texto(tok, "access_token");
  if (acceso.empty()) throw std::runtime_error("Spotify no ha dado permiso de acceso. Vuelve a intentarlo.");

  const auto temas = unicas(canciones);
  const std::size_t n = temas.size();
  std::vector<std::string> uris;
  json faltan = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    if (cancel != nullptr && cancel->cancelled()) throw Cancelado();
    prog(0.15 + 0.6 * static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(1, n)),
         "Buscando en Spotify… " + std::to_string(i + 1) + " de " + std::to_string(n));
    const canciones::SongRecord& c = *temas[i];
    std::optional<std::string> id = _sp_id(c.spotify);
    if (!id) {
      const std::string q =
          "track:" + core::first_codepoints(c.titulo, 80) + " artist:" + core::first_codepoints(c.artista, 60);
      json items = encontrados(_sp("GET", "/search", acceso, std::nullopt, {{"q", q}, {"type", "track"}, {"limit", "1"}}, s));
      if (items.empty())
        items = encontrados(
            _sp("GET", "/search", acceso, std::nullopt, {{"q", c.titulo + " " + c.artista}, {"type", "track"}, {"limit", "1"}}, s));
      id = primer_id(items);
    }
    if (id) uris.push_back("spotify:track:" + *id);
    else faltan.push_back(falta(c));
  }
  if (uris.empty()) throw std::runtime_error(MSG_NINGUNA);

  prog(0.8, "Creando la lista en tu cuenta…");
  json cuerpo = json::object();
  cuerpo["name"] = core::first_codepoints(nombre, 100);
  cuerpo["public"] = false;
  cuerpo["description"] = SP_DESCRIPCION;
  const json pl = _sp("POST", "/me/playlists", acceso, cuerpo, {}, s);
  const std::string pid = _texto(pl, "id");
  if (pid.empty()) throw std::runtime_error("Spotify no ha dicho qué lista ha creado.");
  for (std::size_t i = 0; i < uris.size(); i += POR_LLAMADA) {
    const auto fin = uris.begin() + static_cast<std::ptrdiff_t>(std::min(uris.size(), i + POR_LLAMADA));
    json parte = json::object();
    parte["uris"] = std::vector<std::string>(uris.begin() + static_cast<std::ptrdiff_t>(i), fin);
    _sp("POST", "/playlists/" + pid + "/items", acceso, parte, {}, s);
  }
  std::string url = _texto(_miembro(pl, "external_urls"), "spotify");
  if (url.empty()) url = std::string(SP_WEB) + "/playlist/" + pid;

  prog(1.0, "Hecho");
  json r = json::object();
  r["servicio"] = "spotify";
  r["url"] = url;
  r["urls"] = json::array({url});
  r["nombre"] = nombre;
  r["puestas"] = uris.size();
  r["total"] = n;
  r["faltan"] = std::move(faltan);
  return r;
}

}  // namespace listas
