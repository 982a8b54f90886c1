/*
 * Packs many decoded frames into one buffer and passes such batches between two threads.
 * SampleBatch reserves aligned room, copies the planes in and records offsets, from which show()
 * later rebuilds a frame. BatchQueue moves whole batches from producer to consumer and takes used
 * ones back as spares. One mutex guards the queue, the spares and the flags, while a batch itself
 * has no lock and belongs to whichever side holds it.
 */
#include "media/sample_batches.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace media {

SampleBatch::~SampleBatch() = default;

// Compares with the last layout only, so a run of frames with the same layout shares one entry.
// Entries are just appended until clear(), which keeps the indexes in earlier parts valid.
std::size_t SampleBatch::layout_index(const AVChannelLayout& l) {
  if (!layouts_.empty() && av_channel_layout_compare(&layouts_.back().l, &l) == 0)
    return layouts_.size() - 1;
  ChannelLayout copy;
  if (av_channel_layout_copy(&copy.l, &l) < 0) throw std::bad_alloc();
  layouts_.push_back(std::move(copy));
  return layouts_.size() - 1;
}

std::optional<std::size_t> SampleBatch::place(std::size_t bytes) {
  std::size_t at = aligned(used_);
  if (!data_ || at + bytes > static_cast<std::size_t>(data_->size)) {
    // A batch that holds parts cannot change its buffer, since their offsets refer to it. An empty
    // one gets a buffer that is large enough: 300000 bytes exceed the usual 262144, so 300064 are
    // allocated.
    if (!parts_.empty()) return std::nullopt;
    data_.reset(av_buffer_alloc(std::max(kBytes, bytes + kAlign)));
    if (!data_) throw std::bad_alloc();
    at = 0;
  }
  used_ = at + bytes;
  return at;
}

bool SampleBatch::add_frame(const AVFrame* f) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const int bps = av_get_bytes_per_sample(fmt);
  const int channels = f->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const bool keep = bps > 0 && channels > 0 && f->nb_samples >= 0;
  // A packed frame has one plane with all channels interleaved, a planar one has a plane per
  // channel.
  const int nplanes = keep ? (planar ? channels : 1) : 0;
  const std::size_t plane_bytes =
      keep ? static_cast<std::size_t>(f->nb_samples) * static_cast<std::size_t>(bps) *
                 static_cast<std::size_t>(planar ? 1 : channels)
           : 0;
  // All planes in one go, so a frame is either wholly in the batch or not.
  const std::size_t total = static_cast<std::size_t>(nplanes) * aligned(plane_bytes);
  // For 1000 samples of 16-bit planar stereo a plane takes 2000 bytes, rounded up to 2048, so 4096
  // are asked for and the second plane starts 2048 after the first. A refusal returns before any
  // part or layout is added.
  auto first = place(total);
  if (!first) return false;
  Part p;
  p.nb_samples = f->nb_samples;
  p.format = fmt;
  p.sample_rate = f->sample_rate;
  p.layout = layout_index(f->ch_layout);
  for (int i = 0; i < nplanes; ++i) {
    const std::size_t off = *first + static_cast<std::size_t>(i) * aligned(plane_bytes);
    std::memcpy(data_->data + off, f->extended_data[i], plane_bytes);
    p.planes.push_back(off);
  }
  parts_.push_back(std::move(p));
  return true;
}

void SampleBatch::add_part(Part p, const AVChannelLayout& layout) {
  p.layout = layout_index(layout);
  parts_.push_back(std::move(p));
}

void SampleBatch::show(const Part& p, AVFrame* f, std::vector<uint8_t*>& planes, bool ref) const {
  av_frame_unref(f);
  if (ref) {
    f->buf[0] = av_buffer_ref(data_.get());
    if (!f->buf[0]) throw std::bad_alloc();
  }
  f->format = p.format;
  f->sample_rate = p.sample_rate;
  f->nb_samples = p.nb_samples;
  if (av_channel_layout_copy(&f->ch_layout, &layouts_[p.layout].l) < 0) throw std::bad_alloc();
  planes.clear();
  for (std::size_t off : p.planes) planes.push_back(data_->data + off);
  for (std::size_t i = 0; i < planes.size() && i < AV_NUM_DATA_POINTERS; ++i) f->data[i] = planes[i];
  f->extended_data = planes.size() > AV_NUM_DATA_POINTERS ? planes.data() : f->data;
  const int bps = av_get_bytes_per_sample(p.format);
  const bool planar = av_sample_fmt_is_planar(p.format) != 0;
  if (bps > 0)
    f->linesize[0] = p.nb_samples * bps * (planar ? 1 : std::max(1, f->ch_layout.nb_channels));
}

void SampleBatch::clear() {
  // A frame made by show() with ref may still hold the buffer; writing new samples into it would
  // change what that frame shows, so the batch lets go of it.
  if (data_ && !av_buffer_is_writable(data_.get())) data_.reset();
  used_ = 0;
  parts_.clear();
  layouts_.clear();
}

bool SampleBatch::full() const {
  return parts_.size() >= kParts || (data_ && used_ >= static_cast<std::size_t>(data_->size) / 2);
}

bool BatchQueue::push(SampleBatch&& b) {
  std::unique_lock<std::mutex> l(m_);
  if (q_.size() >= kCap) {
    producer_waits_ = true;
    // Having found 8 batches, the producer sleeps until 4 or fewer are left. The flag, set and
    // read under the mutex, tells pop() whether a wake-up is needed.
    not_full_.wait(l, [&] { return aborted_ || q_.size() <= kCap / 2; });
    producer_waits_ = false;
  }
  if (aborted_) return false;
  q_.push_back(std::move(b));
  if (consumer_waits_) not_empty_.notify_one();
  return true;
}

std::optional<SampleBatch> BatchQueue::pop() {
  std::unique_lock<std::mutex> l(m_);
  if (!aborted_ && !ended_ && q_.empty()) {
    consumer_waits_ = true;
    not_empty_.wait(l, [&] { return aborted_ || ended_ || !q_.empty(); });
    consumer_waits_ = false;
  }
  // After end() the batches still queued are handed out first; after abort() nothing is.
  if (aborted_ || q_.empty()) return std::nullopt;
  SampleBatch b = std::move(q_.front());
  q_.pop_front();
  if (producer_waits_ && q_.size() <= kCap / 2) not_full_.notify_one();
  return b;
}

void BatchQueue::end(bool clean) {
  std::lock_guard<std::mutex> g(m_);
  ended_ = true;
  clean_ = clean;
  not_empty_.notify_all();
}

void BatchQueue::abort() {
  std::lock_guard<std::mutex> g(m_);
  aborted_ = true;
  q_.clear();
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool BatchQueue::clean_end() {
  std::lock_guard<std::mutex> g(m_);
  return ended_ && clean_ && !aborted_;
}

void BatchQueue::give_back(SampleBatch&& b) {
  // Cleared before the lock is taken, so a buffer being freed does not hold up the other thread.
  b.clear();
  std::lock_guard<std::mutex> g(m_);
  if (spare_.size() < kCap + 2) spare_.push_back(std::move(b));
}

SampleBatch BatchQueue::empty_batch() {
  std::lock_guard<std::mutex> g(m_);
  if (spare_.empty()) return SampleBatch();
  SampleBatch b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

bool BatchQueue::add_frame(SampleBatch& batch, const AVFrame* f) {
  if (!batch.add_frame(f)) {
    if (!push(std::move(batch))) return false;
    batch = empty_batch();
    // The batch is empty now, and place() then allocates whatever the frame needs, so the result
    // needs no test.
    batch.add_frame(f);
  }
  if (batch.full()) {
    if (!push(std::move(batch))) return false;
    batch = empty_batch();
  }
  return true;
}

}  // namespace media
