/*
 * Computes zero-padded real FFTs of fingerprint rows and shares complete sets of them between
 * threads through one mutex-guarded cache. The first request for a set is only remembered and
 * answered with null; a second one transforms the bands and keeps them. The lock is released
 * during the transforms, so the cache is searched again before the new set goes in. Sets are
 * handed out as shared_ptr to const, so evicting, forgetting or clearing an entry leaves a
 * reader's copy alive.
 */
#include "sync/align/band_spectra.h"

#include <algorithm>
#include <list>
#include <mutex>

#include "core/fft.h"

namespace align::detail {

namespace {

// Equality covers the column window and the length as well as the identity, so two slices of one
// fingerprint keep separate transforms.
struct Key {
  std::uint64_t key;
  std::size_t col0, cols, bands, n;
  bool operator==(const Key&) const = default;
};

struct Entry {
  Key k;
  std::shared_ptr<const BandSpectra> s;
};

// A request is kept only the second time it is seen: a pair compared once (a
// long recording against one other) would otherwise fill the cache with
// transforms nobody asks for again.
constexpr std::size_t kRecentRequests = 64;

struct Cache {
  std::mutex mu;
  std::list<Entry> lru;  // most recently used first
  std::list<Key> recent;
  // Must equal the sum of s->bytes() over lru; change both together while holding mu, because
  // eviction stops on this number.
  std::size_t bytes = 0;
  std::size_t budget = std::size_t{256} << 20;

  void evict_locked() {
    while (bytes > budget && !lru.empty()) {
      bytes -= lru.back().s->bytes();
      lru.pop_back();
    }
  }
};

// Never destroyed: fingerprints released during exit still reach it.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

Key key_of(const FingerprintView& v, std::size_t n) { return Key{v.key, v.col0, v.cols, v.bands, n}; }

}  // namespace

std::size_t BandSpectra::bytes() const {
  std::size_t b = sizeof(BandSpectra);
  for (const auto& x : band) b += x.size() * sizeof(std::complex<float>);
  return b;
}

void band_spectrum(const FingerprintView& v, std::size_t b, std::size_t n, float* pad,
                   std::complex<float>* out) {
  const std::size_t m = std::min(v.cols, n);
  const float* row = v.row(b);
  std::copy(row, row + m, pad);
  std::fill(pad + m, pad + n, 0.0f);
  core::fft::rfft_into(pad, n, out);
}

std::shared_ptr<const BandSpectra> cached_spectra(const FingerprintView& v, std::size_t n) {
  if (v.key == 0 || n == 0) return nullptr;
  Cache& c = cache();
  const Key k = key_of(v, n);
  // For 12 bands at n = 4096 this is 12 * 2049 * 8 = 196704 bytes.
  const std::size_t need = v.bands * (n / 2 + 1) * sizeof(std::complex<float>);
  {
    std::lock_guard<std::mutex> g(c.mu);
    for (auto it = c.lru.begin(); it != c.lru.end(); ++it)
      if (it->k == k) {
        c.lru.splice(c.lru.begin(), c.lru, it);
        return c.lru.front().s;
      }
    // Refused before it is remembered, so one huge set cannot push out most of the others.
    if (need > c.budget / 2) return nullptr;
    auto r = std::find(c.recent.begin(), c.recent.end(), k);
    if (r == c.recent.end()) {
      c.recent.push_front(k);
      if (c.recent.size() > kRecentRequests) c.recent.pop_back();
      return nullptr;
    }
    c.recent.erase(r);
  }
  auto s = std::make_shared<BandSpectra>();
  s->n = n;
  s->band.resize(v.bands);
  std::vector<float> pad(n);
  for (std::size_t b = 0; b < v.bands; ++b) {
    s->band[b].resize(n / 2 + 1);
    band_spectrum(v, b, n, pad.data(), s->band[b].data());
  }
  std::lock_guard<std::mutex> g(c.mu);
  for (auto& e : c.lru)
    if (e.k == k) return e.s;  // another thread kept the same transforms meanwhile
  c.lru.push_front(Entry{k, s});
  c.bytes += s->bytes();
  // The local s keeps the set valid for this caller even if eviction drops the new entry, as it
  // can when the budget was lowered meanwhile.
  c.evict_locked();
  return s;
}

void forget_spectra(std::uint64_t key) {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  for (auto it = c.lru.begin(); it != c.lru.end();) {
    if (it->k.key == key) {
      c.bytes -= it->s->bytes();
      it = c.lru.erase(it);
    } else {
      ++it;
    }
  }
  c.recent.remove_if([key](const Key& k) { return k.key == key; });
}

void set_budget(std::size_t bytes) {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  c.budget = bytes;
  c.evict_locked();
}

void clear_all() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  c.lru.clear();
  c.recent.clear();
  c.bytes = 0;
}

}  // namespace align::detail
