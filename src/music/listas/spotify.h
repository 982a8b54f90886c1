#pragma once
// A private Spotify playlist of the wedding's songs, in the order they played,
// in the user's own account (the user's own app: its Client ID from the
// settings, the account's permission kept as a refresh token for that ID).
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "music/canciones/tipos.h"
#include "music/listas/servicios.h"

namespace listas {

inline constexpr const char* SP_DESCRIPCION = "Canciones reconocidas por Velmorante, en el orden en que sonaron.";

// Makes the playlist and returns its PlaylistResult (Spotify form):
// servicio, url, urls, nombre, puestas, total, faltan. Reads the settings
// once; refreshes the stored permission (or asks the browser for a new one
// when there is none for this Client ID or Spotify refuses it) and stores a
// new refresh token before any search. Raises FaltaAjuste for a missing or
// malformed Client ID (before any request), Cancelado between songs and
// within a request as soon as `cancel` is set, and
// runtime errors with Spanish texts; failures of the authorisation and of
// the connection pass on.
json lista_spotify(const std::vector<canciones::SongRecord>& canciones, const std::string& nombre,
                   AccesoAjustes& ajustes, const core::CancelToken* cancel = nullptr, const Progreso& progreso = {},
                   const Servicios& s = {});

// One Web API call below s.sp_api, sent up to 4 times while Spotify answers
// 429 (waiting min(10, Retry-After) s, 2 s without the header); returns the
// answer (the empty object for an empty body). Error statuses become runtime
// errors: the 403 text, else "Spotify: <message or status>".
json _sp(const std::string& metodo, const std::string& ruta, const std::string& token,
         const std::optional<json>& cuerpo = std::nullopt, const Pares& query = {}, const Servicios& s = {});

// The 22-character track id of a Spotify track link anywhere in the text
// (with or without a "intl-xx/" segment), or none.
std::optional<std::string> _sp_id(const std::string& url);

}  // namespace listas
