// Host decoder of q4_0: per 64-weight block 32 code bytes (byte i: weight i in the low nibble,
// weight 32 + i in the high nibble) in the code plane and one half scale d in the scale plane,
// blocks row after row in both. Code q stands for half(q - 8) * d, rounded once.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/q4_0.h"
#include "host/decoder.h"
#include "host/half.h"

namespace host {

// The 16 weights half(q - 8) * d of a block with scale bits d_bits, q = 0 .. 15: q - 8 is exact
// in float, the product of two halves too, so one rounding gives the half product.
inline half_table16 offset_int4_table(uint16_t d_bits) {
  const __m256 d = _mm256_set1_ps(half_to_float(d_bits));
  const __m256 low = _mm256_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1);
  const __m256 high = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  return make_half_table16(_mm256_mul_ps(low, d), _mm256_mul_ps(high, d));
}

// The low and the high nibbles of 32 code bytes at p, one per byte.
inline void split_nibbles(const uint8_t* p, __m256i& low, __m256i& high) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  low = _mm256_and_si256(bytes, mask);
  high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), mask);
}

struct q4_0_decoder {
  static constexpr int block_weights = 64;

  q4_0_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), blocks_(in_features / 64) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    uint16_t d;
    std::memcpy(&d, scales_ + block * 2, sizeof d);
    const half_table16 table = offset_int4_table(d);
    __m256i low, high;
    split_nibbles(codes_ + block * 32, low, high);
    lookup_half_table16(table, low, out);
    lookup_half_table16(table, high, out + 32);
  }

 private:
  const uint8_t* codes_;
  const uint8_t* scales_;
  int64_t blocks_;
};

// The batch and tiled launchers' planes.
template <>
struct decoder_of<q4_0_format> {
  static q4_0_decoder make(const uint8_t* codes, const uint8_t* scales, int64_t in_features) {
    return {codes, scales, in_features};
  }
};

}  // namespace host
