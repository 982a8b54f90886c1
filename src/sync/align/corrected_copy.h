#pragma once
// Clock-corrected WAV copies of recorder files. The source's samples are read
// as if recorded at round(rate·k) samples per second and resampled back to the
// source rate, so the copy runs 1/k as long and its clock matches the cameras'.
// The source is only ever read. The copy is written as dst + ".<random>.parcial" and
// renamed onto dst when complete; on any failure or cancellation nothing is
// left at either name (unless dst existed before).
//
// The copy: WAV, the source's first audio stream only, the source's sample rate
// (48000 when it reports none), channel count and layout (the usual layout for
// the count when the source names none), no metadata; samples that are not
// numbers (NaN, ±infinity) are silence in it;
// pcm_f32le when the source counts as float, else pcm_s24le. Copies that grow
// past 4 GiB get an RF64 header.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"

namespace core {
class AtomicFile;
}

namespace align {

// What a copy writer knows once it has read the source's rate, before the
// samples are written: the factor it applies (round(rate·k)/rate), that rate,
// and the partial file it writes into.
struct CopyStart {
  double applied = 1.0;
  int64_t rate = 0;
  std::string partial;
};

// Told the above as soon as it is known: a caller can prepare what depends
// on the factor while the copy is being made. Called at most once, on the
// writing thread.
using FactorKnown = std::function<void(const CopyStart&)>;

// Writes the corrected copy through the FFmpeg libraries when HAVE_AV(),
// else through the ffmpeg/ffprobe programs (which must then be given); never
// falls back from one to the other. Returns the factor really applied,
// round(rate·k)/rate, which `on_factor` (when given) learns first. Throws
// std::runtime_error with a message for the user ("ruta de salida no válida"
// when dst is the source), media::Cancelled when `cancel` fires,
// std::invalid_argument for a k that is not a positive finite number.
double write_corrected(const std::optional<std::string>& ffmpeg,
                       const std::optional<std::string>& ffprobe, const std::string& src,
                       const std::string& dst, double k,
                       const core::CancelToken* cancel = nullptr,
                       const FactorKnown& on_factor = {});

// A copy written by write_corrected but left, complete and synced to the
// disk, under its partial name beside dst (`path`), to be moved into place
// later (put_in_place) or thrown away. It stays held (locked and marked as a
// file being written) for as long as `held` lives: dropping the last of it
// unplaced removes the file.
struct AsideCopy {
  std::string path;
  double applied = 1.0;
  std::shared_ptr<core::AtomicFile> held;
};
AsideCopy write_corrected_aside(const std::optional<std::string>& ffmpeg,
                                const std::optional<std::string>& ffprobe, const std::string& src,
                                const std::string& dst, double k,
                                const core::CancelToken* cancel = nullptr,
                                const FactorKnown& on_factor = {});

// Moves a copy written aside onto dst. Throws std::runtime_error (the copy
// is then removed) when it cannot.
void put_in_place(const AsideCopy& aside, const std::string& dst);

// The two back ends (same contract).
double _write_corrected_av(const std::string& src, const std::string& dst, double k,
                           const core::CancelToken* cancel = nullptr,
                           const FactorKnown& on_factor = {});
double _write_corrected_cli(const std::string& ffmpeg, const std::string& ffprobe,
                            const std::string& src, const std::string& dst, double k,
                            const core::CancelToken* cancel = nullptr,
                            const FactorKnown& on_factor = {});

// Test seam: the call that flushes a finished copy to the disk before it is
// renamed into place (::fsync; nullptr puts it back). A failure other than
// "cannot sync here" (EINVAL, EROFS) fails the copy.
void set_copy_sync_for_tests(int (*sync)(int fd));

// Test seam: the library back end writes its copy on the caller's thread
// alone (true) or reads, resamples and writes on three threads at once
// (false, the default). Both give the same bytes.
void set_copy_on_one_thread_for_tests(bool one);

// round(rate·k) half to even: the rate the source's samples are relabelled to.
int64_t corrected_rate(int64_t rate, double k);

// media::filtro_no_numeros() (samples that are not numbers become silence
// before the resampler spreads them), then
// "asetrate=<r_int>,aresample=<rate>:filter_size=64:phase_shift=10"
std::string corrected_filter(int64_t r_int, int64_t rate);

// The ffprobe and ffmpeg command lines of the program back end. src_arg and
// partial_arg are the program forms of the paths (program_path_arg).
std::vector<std::string> corrected_probe_argv(const std::string& ffprobe,
                                              const std::string& src_arg);
std::vector<std::string> corrected_ffmpeg_argv(const std::string& ffmpeg,
                                               const std::string& src_arg,
                                               const std::string& partial_arg, int64_t r_int,
                                               int64_t rate, const std::string& codec);

}  // namespace align
