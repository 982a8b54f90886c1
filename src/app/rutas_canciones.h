#pragma once
// The routes of the songs and playlists tools: the AudD key, the estimate and
// start of a song search, the song markers on the wedding's timeline, the
// playlist job, its settings, the import file for a playlist-transfer service
// and the music links. The runners and the outside world (the recognition
// service's key test, the browser, the file manager) are reached through
// `HerramientasCanciones` so that tests can see what a route hands on.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "app/http/handler.h"
#include "core/cancel.h"

namespace korrelhaven {

using json = core::json;

struct HerramientasCanciones {
  std::function<json(const core::CancelToken&, const json& items, bool usar_boda, const std::string& modo,
                     const json& limite)>
      canciones;
  std::function<json(const core::CancelToken&, const std::string& servicio)> lista;
  // (listening pieces planned, song sources) of a search; throws the sources'
  // value error when there is nothing to hear.
  std::function<std::pair<std::size_t, std::size_t>(const json& items, bool usar_boda)> piezas;
  // One test query with the key; canciones::SinClave when the service refuses it.
  std::function<void(const std::string& clave)> probar_clave;
  std::function<bool(const std::string& url)> abrir;    // the default browser; false when it could not
  std::function<void(const std::string& ruta)> revelar;  // the file manager; throws when it cannot
};
// The runners in use; the default is the real ones. Tests replace members.
HerramientasCanciones& herramientas_canciones();

// Outside addresses named by these routes.
inline constexpr const char* AUDD_PANEL_URL = "https://dashboard.audd.io/";
inline constexpr const char* SPOTIFY_PANEL_URL = "https://developer.spotify.com/dashboard";
inline constexpr const char* GOOGLE_PREFIJO = "AIza";
inline constexpr const char* IMPORTAR_BASE = "https://www.tunemymusic.com";
// The music services whose links the page may open.
inline constexpr const char* ENLACES_PERMITIDOS[] = {"lis.tn",      "spotify.com", "apple.com",
                                                     "audd.io",     "youtube.com", "deezer.com"};

// Whether a key has the shape of an AudD key (already trimmed): 16 to 80 code
// points, and without its hyphens a non-empty run of letters and digits.
bool forma_audd(const std::string& clave);

// Whether "/api/abrir_enlace" may open `url`: "https://", no user
// information, no blanks, control characters or backslashes, and a host that
// is an allowed domain or one of its sub-domains.
bool enlace_permitido(const std::string& url);

// The import file's path for the song list `lista_csv` ("" when none):
// " - canciones Velmorante" and " - canciones" removed from the file name,
// " - lista para importar.csv" appended; the Desktop when the folder cannot be
// written (the home folder when the Desktop cannot either); a file there that
// this process did not produce is never replaced.
std::string ruta_importar(const std::string& lista_csv);

// POST "/api/canciones/estimar", "/api/canciones/start", "/api/canciones/marcadores",
// "/api/canciones/probar_clave", "/api/ajustes/audd".
http::Answer ruta_canciones_estimar(const json& body);
http::Answer ruta_canciones_start(const json& body);
http::Answer ruta_canciones_marcadores(const json& body);
http::Answer ruta_canciones_probar_clave(const json& body);
http::Answer ruta_ajustes_audd(const json& body);
// POST "/api/listas/crear", "/api/ajustes/listas", "/api/listas/importar", "/api/abrir_enlace".
http::Answer ruta_listas_crear(const json& body);
http::Answer ruta_ajustes_listas(const json& body);
http::Answer ruta_listas_importar(const json& body);
http::Answer ruta_abrir_enlace(const json& body);

}  // namespace korrelhaven
