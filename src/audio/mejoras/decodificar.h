#pragma once
// Decoding the sound of any media file into a raw sample file: headerless,
// little-endian float32 samples interleaved by frame. The file records neither
// rate nor channel count; decodificar returns them with the frame count and the
// caller keeps them with the path. Long recordings are then read back by ranges
// through _Raw, never held in memory.
//
// Two interchangeable back ends, chosen by media::HAVE_AV(): the FFmpeg
// libraries in process, or the ffmpeg program. They differ only at the edges
// of damaged input: the libraries keep what they could decode (possibly
// nothing) and raise nothing; the program raises "no se pudo leer el audio (…)"
// when it produced no frame.
//
// The raw file is never removed here, on success, failure or cancellation:
// callers decode into a temporary folder of their job and remove it.
#include <cstdint>
#include <string>

#include "audio/mejoras/wav_nuevo.h"
#include "core/cancel.h"
#include "media/media_info.h"

namespace mejoras {

struct Decodificado {
  int rate = 0;
  int canales = 0;
  int64_t frames = 0;
  // Whole seconds of the source in which samples that were not numbers were
  // read as silence (media::NoNumeros).
  int64_t segundos_no_numeros = 0;
  bool operator==(const Decodificado&) const = default;
};

// The samples (frames x channels) of the longest sound a 24-bit WAV holds,
// and the refusal of a longer one.
inline constexpr int64_t MAX_MUESTRAS_WAV24 = static_cast<int64_t>(WavNuevo::MAX_DATOS / 3);
inline constexpr const char* WAV_GRANDE = "el archivo WAV superaría el tamaño máximo de 4 GB";

inline constexpr int RATE_DEFECTO = 48000;
inline constexpr int CANALES_DEFECTO = 2;
inline constexpr int MAX_CANALES = 8;
// Cancellation is tested before every 500th packet.
inline constexpr int PAQUETES_POR_CHK = 500;
// More consecutive undecodable packets than this end decoding.
inline constexpr int MAX_FALLOS_SEGUIDOS = 200;

// rate: wanted sample rate, 0 for the source's; canales: 1..8, 0 for the
// source's count limited to 8. Throws std::invalid_argument "el archivo no
// tiene audio" for a file without sound, and "no hay espacio en el disco
// (hacen falta 2,6 GB libres)" when the probed length will not fit; a failed
// write of the raw file is an error, never taken for damaged input.
// max_muestras (0: none): the most samples (frames x channels) the raw file
// may take; std::invalid_argument WAV_GRANDE as soon as what was really
// written passes it (the program back end stops writing there). A stated
// length is only an estimate: a header may claim anything.
// Samples that are not numbers are written as silence and counted.
Decodificado decodificar(const std::string& path, const std::string& raw_path, int rate = 0,
                         int canales = 0, const core::CancelToken* cancel = nullptr,
                         int64_t max_muestras = 0);

Decodificado _decodificar_av(const std::string& path, const std::string& raw_path, int rate,
                             int canales, const core::CancelToken* cancel, int64_t max_muestras = 0);
Decodificado _decodificar_cli(const std::string& path, const std::string& raw_path, int rate,
                              int canales, const core::CancelToken* cancel, int64_t max_muestras = 0);

// Channel layout name by count: "mono", "stereo", "2.1", "quad", "5.0",
// "5.1", "6.1", "7.1"; any other count gives "stereo".
const char* _layout(int n);

// The file's streams, read under the cancel: a read that never returns (a
// share that stopped answering) gives way to it. A file that cannot be read
// throws the media::AvError that says why; mejoras::Cancelado when
// cancelled, also when the read was given up on because of it.
media::MediaInfo probar(const std::string& path, const core::CancelToken* cancel);

// The probed length of the sound where the file's bytes vouch for it:
// uncompressed samples, no longer than the file's bytes can hold; 0 for
// compressed sound, whose stated length a header may make up.
double _segundos_ciertos(const std::string& path, const media::MediaInfo& info);

// Refuses to start a decode whose estimated size does not fit in the free
// space of raw_path's folder (unknown space or length: no check).
void _comprobar_espacio(const std::string& raw_path, double segundos, int rate, int canales);

}  // namespace mejoras
