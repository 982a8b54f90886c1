#pragma once
// Analysis audio reaches the alignment code either from a headerless file on
// disk (RawAudio) or as an in-memory array (after a clock warp). Both offer only
// a length and contiguous range reads, so hours of audio never need to sit in memory.
#include <cstddef>
#include <algorithm>
#include <memory>
#include <vector>

namespace media {

class AudioReader {
 public:
  virtual ~AudioReader() = default;
  // Number of mono samples.
  virtual std::size_t size() const = 0;
  // Copies samples [start, start+count) into out; the range is clamped to the
  // length like a Python slice and the number copied is returned.
  virtual std::size_t read(std::size_t start, std::size_t count, float* out) const = 0;
  std::vector<float> slice(std::size_t start, std::size_t stop) const {
    std::vector<float> v;
    if (start >= size() || stop <= start) return v;
    if (stop > size()) stop = size();
    v.resize(stop - start);
    v.resize(read(start, stop - start, v.data()));
    return v;
  }
};

// In-memory analysis audio (32-bit floats).
class FloatAudio final : public AudioReader {
 public:
  FloatAudio() = default;
  explicit FloatAudio(std::vector<float> d) : data_(std::move(d)) {}
  std::size_t size() const override { return data_.size(); }
  std::size_t read(std::size_t start, std::size_t count, float* out) const override {
    if (start >= data_.size()) return 0;
    std::size_t n = std::min(count, data_.size() - start);
    std::copy(data_.begin() + start, data_.begin() + start + n, out);
    return n;
  }
  const std::vector<float>& data() const { return data_; }

 private:
  std::vector<float> data_;
};

}  // namespace media
