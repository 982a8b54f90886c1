#pragma once
// YouTube links as colour references: the video id of a link, and the
// video's public thumbnails (main picture and the three frames the service
// picks) with its title. The video itself is never fetched.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/https.h"

namespace color {

// The limits of one request to the service: 15 s to connect, the speed
// floor, two minutes in all.
inline core::https::Plazos plazos_youtube() {
  core::https::Plazos p;
  p.conectar_s = 15.0;
  p.total_s = 120.0;
  return p;
}

// Where the service is reached. The defaults are the service's own HTTPS
// hosts; KORRELHAVEN_YOUTUBE_URL (oEmbed, web host) and
// KORRELHAVEN_YOUTUBE_IMG_URL (thumbnail host) replace them when set and not
// empty. Base addresses with scheme, without a trailing path.
struct ServicioYoutube {
  std::string web;         // oEmbed endpoint at web + "/oembed"
  std::string miniaturas;  // thumbnails at miniaturas + "/vi/<id>/<name>.jpg"
  core::https::Plazos plazos = plazos_youtube();  // the time limits of each request
};
inline constexpr const char* YOUTUBE_WEB_DEFECTO = "https://www.youtube.com";
inline constexpr const char* YOUTUBE_IMG_DEFECTO = "https://i.ytimg.com";
// The settings in force now (environment, else the defaults).
ServicioYoutube servicio_youtube();

// Link hosts recognised in a reference text and written into the oEmbed query.
inline constexpr const char* YOUTUBE_CORTO = "youtu.be";
inline constexpr const char* YOUTUBE_DOMINIO = "youtube.com";

// Largest answer read from the service: an oEmbed body and a thumbnail.
// A longer answer counts as a failed request.
inline constexpr std::size_t MAX_OEMBED = 1 << 20;
inline constexpr std::size_t MAX_MINIATURA = 16 << 20;
// Answers of this size or less are the service's placeholder picture.
inline constexpr std::size_t MIN_MINIATURA = 2000;

// The 11-character id of the first link in the text ("youtu.be/<id>",
// "youtube.com/watch?…v=<id>", "youtube.com/{shorts,embed,live,v}/<id>"),
// host and path in lower case as written; none when there is no such link.
std::optional<std::string> id_youtube(const std::string& texto);

// Title cleaning: runs of \ / : * ? " < > | become a blank, white space is
// collapsed and trimmed, 40 characters kept, trailing " ,.;:-–(" removed;
// the id when nothing is left.
std::string _limpiar_titulo(const std::string& titulo, const std::string& vid);

// Saves the thumbnails of the linked video in `carpeta` ("<id>_<name>.jpg")
// and returns (the pictures to use, title): the automatic frames when two or
// more arrived, else every saved picture. The title comes from oEmbed,
// cleaned, or is the id. std::invalid_argument "ese enlace no parece de
// YouTube" (nothing done) or "no he podido ver ese vídeo de YouTube
// (comprueba el enlace y tu conexión)"; a runtime error "No he podido hablar
// con YouTube: <reason>." when the picture host gives no answer at all;
// Cancelado as soon as `cancel` or the thread's stop condition
// (core::https::AltoScope) is set, whatever request is waiting.
std::pair<std::vector<std::string>, std::string> miniaturas_youtube(const std::string& texto,
                                                                    const std::string& carpeta);
std::pair<std::vector<std::string>, std::string> miniaturas_youtube(const std::string& texto,
                                                                    const std::string& carpeta,
                                                                    const ServicioYoutube& servicio,
                                                                    const core::CancelToken* cancel = nullptr);

}  // namespace color
