#pragma once
// Decoded audio handed between the stages of a staged decode (reading and
// decoding on one thread, resampling on another, writing on a third).
//
// A batch holds the samples of many frames in one buffer, each frame's
// planes starting on a 64-byte boundary as in a frame of its own, with each
// frame's format, rate and channel layout. Every stage frees the batches it
// was handed and allocates the ones it hands on, in big pieces: the threads
// never free each other's many small allocations, on which they would queue
// for the allocator's locks.
extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/av_owners.h"

namespace media {

class SampleBatch {
 public:
  struct Part {
    int nb_samples = 0;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int sample_rate = 0;
    std::size_t layout = 0;           // index in the batch's layouts
    std::vector<std::size_t> planes;  // offsets in the buffer; none: samples not kept
  };

  SampleBatch() = default;
  SampleBatch(SampleBatch&&) noexcept = default;
  SampleBatch& operator=(SampleBatch&&) noexcept = default;
  ~SampleBatch();

  // Keeps a decoded frame's samples, format, rate and channel layout; false
  // when they do not fit in what is left of a batch that holds something.
  // A frame without channels or sample format keeps no samples (its part has
  // no planes).
  bool add_frame(const AVFrame* f);

  // Room for one plane of `bytes` for a part that the caller fills: its
  // offset, or none when it does not fit in a batch that holds something.
  std::optional<std::size_t> place(std::size_t bytes);
  // Adds a part filled through place() (its layout given, not an index).
  void add_part(Part p, const AVChannelLayout& layout);
  // Gives back what a place() took and nothing was put in.
  void unplace(std::size_t at) { used_ = at; }

  // `f` (emptied first) made to show a part's samples: with a reference to
  // the batch's buffer when `ref` (so an encoder may keep it), else without.
  // `planes` holds the plane pointers past the frame's own eight.
  void show(const Part& p, AVFrame* f, std::vector<uint8_t*>& planes, bool ref) const;

  // Empties the batch for another use, keeping its buffer when nothing else
  // holds it.
  void clear();

  uint8_t* at(std::size_t offset) const { return data_->data + offset; }
  const std::vector<Part>& parts() const { return parts_; }
  bool empty() const { return parts_.empty(); }
  // Time to hand it on: many parts, or half its buffer used.
  bool full() const;

 private:
  static constexpr std::size_t kAlign = 64;
  static constexpr std::size_t kBytes = std::size_t{1} << 18;
  static constexpr std::size_t kParts = 64;

  struct BufferUnref {
    void operator()(AVBufferRef* b) const noexcept { av_buffer_unref(&b); }
  };

  std::size_t aligned(std::size_t x) const { return (x + kAlign - 1) / kAlign * kAlign; }
  std::size_t layout_index(const AVChannelLayout& l);

  std::unique_ptr<AVBufferRef, BufferUnref> data_;
  std::size_t used_ = 0;
  std::vector<Part> parts_;
  std::vector<ChannelLayout> layouts_;
};

// A bounded queue of batches between two stages, one producer and one
// consumer. The producer ends it either cleanly (the consumer then finishes
// its work) or not (the consumer handles what it was given and stops);
// abort() drops everything and wakes both sides. A full queue lets its
// producer go on only once it is half empty, so the two threads do not wake
// each other for every batch.
class BatchQueue {
 public:
  // False when the consumer is gone.
  bool push(SampleBatch&& b);
  // The next batch; none at the end or after an abort.
  std::optional<SampleBatch> pop();
  void end(bool clean);
  void abort();
  // After pop() gave none: whether the producer ended cleanly.
  bool clean_end();
  // The consumer gives a batch it is done with back to the producer, which
  // asks for an empty one: the same few buffers go round, so neither thread
  // allocates (and the other frees) hundreds of kilobytes for every batch.
  void give_back(SampleBatch&& b);
  SampleBatch empty_batch();
  // The producer's step for one decoded frame: into `batch`, which is sent
  // on (and replaced by an empty one) when the frame does not fit or the
  // batch is full. False when the consumer is gone.
  bool add_frame(SampleBatch& batch, const AVFrame* f);

 private:
  static constexpr std::size_t kCap = 8;
  std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<SampleBatch> q_;
  std::vector<SampleBatch> spare_;
  bool ended_ = false;
  bool clean_ = false;
  bool aborted_ = false;
  bool producer_waits_ = false;
  bool consumer_waits_ = false;
};

}  // namespace media
