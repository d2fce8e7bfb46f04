// Host decoder of q4_1: per 64-weight block 32 code bytes in q4_0's split nibble order and a
// (d, m) pair of halves, d first; code q stands for half(q) * d + m, the product rounded to
// half, then the sum.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/q4_1.h"
#include "host/decoder.h"
#include "host/formats/q4_0.h"
#include "host/half.h"

namespace host {

struct q4_1_decoder {
  static constexpr int block_weights = 64;

  q4_1_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), blocks_(in_features / 64) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    uint16_t dm[2];
    std::memcpy(dm, scales_ + block * 4, sizeof dm);
    const __m256 d = _mm256_set1_ps(half_to_float(dm[0]));
    const __m256 m = _mm256_set1_ps(half_to_float(dm[1]));
    const __m256 low_q = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 high_q = _mm256_setr_ps(8, 9, 10, 11, 12, 13, 14, 15);
    const half_table16 table =
        make_half_table16(half_add(half_mul(low_q, d), m), half_add(half_mul(high_q, d), m));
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
struct decoder_of<q4_1_format> {
  static q4_1_decoder make(const uint8_t* codes, const uint8_t* scales, int64_t in_features) {
    return {codes, scales, in_features};
  }
};

}  // namespace host
