#pragma once
// Analysis of the user's music library, remembered in a cache file of the
// data folder ("biblioteca_musica.json") so that each song is decoded and
// analysed once; later runs only look at each file's status.
//
// The cache is one JSON object in Python's json.dumps form (", " and ": ",
// non-ASCII written as it is, NaN and Infinity as bare tokens), keyed by
// "<absolute path>|<size>|<whole seconds of mtime>|v<analysis version>". An
// entry of another version (or of the earlier keys, without one) is made
// again when its song is next analysed, and then takes that entry's place;
// otherwise the cache only grows. It is replaced in one rename when a run
// analysed something new.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_tools/sugerir.h"
#include "audio/mejoras/progreso.h"
#include "core/cancel.h"
#include "core/pytext.h"

namespace mejoras {

inline constexpr const char* CACHE_BIBLIOTECA = "biblioteca_musica.json";
inline constexpr std::array<std::string_view, 12> AUDIO_LIB_EXT{
    ".aac", ".aif", ".aiff", ".alac", ".caf", ".flac", ".m4a", ".mp3", ".ogg", ".opus", ".wav", ".wma"};
inline constexpr std::size_t MAX_CANCIONES = 3000;
inline constexpr long long MIN_BYTES_CANCION = 20000;
inline constexpr double MIN_SEGUNDOS_CANCION = 10.0;

// A song: not hidden, and its extension (from the last dot, any case) is one
// of AUDIO_LIB_EXT. Video containers are not songs here.
bool es_cancion(std::string_view nombre);

// The cache path: the data folder that `dir_datos` gives (the application's
// data-folder function, which creates it) joined with the cache's name; the
// home folder when there is no such function or it raises.
std::string _ruta_cache(const std::function<std::string()>& dir_datos);

struct Biblioteca {
  std::vector<audio_tools::LibrarySong> canciones;  // name relative to the library, analysis
  std::vector<std::string> ilegibles;               // file names, in the order met
};

// carpeta: the library folder (only read). tmp: an existing folder of the
// caller's for the decoding work files ("b<i>.m22"). cache_path: the cache
// file, "" for _ruta_cache(dir_datos). Raises Cancelado (the cache is then
// not written); unreadable songs, a missing folder and a cache that cannot be
// read or written are no errors. Errors of `progreso` propagate.
Biblioteca analizar_biblioteca(const std::string& carpeta, const std::string& tmp, const Progreso& progreso = {},
                               const core::CancelToken* cancel = nullptr, const std::string& cache_path = "",
                               const std::function<std::string()>& dir_datos = {});

// The song files of a library folder in walk order: a folder's own songs by
// code point, then its subfolders in the order the file system lists them
// (hidden ones and links to folders not entered), stopping after the folder
// that takes the list above MAX_CANCIONES. Pairs of (path, path relative to
// carpeta with "/").
std::vector<std::pair<std::string, std::string>> _listar_canciones(const std::string& carpeta);

// The cache text read back: a JSON object with Python's NaN, Infinity and
// -Infinity tokens accepted. Anything else (no file, not UTF-8, not JSON,
// not an object) gives an empty object.
core::json _leer_cache(const std::string& path);

}  // namespace mejoras
