#pragma once
// What the user reads about a failure of the system or of a media library: one
// plain sentence per kind of cause. The libraries' own wording (English and
// technical) belongs in the program's log, never in front of the user.
#include <stdexcept>
#include <string>
#include <system_error>

namespace core {

inline constexpr const char* MOTIVO_DANADO =
    "El archivo está dañado o no tiene un formato de audio o vídeo que se pueda leer.";
inline constexpr const char* MOTIVO_VACIO = "El archivo está vacío.";
inline constexpr const char* MOTIVO_SIN_ESPACIO = "No queda espacio libre en el disco.";
inline constexpr const char* MOTIVO_SIN_PERMISO = "No hay permiso para usar ese archivo o esa carpeta.";
inline constexpr const char* MOTIVO_NO_ESTA = "El archivo o la carpeta ya no está donde estaba.";
inline constexpr const char* MOTIVO_GRANDE = "El archivo es demasiado grande.";
inline constexpr const char* MOTIVO_MEMORIA = "No hay memoria suficiente para terminar.";
inline constexpr const char* MOTIVO_NO_RESPONDE = "El archivo no responde.";
inline constexpr const char* MOTIVO_GENERAL = "Ha ocurrido un error inesperado; los detalles quedan en el registro.";

// The sentence for an errno value; MOTIVO_GENERAL for a value without one of its own.
const char* motivo_errno(int e);

// A sentence about one file: its name first ("A001.MP4: el archivo está vacío.").
std::string motivo_de_archivo(const std::string& path, const std::string& motivo);

// A failure that carries the sentence the user reads besides its own text,
// which stays as the library gave it and goes to the log.
class FalloConMotivo : public std::runtime_error {
 public:
  FalloConMotivo(const std::string& texto, std::string motivo)
      : std::runtime_error(texto), motivo_(std::move(motivo)) {}
  const std::string& motivo() const noexcept { return motivo_; }

 private:
  std::string motivo_;
};

// A failed system call, told in Spanish: "<que>: <the sentence of
// motivo_errno>" ("no se pudo escribir /x/a.wav: no queda espacio libre en el
// disco."). Still a std::system_error of the generic category, so code that
// looks at the errno value keeps it (and the log can tell it).
class FalloDelSistema : public std::system_error {
 public:
  FalloDelSistema(int e, const std::string& que);
  const char* what() const noexcept override { return texto_.what(); }

 private:
  std::runtime_error texto_;  // copied without throwing
};

// "<que>: <motivo_errno(e) in lower case>": the same text, for failures
// reported as plain messages.
std::string texto_del_sistema(int e, const std::string& que);

}  // namespace core
