#pragma once
// What the playlist module shares: the service addresses and the callback
// port (read from the environment once, when the program starts), the
// user-agent header, and the two seams through which the application hands
// over its settings and its desktop.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/pytext.h"

namespace listas {

using core::json;

// Progress of a job: (fraction 0..1, Spanish message).
using Progreso = std::function<void(double, const std::string&)>;
// An ordered list of header entries, or of form fields.
using Pares = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- settings
inline constexpr int SP_PUERTO_DEFECTO = 47812;
inline constexpr const char* SP_AUTH_DEFECTO = "https://accounts.spotify.com";
inline constexpr const char* SP_API_DEFECTO = "https://api.spotify.com/v1";
inline constexpr const char* YT_API_DEFECTO = "https://www.googleapis.com/youtube/v3";
// The permissions asked of Spotify: two scope names and one blank.
inline constexpr const char* SP_PERMISOS = "playlist-modify-private playlist-modify-public";
// Spotify's web player: the host that track links name, and the base of the
// playlist link when the service gives none.
inline constexpr const char* SP_WEB_HOST = "open.spotify.com";
inline constexpr const char* SP_WEB = "https://open.spotify.com";
// The video site that play links and watch links open.
inline constexpr const char* YT_WEB = "https://www.youtube.com";

// Port of the one-shot authorisation callback on 127.0.0.1:
// KORRELHAVEN_SPOTIFY_PORT read as a whole number, 47812 when unset. (The
// program refuses to start when the variable is set to anything else, so the
// default taken here for such a value is never used.)
extern const int SP_PUERTO;
// Base addresses, without a final slash: KORRELHAVEN_SP_AUTH,
// KORRELHAVEN_SP_API and KORRELHAVEN_YT_API when set and not empty, else the
// services' public HTTPS addresses.
extern const std::string SP_AUTH;
extern const std::string SP_API;
extern const std::string YT_API;

// The port for a value of KORRELHAVEN_SPOTIFY_PORT (null: unset).
int _sp_puerto(const char* env);
// An address variable's value (null: unset), or the default.
std::string _direccion(const char* env, const char* defecto);
// "http://127.0.0.1:<puerto>/callback".
std::string sp_redirect(int puerto);

// The one header every request of the module carries: "User-Agent" with
// "Velmorante/" and the program's version.
const Pares& UA();

// ---------------------------------------------------------------- seams
// The settings store as the playlists see it. The application implements it
// over its own store, which keeps secrets in the keychain.
class AccesoAjustes {
 public:
  virtual ~AccesoAjustes() = default;
  // The settings record with the secrets in clear (a key never stored is absent).
  virtual json leer() = 0;
  // Merges a map of changes into the stored settings.
  virtual void guardar(const json& cambios) = 0;
};

// Where the module's requests and its callback listener go, and what it uses
// of the desktop. A default-made value holds the settings above and the real
// browser and clock; tests point it at fake services.
struct Servicios {
  int sp_puerto = SP_PUERTO;
  std::string sp_auth = SP_AUTH;
  std::string sp_api = SP_API;
  std::string yt_api = YT_API;
  // Opens the Spotify authorise address for the user. Empty: the default
  // browser through xdg-open, started detached.
  std::function<void(const std::string&)> abrir;
  // The wait between attempts when Spotify limits the rate, seconds. Empty:
  // the calling thread sleeps.
  std::function<void(double)> dormir;
  // The longest a request may take in all, seconds (_json).
  double espera = 30.0;

  std::string redirect() const { return sp_redirect(sp_puerto); }
};

}  // namespace listas
