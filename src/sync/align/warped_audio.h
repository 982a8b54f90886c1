#pragma once
// Analysis audio re-timed by a clock factor and kept on disk. A recorder of
// many hours would need gigabytes in memory for every re-timing; written to a
// headerless float file in the job's private folder it costs a few megabytes
// of buffer, and the alignment code reads it through the same AudioReader
// interface as any other analysis audio.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "media/analysis_audio.h"
#include "media/audio_reader.h"
#include "sync/align/block_runner.h"

namespace align {

// A RawAudio over a working file that belongs to it: the file is removed when
// the last holder lets go (a file already gone is fine).
class WarpedAudio final : public media::AudioReader {
 public:
  explicit WarpedAudio(std::string path) : raw_(std::move(path)) {}
  ~WarpedAudio() override;
  WarpedAudio(const WarpedAudio&) = delete;
  WarpedAudio& operator=(const WarpedAudio&) = delete;
  std::size_t size() const override { return raw_.size(); }
  std::size_t read(std::size_t start, std::size_t count, float* out) const override {
    return raw_.read(start, count, out);
  }
  const std::string& path() const { return raw_.path(); }

 private:
  media::RawAudio raw_;
};

// The samples of warp_audio(x, k), bit for bit, computed a block at a time
// from range reads of x and written to `path` (created or truncated). Every
// output sample depends on its own position only, so the blocks may be
// computed in any order: `run_blocks`, when given, spreads them (over a worker
// pool); without it they run one after another. `check`, when given, runs
// before each block and may throw to stop the work; the unfinished file is
// then removed. Throws std::invalid_argument for a k that is not a positive
// finite number and std::system_error when the file cannot be written (disk
// full).
std::shared_ptr<const WarpedAudio> warp_audio_to_file(const media::AudioReader& x, double k,
                                                      const std::string& path,
                                                      const std::function<void()>& check = {},
                                                      const BlockRunner& run_blocks = {});

}  // namespace align
