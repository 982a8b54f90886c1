#pragma once
// The one place where the system talks to the AudD recognition service: one
// multipart HTTPS POST per fragment (the token, "return"="spotify" and the
// fragment as an MP3 file), the JSON answer turned into an AuddMatch. It
// neither counts nor limits queries; the runs do that around each call.
//
// The token is a secret: it travels only in the request body, and no error
// text made here carries it (an answer that echoes it has it blanked out).
#include <optional>
#include <span>
#include <string>

#include "core/cancel.h"

#include "music/canciones/constantes.h"
#include "music/canciones/tipos.h"

namespace canciones {

// What the service said about one fragment: the match, or none when it
// recognised nothing. Raises SinClave when the service refuses the token or
// the plan (codes 900, 901, 902), std::runtime_error "AudD: <message>" for any
// other error it reports, SinServicio when no answer came (no connection, an
// untrusted certificate, the time limit of `timeout` seconds for the whole
// query, a transfer below the speed floor), Cancelado as soon as `cancel` (or
// the thread's stop condition) is set, and a runtime error for an HTTP error
// status, an answer that is not a JSON object, or a failed MP3 encoding.
// `url` is the address posted to, exactly.
std::optional<AuddMatch> consultar(std::span<const float> x, int sr, const std::string& clave, double timeout = 60.0,
                                   const std::string& url = AUDD_URL, const core::CancelToken* cancel = nullptr);

// One small test query (2 s of a 440 Hz tone) with the token; true when the
// service answered, recognised or not. SinClave when it refuses the token;
// any other failure propagates.
bool probar_clave(const std::string& clave, const std::string& url = AUDD_URL);

// A fresh boundary: the 32 lower-case hex digits of a random (version 4) UUID.
std::string _frontera();

// The request body: the parts api_token, return and file ("fragmento.mp3",
// audio/mpeg), every line ending CR LF, closed by "--<bd>--" CR LF.
std::string _cuerpo_multipart(const std::string& bd, const std::string& clave, const std::string& mp3);

// The answer body read into a match (none: nothing recognised), or the
// service's error raised. An empty body counts as "{}".
std::optional<AuddMatch> _leer_respuesta(const std::string& cuerpo, const std::string& clave);

// text with every occurrence of clave blanked out ("***").
std::string _ocultar(std::string texto, const std::string& clave);

// The test tone of probar_clave: 44100 samples of 0.2 sin(2 pi 440 i / 22050).
std::vector<float> _tono_prueba();

}  // namespace canciones
