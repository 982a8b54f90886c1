#pragma once
// Centred sliding-window maximum in a few linear passes, whatever the window:
// the array is cut into blocks of w, running maxima are taken forwards and
// backwards inside every block, and each output is the larger of one backward
// and one forward value. At the two ends the window widens to the whole first
// or last block (which only ever raises a result); positions past the end
// never take part. A centred minimum is -_ventana_max(-a, w).
#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

namespace audio_tools {

template <class T>
std::vector<T> _ventana_max(std::span<const T> a, std::size_t w) {
  if (w == 0) throw std::invalid_argument("_ventana_max: window of 0");
  const std::size_t n = a.size();
  std::vector<T> out(n);
  if (n == 0) return out;
  const std::size_t k = (n + w - 1) / w;
  const std::size_t kw = k * w;
  const std::size_t h = w / 2;
  // pre: running maximum from each block's start, carried past n (the padding
  // repeats the last real value's running maximum, so it never adds one).
  std::vector<T> pre(kw), suf(n);
  for (std::size_t b = 0; b < k; ++b) {
    const std::size_t s = b * w, e = s + w;
    T m = a[s];
    for (std::size_t j = s; j < e; ++j) {
      if (j < n) m = std::max(m, a[j]);
      pre[j] = m;
    }
    const std::size_t last = std::min(e, n);
    m = a[last - 1];
    for (std::size_t j = last; j-- > s;) {
      m = std::max(m, a[j]);
      suf[j] = m;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i >= h ? i - h : 0;                 // never past i, so always < n
    const std::size_t hi = std::min(i + (w - 1 - h), kw - 1);  // w - 1 >= h, never below 0
    out[i] = std::max(suf[lo], pre[hi]);
  }
  return out;
}

template <class T>
std::vector<T> _ventana_max(const std::vector<T>& a, std::size_t w) {
  return _ventana_max(std::span<const T>(a), w);
}

}  // namespace audio_tools
