#pragma once
// The copy of the film with the mastered sound: the source's picture packets
// copied as they are (never decoded), the WAV encoded on the fly (AAC at
// 320 kb/s in an MP4, 24-bit PCM in a MOV), the index at the front of the
// file. Exactly two streams; nothing else of the source is carried over.
//
// Two back ends, chosen by media::HAVE_AV() at each call: the FFmpeg
// libraries (progress and cancellation every 200 video packets) or one run
// of the ffmpeg program (killed on cancellation). The file is written under a
// fresh temporary name beside dst ("<dst>.<random>.parcial") and renamed when
// complete; a failed or cancelled remux leaves nothing behind.
#include <cstdint>
#include <functional>
#include <string>

#include "core/cancel.h"

namespace master {

// Fraction 0..1 of the remux.
using ProgresoMux = std::function<void(double)>;

// Writes dst with the picture of src and the sound of wav. Raises
// mejoras::Cancelado on cancellation and the back end's errors otherwise,
// having removed its temporary file and created nothing at dst.
void juntar(const std::string& src, const std::string& wav, const std::string& dst,
            const core::CancelToken* cancel = nullptr, const ProgresoMux& progreso = {});

// The library remux into the file `dst` (already created, normally the
// temporary of juntar; truncated and written from the start). The container
// is chosen from src's name (_contenedor). A film whose timestamps start
// after 0 (MPEG-TS, AVCHD) is written from 0, the new sound where the film's
// own started against the picture; the picture keeps its display rotation.
void _mux_av(const std::string& src, const std::string& wav, const std::string& dst,
             const core::CancelToken* cancel = nullptr, const ProgresoMux& progreso = {});

// The decoding time given to a picture packet that has none (in the
// stream's time base): `retraso` frames of `paso` before its presentation
// time for the first packet (anterior AV_NOPTS_VALUE), else one `paso` after the packet
// before; never after its presentation time, always after the one before.
int64_t _dts_estimado(int64_t anterior, int64_t pts, int64_t paso, int retraso);

// The program remux into `dst`. Runtime errors "no encuentro el lector de
// vídeo" (no ffmpeg) and "no se ha podido crear el vídeo: <last line of its
// error output>"; a cancellation kills the program and raises Cancelado.
void _mux_cli(const std::string& src, const std::string& wav, const std::string& dst,
              const core::CancelToken* cancel = nullptr);

// Packets between two cancellation checks (and progress reports) of the
// library remux; the audio is kept this far ahead of the picture.
inline constexpr int PAQUETES_POR_CHK_MUX = 200;
inline constexpr double ADELANTO_AUDIO_S = 0.5;

}  // namespace master
