#pragma once
// Block plan for processing long recordings with bounded memory: fixed-length
// blocks, each read with a margin of context on both sides, whose kept parts
// tile the recording exactly once.
#include <cstdint>
#include <iterator>
#include <vector>

namespace mejoras {

inline constexpr double BLOQUE_S = 30.0;
inline constexpr double MARGEN_S = 2.0;

// Block [s, e) and its read window [a, b), frame indices.
struct BlockSpan {
  int64_t s = 0, e = 0, a = 0, b = 0;
  friend bool operator==(const BlockSpan&, const BlockSpan&) = default;
};

// The blocks of a plan, produced one at a time as the plan is walked.
class PlanBloques {
 public:
  PlanBloques(int64_t n, int64_t B, int64_t M) : n_(n), B_(B), M_(M) {}

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = BlockSpan;
    using difference_type = std::ptrdiff_t;
    using pointer = const BlockSpan*;
    using reference = const BlockSpan&;
    iterator() = default;
    const BlockSpan& operator*() const { return cur_; }
    const BlockSpan* operator->() const { return &cur_; }
    iterator& operator++() { avanzar(cur_.s + plan_->B_); return *this; }
    iterator operator++(int) { iterator t = *this; ++*this; return t; }
    friend bool operator==(const iterator& x, const iterator& y) { return x.fin_ == y.fin_ && (x.fin_ || x.cur_.s == y.cur_.s); }

   private:
    friend class PlanBloques;
    iterator(const PlanBloques* p, int64_t s) : plan_(p) { avanzar(s); }
    void avanzar(int64_t s);
    const PlanBloques* plan_ = nullptr;
    BlockSpan cur_;
    bool fin_ = true;
  };

  // Throws std::invalid_argument when the block length is below one frame.
  iterator begin() const;
  iterator end() const { return iterator(); }
  std::vector<BlockSpan> lista() const { return {begin(), end()}; }

 private:
  int64_t n_, B_, M_;
};

// Plan for n frames at rate sr: B = int(bloque_s * sr), M = int(margen_s * sr).
PlanBloques _bloques(int64_t n, double sr, double bloque_s = BLOQUE_S, double margen_s = MARGEN_S);

}  // namespace mejoras
