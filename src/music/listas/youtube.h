#pragma once
// YouTube play links of the wedding's songs: one search per distinct song
// with the user's own API key, every video found remembered in a search
// cache so that a later run asks nothing for those songs. Nothing is
// downloaded and nothing is stored in the user's account.
//
// The key travels in the search address's query; no error text, log line or
// result made here carries the address or the key.
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "music/canciones/tipos.h"
#include "music/listas/servicios.h"

namespace listas {

inline constexpr const char* YT_CACHE = "youtube_cache.json";
// Found videos per play link.
inline constexpr std::size_t YT_POR_ENLACE = 50;

// The search cache key of a song: "<titulo>|<artista>" lower-cased as a whole.
std::string _clave_cache(const canciones::SongRecord& c);

// Searches the distinct songs (the cache first) and returns the
// PlaylistResult (YouTube form): servicio, url, urls, puestas, total, faltan,
// videos. `cache_path` empty: no cache is read or written. The cache is
// written (whole, through a temporary file) however the searches end; a
// failure to write it is ignored. Raises FaltaAjuste for a missing or
// malformed key (before the cache is read), Cancelado between songs and
// within a search as soon as `cancel` is set, what
// _yt_buscar raises, and "No he encontrado ninguna de las canciones en
// YouTube." when no video was found.
json lista_youtube(const std::vector<canciones::SongRecord>& canciones, AccesoAjustes& ajustes,
                   const std::string& cache_path, const core::CancelToken* cancel = nullptr,
                   const Progreso& progreso = {}, const Servicios& s = {});

// One search ("<artist> <title>", music videos, one result): the first
// video's id, or none. FaltaAjuste when the quota is used up or the key is
// refused; a runtime error "YouTube: <message or status>" for any other error
// status; failures without an answer pass on.
std::optional<std::string> _yt_buscar(const canciones::SongRecord& c, const std::string& clave,
                                      const Servicios& s = {});

}  // namespace listas
