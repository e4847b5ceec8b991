// A fast 64-bit checksum of a byte stream, to tell whether a part, an input or
// a program is the one a manifest describes. Not a cryptographic hash.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

namespace vmh::shard {

class Checksum {
 public:
  void add(const char* p, size_t n) {
    size_ += n;
    while (n > 0 && fill_ > 0) {
      tail_[fill_++] = *p++;
      --n;
      if (fill_ == 8) {
        mix(load(tail_));
        fill_ = 0;
      }
    }
    for (; n >= 8; n -= 8, p += 8) mix(load(p));
    while (n-- > 0) tail_[fill_++] = *p++;
  }
  uint64_t value() const {
    uint64_t h = h_;
    if (fill_ > 0) {
      char last[8] = {};
      std::memcpy(last, tail_, fill_);
      h = step(h, load(last));
    }
    h ^= size_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }
  std::string hex() const {
    static const char* d = "0123456789abcdef";
    uint64_t v = value();
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[i] = d[v & 15];
    return s;
  }
  uint64_t size() const { return size_; }

 private:
  static uint64_t load(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static uint64_t step(uint64_t h, uint64_t w) {
    h ^= w * 0x9e3779b97f4a7c15ULL;
    h = (h << 29) | (h >> 35);
    return h * 0xbf58476d1ce4e5b9ULL + 0x94d049bb133111ebULL;
  }
  void mix(uint64_t w) { h_ = step(h_, w); }

  uint64_t h_ = 0x243f6a8885a308d3ULL;
  uint64_t size_ = 0;
  char tail_[8] = {};
  size_t fill_ = 0;
};

}  // namespace vmh::shard
